/*
 * Checks how a reply finished by the desktop runtime is matched with the copy that cloud delivery
 * stored, and what the match rewrites. Notice recognition and reply matching are tested first as
 * plain functions. The fixture then builds a session with one request and adds stored replies
 * under it; reconcile yields the id of the row that took the runtime reply, or nothing. The last
 * test covers the separate question of which requests the cloud executor answers.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/cloud_reconcile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync::cloud_reconcile {
namespace {

using nlohmann::json;
using runtime::desktop::DesktopChatMessage;
using testing_support::AgentStoreTest;

// The default time of 5000 is earlier than the 6000 that cloud_reply gives stored rows, so a test
// that needs the update time to move must pass a later one.
DesktopChatMessage reply(std::string text, bool cancelled = false, bool failed = false, std::int64_t at = 5000) {
  DesktopChatMessage m;
  m.role = "assistant";
  m.text = std::move(text);
  m.cancelled = cancelled;
  m.failed = failed;
  m.timestamp_ms = at;
  return m;
}

TEST(CloudReconcile, CancellationNotices) {
  // Case, runs of whitespace, either spelling of "canceled" and trailing punctuation such as ".!"
  // make no difference.
  for (const char* yes :
       {"stopped", " Response stopped ", "Request stopped.", "request canceled by sender",
        "RESPONSE CANCELLED BY PARTICIPANT!!", "Request canceled by agent owner.!", "response   stopped\tby  sender"}) {
    EXPECT_TRUE(cancellation_notice(yes)) << yes;
  }
  // The whole text has to be a notice. "By" must be followed by a known party, and "stopped by
  // sender" fails for want of a leading "request" or "response", though "stopped" alone passes.
  for (const char* no : {"stopped now", "", "request", "request done", "response stopped by", "stopped by sender",
                         "request stopped by someone", "request stopped by agent", "request stopped for agent owner"}) {
    EXPECT_FALSE(cancellation_notice(no)) << no;
  }
}

TEST(CloudReconcile, MatchingTheRuntimeReply) {
  // The stored fields describe the row and runtime carries the flags and detail. The reply's words
  // come from runtime_text: the first case matches although runtime.text is empty.
  struct Case {
    const char* name;
    std::string stored_text;
    std::optional<std::string> stored_json;
    std::string stored_status;
    std::string runtime_text;
    DesktopChatMessage runtime;
    bool matches;
  };
  // For a failure the detail is what gets compared. It is matched with the stored "error" member,
  // or with the stored text when that member is blank.
  auto failed_with_detail = reply("", false, true);
  failed_with_detail.detail = "Timed out";
  // When a reply is both cancelled and failed, cancellation decides, so a row stored as "failed"
  // does not match it. A failed reply likewise does not match a row stored as "complete".
  const Case cases[] = {
      {"complete, spacing differs", "Hello\n  world", std::nullopt, "complete", "Hello world", reply(""), true},
      {"complete, other words", "Hello", std::nullopt, "complete", "Bye", reply(""), false},
      {"cancelled notice", "Response stopped", std::nullopt, "cancelled", "", reply("", true), true},
      {"cancelled blank", " ", std::nullopt, "cancelled", "partial", reply("", true), true},
      {"cancelled similar", "partial  text", std::nullopt, "cancelled", "partial text", reply("", true), true},
      {"cancelled against failed", "Response stopped", std::nullopt, "failed", "", reply("", true, true), false},
      {"failed by error member", "other words", R"({"error":"Timed out"})", "failed", "", failed_with_detail, true},
      {"failed, blank error member", "Timed out", R"({"error":"  "})", "failed", "", failed_with_detail, true},
      {"failed, stored complete", "Timed out", std::nullopt, "complete", "", failed_with_detail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches_runtime_response(c.stored_text, c.stored_json, c.stored_status, c.runtime_text, c.runtime),
              c.matches);
  }
}

class CloudReplyTest : public AgentStoreTest {
 protected:
  // The source event id "wire-1" matters in the executor test, where an exported copy is
  // recognised by it.
  CloudReplyTest() {
    add_session({.id = "s1"});
    add_message(
        {.id = "req", .content_text = "question", .source_transport = "cloud-self-agent", .source_event_id = "wire-1"});
  }
  // Adds an agent reply under "req". The id doubles as the source event id, and the transport can
  // be switched to make a desktop copy of the same reply.
  void cloud_reply(std::string id, std::int64_t sequence, std::string text, std::string status,
                   std::optional<std::string> content = std::nullopt, std::string transport = "cloud-self-agent") {
    add_message({.id = id,
                 .sequence_num = sequence,
                 .sender_identity_id = "agent:a",
                 .sender_role = "owned-agent",
                 .message_kind = "agent-turn",
                 .content_text = std::move(text),
                 .content_json = std::move(content),
                 .parent_message_id = "req",
                 .status = std::move(status),
                 .source_transport = transport,
                 .source_event_id = id,
                 .updated_at_ms = 6000});
  }
  // The default request id is padded, so tests using it also rely on the id being trimmed.
  std::optional<std::string> reconcile(const std::string& text, const DesktopChatMessage& m,
                                       std::optional<std::string> request = std::string(" req ")) {
    auto r = reconcile_cloud_self_agent_message_with_desktop_runtime(conn_, "s1", request, text, m);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::nullopt;
  }
  // Joins the columns a reconcile may change into one string, so a single comparison shows whether
  // a row was touched.
  std::string row(const std::string& id) {
    return column(
        "SELECT content_text || '|' || status || '|' || updated_at_ms || '|' || COALESCE(content_json, '-') || '|' || "
        "content_hash FROM session_messages WHERE id = ?1",
        id);
  }
};

TEST_F(CloudReplyTest, TheNewestMatchingCloudReplyTakesTheRuntimeReply) {
  cloud_reply("c1", 2, "The answer", "complete");
  // Differs from the runtime reply by a double space and carries a stale reply target, to show
  // that the text is replaced, the target corrected and the unrelated "x" kept.
  cloud_reply("c2", 3, "The  answer", "complete", R"({"x":1,"replyToMessageId":"old"})");
  cloud_reply("c3", 4, "Unrelated", "complete");
  // Both c1 and c2 match once spacing is ignored, and c2 has the higher sequence number. c3 is
  // later still, but its words differ.
  EXPECT_EQ(reconcile("The answer", reply("The answer", false, false, 9000)), "c2");
  const json content = json::parse(column("SELECT content_json FROM session_messages WHERE id = ?1", "c2"));
  EXPECT_EQ(content["x"], 1);
  EXPECT_EQ(content["deliveryState"], "complete");
  EXPECT_EQ(content["replyToMessageId"], "req");
  const std::string text_json = column("SELECT content_json FROM session_messages WHERE id = ?1", "c2");
  // The hash covers the new text and the new JSON joined by "|", so it has to be recomputed
  // whenever either changes.
  EXPECT_EQ(row("c2"), "The answer|complete|9000|" + text_json + "|" + hash_hex("The answer|" + text_json, 16));
  EXPECT_EQ(row("c1").substr(0, 15), "The answer|comp");
  EXPECT_NE(row("c1").find("|6000|"), std::string::npos) << "the older match is left alone";

  // The update time never goes back.
  EXPECT_EQ(reconcile("The answer", reply("The answer", false, false, 100)), "c2");
  EXPECT_NE(row("c2").find("|9000|"), std::string::npos);
}

TEST_F(CloudReplyTest, CancelledRepliesKeepTheNoticeAndWhoStopped) {
  cloud_reply("c1", 2, "Request canceled by agent owner.", "cancelled");
  // The runtime has no text of its own here, so the stored notice stays as the message text. Both
  // flags are set, and the reply still counts as cancelled.
  EXPECT_EQ(reconcile("", reply("", true, true)), "c1");
  const json content = json::parse(column("SELECT content_json FROM session_messages WHERE id = ?1", "c1"));
  EXPECT_EQ(content["message"], "Request canceled by agent owner.");
  // Taken from the words after "by", without the final full stop.
  EXPECT_EQ(content["cancelledByRole"], "agent owner");
  EXPECT_EQ(content["deliveryState"], "cancelled");
  EXPECT_EQ(row("c1").substr(0, 42), "Request canceled by agent owner.|cancelled");

  cloud_reply("c2", 3, "Response stopped", "cancelled");
  // Now the runtime has partial text, which replaces the notice as the message text while the
  // notice survives in "message". It names nobody, so no role is recorded.
  EXPECT_EQ(reconcile("partial", reply("partial", true)), "c2");
  const json second = json::parse(column("SELECT content_json FROM session_messages WHERE id = ?1", "c2"));
  EXPECT_EQ(second["message"], "Response stopped");
  EXPECT_FALSE(second.contains("cancelledByRole"));
  EXPECT_EQ(row("c2").substr(0, 18), "partial|cancelled|");
}

TEST_F(CloudReplyTest, DesktopCopiesOfTheSameReplyFoldIntoTheCloudReply) {
  cloud_reply("c1", 2, "Answer", "complete");
  // Same words and parent as c1 but stored by the desktop transport. Its higher sequence number
  // does not make it the target: the cloud row is kept and this one is deleted, while d2 stays
  // because its text differs.
  cloud_reply("d1", 3, "Answer", "complete", std::nullopt, "desktop-chat");
  cloud_reply("d2", 4, "Different", "complete", std::nullopt, "desktop-chat");
  EXPECT_EQ(reconcile("Answer", reply("Answer")), "c1");
  EXPECT_EQ(count("session_messages WHERE id = 'd1'"), 0);
  EXPECT_EQ(count("session_messages WHERE id = 'd2'"), 1);
  EXPECT_EQ(count("session_messages WHERE id = 'c1'"), 1);
}

TEST_F(CloudReplyTest, NothingToReconcile) {
  cloud_reply("c1", 2, "Answer", "complete");
  // Includes the update time and hash, so even a rewrite with identical text would show up at the
  // end.
  const auto before = row("c1");
  EXPECT_EQ(reconcile("Answer", reply("Answer"), std::string("  ")), std::nullopt);
  EXPECT_EQ(reconcile("Answer", reply("Answer"), std::nullopt), std::nullopt);
  EXPECT_EQ(reconcile("Other", reply("Other")), std::nullopt);
  EXPECT_EQ(reconcile("Answer", reply("Answer", true)), std::nullopt) << "a complete reply is no cancellation";
  EXPECT_EQ(row("c1"), before);
}

TEST_F(CloudReplyTest, TheCloudExecutorAnswersRequestsWithoutAnExportedHistoryCopy) {
  add_message({.id = "local-req", .sequence_num = 9, .content_text = "q"});
  EXPECT_TRUE(*request_uses_cloud_executor(conn_, "s1", "req"));
  EXPECT_FALSE(*request_uses_cloud_executor(conn_, "s1", "local-req"));
  EXPECT_FALSE(*request_uses_cloud_executor(conn_, "other", "req"));
  // Adds a history copy whose message id equals the request's source event id, in a conversation
  // whose client session is s1. With that copy present the same request no longer belongs to the
  // cloud executor.
  conn_.exec(
      "INSERT INTO chat_sync_conversations (account_id, conversation_id, client_session_id, version, snapshot_json, "
      "updated_at_ms) VALUES ('acct', 'conv', 's1', 1, '{}', 1);"
      "INSERT INTO chat_sync_messages (account_id, message_id, message_kind, conversation_id, conversation_sequence, "
      "version, snapshot_json, updated_at_ms) VALUES ('acct', 'wire-1', 'canonical-history-user', 'conv', 1, 1, "
      "'{}', 1)");
  EXPECT_FALSE(*request_uses_cloud_executor(conn_, "s1", "req"));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::cloud_reconcile
