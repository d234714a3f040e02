/*
 * Checks the rules that decide whether the desktop sync may write a session's row, which agent
 * that row names, and which title and fork keys join its metadata. The title rule is a plain
 * function of its text; the other tests seed sessions, identities and messages through the
 * fixture's connection and call the rule directly, without running a sync. Title keys come from a
 * second database, the session store, which that test opens itself.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/session_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync {
namespace {

using nlohmann::json;
using testing_support::AgentStoreTest;

// The whole title is compared after trimming and without regard to case: " My Agent " is a
// placeholder, while "My agent chat" only contains one and counts as a real title. A blank title
// is a placeholder too.
TEST(ShellRules, PlaceholderTitles) {
  for (const char* yes : {"", "  ", " My Agent ", "Tamsu", "NEW CHAT", "untitled session", "my tamsu session"}) {
    EXPECT_TRUE(is_placeholder_or_default_agent_session_title(yes)) << yes;
  }
  for (const char* no : {"My agent chat", "New fork", "sessions", "Plan the trip"}) {
    EXPECT_FALSE(is_placeholder_or_default_agent_session_title(no)) << no;
  }
}

class ShellTest : public AgentStoreTest {};

TEST_F(ShellTest, StoredSessionsOfOtherFlowsKeepTheirShells) {
  struct Case {
    std::string id;
    std::string kind;
    std::optional<std::string> metadata;
    bool rewritten;
  };
  // Some rows are settled by kind alone: "direct" stays untouched although its source is the
  // desktop's own. "session:bridge:1" has no metadata, so only its id can mark it. Markers count
  // only in their proper JSON type: the number 7, an array or the string "true" protect nothing,
  // and those shells are rewritten.
  const Case cases[] = {
      {"plain", "project", R"({"source":"desktop-chat-detail"})", true},
      {"session:bridge:1", "self-agent", std::nullopt, false},
      {"side", "self-agent", R"({"createdFrom":"chat-create-flow"})", false},
      {"fork", "self-agent", R"({"source":"canonical-fork-snapshot"})", false},
      {"relay", "self-agent", R"({"source":"desktop-bridge-relay"})", false},
      {"bridged", "self-agent", R"({"source":"bridge-import"})", false},
      {"not text", "self-agent", R"({"source":7,"createdFrom":["chat-create-flow"]})", true},
      {"cloud copy", "self-agent", R"({"cloudSelfAgentSession":true,"createdFrom":"cloud-self-agent-sync"})", false},
      {"not a flag", "self-agent", R"({"cloudSelfAgentSession":"true"})", true},
      {"direct", "direct-agent", R"({"source":"desktop-chat-detail"})", false},
      {"person", "direct-person", std::nullopt, false},
      {"relationship", "relationship", std::nullopt, false},
      {"group", "group", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_session({.id = c.id, .kind = c.kind, .metadata = c.metadata});
    auto r = should_update_desktop_session_shell(conn_, c.id);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.rewritten);
  }
  // An id without a row must be allowed, or a new session could not get its first shell.
  EXPECT_TRUE(*should_update_desktop_session_shell(conn_, "never-stored"));
}

// The stored primary agent wins only if its identity exists and is not a human. Otherwise, as for
// a session without a row, the caller's agent is returned.
TEST_F(ShellTest, TheSessionAgentIsTheStoredPrimaryAgent) {
  add_identity({.id = "agent:cloud"});
  add_identity({.id = "human:p", .kind = "human"});
  add_session({.id = "a", .primary = "agent:cloud"});
  add_session({.id = "h", .primary = "human:p"});
  // No identity is added for "agent:vanished", so this session points at a missing one.
  add_session({.id = "gone", .primary = "agent:vanished"});
  EXPECT_EQ(*desktop_session_agent_identity(conn_, "a", "agent:local"), "agent:cloud");
  EXPECT_EQ(*desktop_session_agent_identity(conn_, "h", "agent:local"), "agent:local");
  EXPECT_EQ(*desktop_session_agent_identity(conn_, "gone", "agent:local"), "agent:local");
  EXPECT_EQ(*desktop_session_agent_identity(conn_, "none", "agent:local"), "agent:local");
}

TEST_F(ShellTest, TitleKeysComeFromTheSessionStore) {
  auto store = runtime::desktop::open_sessions_db();
  session::create_session_with_id(store, "s1", "/w");
  session::set_session_title(store, "s1", "Trip", session::SessionTitleSource::Manual, "entry-1");
  // A fixed time makes the number below predictable: 2025-01-02T03:04:05.678Z is 1735787045678 ms
  // since the Unix epoch.
  store.exec("UPDATE sessions SET title_updated_at = '2025-01-02T03:04:05.678Z' WHERE session_id = 's1'");
  const json base = {{"source", "desktop-chat-detail"}};
  json out = metadata_with_runtime_title(base, &store, "s1");
  EXPECT_EQ(out["sessionTitleSource"], "manual");
  EXPECT_EQ(out["titleSource"], "manual");
  EXPECT_EQ(out["sessionTitleGeneratedFromMessageId"], "entry-1");
  EXPECT_EQ(out["sessionTitleUpdatedAtMs"], 1735787045678);
  EXPECT_TRUE(out.contains("sessionTitleRevision"));
  EXPECT_TRUE(out.contains("sessionTitlePolicyVersion"));

  // Text that is no timestamp costs only the time key; the other title keys are still added.
  store.exec("UPDATE sessions SET title_updated_at = 'yesterday' WHERE session_id = 's1'");
  out = metadata_with_runtime_title(base, &store, "s1");
  EXPECT_FALSE(out.contains("sessionTitleUpdatedAtMs"));
  EXPECT_EQ(out["sessionTitleSource"], "manual");

  // With no stored session, no store or a base that is not an object, the base comes back
  // unchanged.
  EXPECT_EQ(metadata_with_runtime_title(base, &store, "unknown"), base);
  EXPECT_EQ(metadata_with_runtime_title(base, nullptr, "s1"), base);
  EXPECT_EQ(metadata_with_runtime_title(json::array({1}), &store, "s1"), json::array({1}));
}

TEST_F(ShellTest, ForkKeysResolveTheEntryAndMergeTheStoredAliases) {
  // The row's id "c" differs from the desktop's entry id "e", so a fork point given as "e" has to
  // be looked up.
  add_message({.id = "c", .session_id = "source", .content_json = R"({"desktopEntryId":"e"})"});
  const json base = json::object();
  auto plain = metadata_with_fork(conn_, "forked", base, std::string(" source "), std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, (json{{"fork",
                           {{"forkedFromSessionId", "source"},
                            {"forkMode", "private-local"},
                            {"contextPolicy", "prefix-through-message"},
                            {"boundary", "inherited-history-reference-only"}}}}));

  // The trimmed "e" resolves to row "c". Both ids are kept as aliases, the row's id first.
  auto resolved = metadata_with_fork(conn_, "forked", base, std::string("source"), std::string(" e "));
  EXPECT_EQ((*resolved)["fork"]["forkedFromMessageId"], "c");
  EXPECT_EQ((*resolved)["fork"]["forkedFromMessageAliases"], json::array({"c", "e"}));

  // No stored message matches "msg:x", so it is its own single alias.
  auto direct = metadata_with_fork(conn_, "forked", base, std::string("source"), std::string("msg:x"));
  EXPECT_EQ((*direct)["fork"]["forkedFromMessageAliases"], json::array({"msg:x"}));

  // The new aliases c and e come first, then the stored a and the trimmed b; the stored c is
  // dropped as a duplicate. Stored keys the fork does not set, such as "extra", survive, while
  // "forkMode" is overwritten.
  add_session({.id = "forked",
               .metadata = R"({"fork":{"forkedFromMessageAliases":["a"," b ","c"],"extra":true,"forkMode":"old"}})"});
  auto merged = metadata_with_fork(conn_, "forked", base, std::string("source"), std::string("e"));
  EXPECT_EQ((*merged)["fork"]["forkedFromMessageAliases"], json::array({"c", "e", "a", "b"}));
  EXPECT_EQ((*merged)["fork"]["extra"], true);
  EXPECT_EQ((*merged)["fork"]["forkMode"], "private-local");

  // A blank source session means there is no fork, even with an entry given.
  EXPECT_EQ(*metadata_with_fork(conn_, "forked", base, std::string("  "), std::string("e")), base);
  EXPECT_EQ(*metadata_with_fork(conn_, "forked", json("text"), std::string("source"), std::nullopt), json("text"));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
