/*
 * Tests how a desktop chat message is mirrored into a canonical session message: the source event
 * id that names it, the JSON content stored with it, and the way back from a desktop entry id to
 * the stored row. Ids, roles and content are checked as plain functions, the rest against a store.
 * The two halves meet in the "desktopEntryId" member, which content building and
 * enrich_runtime_entry_id write and entry resolution reads.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_role.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync {
namespace {

using nlohmann::json;
using runtime::desktop::DesktopChatMessage;
using testing_support::AgentStoreTest;

DesktopChatMessage msg(std::string role, std::string text, std::int64_t at = 1000) {
  DesktopChatMessage m;
  m.role = std::move(role);
  m.text = std::move(text);
  m.time_label = "10:00";
  m.timestamp_ms = at;
  return m;
}

// A user id includes the time and a hash of the text, so edited words give a new id. An agent id
// leaves both out, so a reply whose text changes keeps the same id and is not mirrored twice.
TEST(MirrorIdentity, SourceEventIdsNameTheUserTextButNotTheAgentText) {
  EXPECT_EQ(canonical_desktop_message_source_event_id("S", 2, msg(" User ", "abc")),
            "desktop-chat:S:2:1000:user:" + hash_hex("abc", 8));
  // The length argument counts bytes, so 8 gives 16 hex digits.
  EXPECT_EQ(hash_hex("abc", 8).size(), 16u);
  EXPECT_EQ(canonical_desktop_message_source_event_id("S", 3, msg("assistant", "abc")),
            "desktop-chat:S:3:assistant:turn");
  EXPECT_EQ(canonical_desktop_message_source_event_id("S", 3, msg("assistant", "other")),
            "desktop-chat:S:3:assistant:turn");
  EXPECT_NE(canonical_desktop_message_source_event_id("S", 2, msg("user", "abd")),
            canonical_desktop_message_source_event_id("S", 2, msg("user", "abc")));
  // Zero and negative numbers go into the id as they are, without clamping.
  EXPECT_EQ(canonical_desktop_message_source_event_id("S", 0, msg("user", "x", -5)),
            "desktop-chat:S:0:-5:user:" + hash_hex("x", 8));
}

TEST(MirrorIdentity, RolesAndStatusNotices) {
  // The role is compared without regard to case and the text is trimmed, but the wording of the
  // notice is case-sensitive, as the next check shows.
  EXPECT_TRUE(message_role::should_skip_status_message(msg("SYSTEM", " Thinking set to high")));
  EXPECT_FALSE(message_role::should_skip_status_message(msg("system", "thinking set to high")));
  EXPECT_FALSE(message_role::should_skip_status_message(msg("assistant", "Thinking set to high")));
  // Whatever is not user or system counts as an agent, including an empty role.
  EXPECT_TRUE(message_role::is_agent(msg("", "x")));
  EXPECT_TRUE(message_role::is_agent(msg("tool", "x")));
  EXPECT_FALSE(message_role::is_agent(msg(" User ", "x")));
  EXPECT_FALSE(message_role::is_agent(msg("System", "x")));
}

TEST(MirrorContent, TheContentCarriesTheMessageAndItsTerminalState) {
  // The blank text and blank thinking text must leave no trace in the content, and neither must
  // the attachment's two unset fields.
  auto m = msg("assistant", "  ", 7);
  m.failed = true;
  m.detail = " Timed out ";
  m.sender = "Bot";
  m.entry_id = " e1 ";
  m.thinking_text = "   ";
  m.attachments = {{"image", "a.png", std::nullopt, std::nullopt, "image/png", "/tmp/a.png", 3}};
  auto content = content_with_desktop_runtime(std::nullopt, m, std::string(" r1 "));
  ASSERT_TRUE(content.ok()) << content.error();
  // Compares the whole object, so an unexpected extra key fails too. "error" is the trimmed
  // detail, while "detail" keeps its spaces.
  EXPECT_EQ(*content, json::parse(R"({"attachments":[{"kind":"image","name":"a.png","mimeType":"image/png",
      "localPath":"/tmp/a.png","sizeBytes":3}],"deliveryState":"failed","error":"Timed out","role":"assistant",
      "sender":"Bot","detail":" Timed out ","timeLabel":"10:00","timestampMs":7,"desktopEntryId":"e1",
      "replyToMessageId":"r1"})"));

  // With failed still set, cancellation takes precedence and the error is left out.
  m.cancelled = true;
  content = content_with_desktop_runtime(std::nullopt, m, std::nullopt);
  EXPECT_EQ((*content)["deliveryState"], "cancelled");
  EXPECT_FALSE(content->contains("error"));

  // Rebuilt from a stored object: other keys stay, the terminal keys and the reply target go.
  const std::string stored =
      R"({"custom":1,"deliveryState":"failed","error":"old","replyToMessageId":"r0","thinkingText":"kept"})";
  // The new message has no thinking text, and that does not erase the stored "kept".
  content = content_with_desktop_runtime(stored, msg("assistant", "fine"), std::nullopt);
  EXPECT_EQ(*content, (json{{"custom", 1},
                            {"thinkingText", "kept"},
                            {"role", "assistant"},
                            {"timeLabel", "10:00"},
                            {"timestampMs", 1000}}));
  // Valid JSON that is not an object cannot be extended, so the content is built from nothing.
  content = content_with_desktop_runtime(std::string("[1]"), msg("user", "x"), std::nullopt);
  EXPECT_EQ(*content, (json{{"role", "user"}, {"timeLabel", "10:00"}, {"timestampMs", 1000}}));
}

class EntryResolutionTest : public AgentStoreTest {};

TEST_F(EntryResolutionTest, AnEntryResolvesOnlyToTheMessageThatIsOrRecordsIt) {
  add_message({.id = "msg:direct"});
  // This row and the next both record entry e1; the one with the higher sequence number is
  // expected to win.
  add_message({.id = "old", .sequence_num = 2, .content_json = R"({"desktopEntryId":"e1"})"});
  add_message({.id = "new", .sequence_num = 3, .content_json = R"({"desktopEntryId":"e1"})"});
  // Content that is not JSON must not make the lookup fail for the other rows.
  add_message({.id = "m4",
               .sequence_num = 4,
               .content_json = "not json",
               .source_transport = std::string(kDesktopChatTransport),
               .source_event_id = "x"});
  // The session store's first "message" entry is e9 and m4 is the first
  // "desktop-chat" mirror, yet counting entries against mirrors is no answer.
  {
    auto store = runtime::desktop::open_sessions_db();
    session::create_session_with_id(store, "s1", "/w");
    store.exec(
        "INSERT INTO entries (session_id, seq, entry_id, parent_id, type, timestamp, payload) VALUES "
        "('s1', 1, 'e9', NULL, 'message', '2025-01-01T00:00:00Z', '{}')");
  }
  struct Case {
    std::string entry;
    std::optional<std::string> expected;
  };
  // An entry may itself be a message id, once trimmed, or be recorded as a message's
  // "desktopEntryId". An unknown "msg:" id, an unrecorded entry and a blank one give no result
  // rather than an error.
  const Case cases[] = {{" msg:direct ", "msg:direct"},
                        {"e1", "new"},
                        {"msg:unknown", std::nullopt},
                        {"e9", std::nullopt},
                        {"  ", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = resolve_desktop_entry_to_canonical_message_id(conn_, " s1 ", c.entry);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  // This form takes no connection and goes by the session id, so the same entry is not found under
  // another session.
  EXPECT_EQ(*canonical_session_message_id_for_entry("s1", "e1"), "new");
  EXPECT_EQ(*canonical_session_message_id_for_entry("other", "e1"), std::nullopt);
}

TEST_F(EntryResolutionTest, RecordingAnEntryIdChangesAMessageOnce) {
  add_message({.id = "m1", .content_text = "hi", .content_json = R"({"a":1})", .updated_at_ms = 5});
  ASSERT_TRUE(user_identity::enrich_runtime_entry_id(conn_, "m1", "e1").ok());
  EXPECT_EQ(column("SELECT content_json FROM session_messages WHERE id = ?1", "m1"),
            R"({"a":1,"desktopEntryId":"e1"})");
  const auto hash = column("SELECT content_hash FROM session_messages WHERE id = ?1", "m1");
  // The hash must follow the enriched JSON, or the row would no longer agree with its own content.
  EXPECT_EQ(hash, persistence::messages::message_content_hash("hi", R"({"a":1,"desktopEntryId":"e1"})"));
  const auto updated = column("SELECT CAST(updated_at_ms AS TEXT) FROM session_messages WHERE id = ?1", "m1");
  EXPECT_GT(std::stoll(updated), 5);
  // Recording the same entry id again must leave the update time alone, so that a repeated sync
  // does not make the message look changed.
  ASSERT_TRUE(user_identity::enrich_runtime_entry_id(conn_, "m1", "e1").ok());
  EXPECT_EQ(column("SELECT CAST(updated_at_ms AS TEXT) FROM session_messages WHERE id = ?1", "m1"), updated)
      << "nothing to do";

  // An unknown message is reported as an error, not passed over as nothing to do.
  auto missing = user_identity::enrich_runtime_entry_id(conn_, "nope", "e1");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
