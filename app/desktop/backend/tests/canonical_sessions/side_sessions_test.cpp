/*
 * Tests starting a private side chat, either continuing the agent of an existing session or using
 * the agent of a workspace folder. The fixture creates the local user's identity first, because
 * ownership of agents and sessions is judged against it, then adds one agent owned by the user and
 * one owned by somebody else. Results are read back with SQL from the sessions and participants
 * tables, and refusals must leave both without new rows.
 */
#include "tamsu/desktop/canonical_sessions/side_sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"

namespace tamsu::desktop::canonical_sessions::side_sessions {
namespace {

using nlohmann::json;
using testing_support::AgentStoreTest;

class SideSessionTest : public AgentStoreTest {
 protected:
  // human_ has to be set before agent:mine is added, since it is stored as that agent's owner.
  SideSessionTest() {
    human_ = *identity_migration::local_profile_human_identity_id(conn_, "You");
    add_identity({.id = "agent:mine", .owner = human_});
    add_identity({.id = "agent:theirs", .owner = "human:else"});
  }
  std::string refusal(std::string id, std::optional<std::string> source) {
    auto r = initialize_private_side_session(id, source, "/w");
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error();
  }
  // Joins four columns into one comparable string. In SQL a NULL in any of them makes the whole
  // result NULL, so all four must be filled.
  std::string row(const std::string& id) {
    return column(
        "SELECT kind || '|' || title || '|' || primary_identity_id || '|' || created_by_identity_id "
        "FROM sessions WHERE id = ?1",
        id);
  }
  std::string human_;
};

// A direct-agent source keeps its kind, while a project source produces a self-agent chat. Of the
// source's metadata, cloudAgentName is carried over, createdFrom is replaced and title is dropped.
TEST_F(SideSessionTest, ANewChatContinuesTheAgentOfTheUsersOwnConversation) {
  add_session({.id = "direct",
               .kind = "direct-agent",
               .created_by = human_,
               .primary = "agent:mine",
               .metadata = R"({"createdFrom":"elsewhere","cloudAgentName":"Ada","title":"x"})"});
  add_session({.id = "proj", .kind = "project", .created_by = human_, .primary = "agent:mine"});
  ASSERT_TRUE(initialize_private_side_session("new-1", std::string("direct"), "/w").ok());
  ASSERT_TRUE(initialize_private_side_session("new-2", std::string("proj"), "/w").ok());
  EXPECT_EQ(row("new-1"), "direct-agent|New chat|agent:mine|" + human_);
  EXPECT_EQ(row("new-2"), "self-agent|New chat|agent:mine|" + human_);
  const json m = json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", "new-1"));
  EXPECT_EQ(m["source"], "ask-agent-new-chat");
  EXPECT_EQ(m["createdFrom"], "chat-create-flow");
  EXPECT_EQ(m["cloudAgentName"], "Ada");
  EXPECT_FALSE(m.contains("title"));
  EXPECT_EQ(m["sessionTitleSource"], "placeholder");
  // The inner query sorts the ids before they are joined, so the expected text does not depend on
  // the order of insertion.
  EXPECT_EQ(text(conn_,
                 "SELECT group_concat(identity_id, ',') FROM (SELECT identity_id FROM session_participants "
                 "WHERE session_id = 'new-1' ORDER BY identity_id)"),
            "agent:mine," + human_);
}

// Two chats in the same folder must share one agent. Its id is not fixed here, so the rows are
// compared with each other, and just the first 20 characters, "self-agent|New chat|", are checked
// literally.
TEST_F(SideSessionTest, WithoutASourceTheWorkspaceAgentIsUsed) {
  ASSERT_TRUE(initialize_private_side_session("a", std::nullopt, "/same").ok());
  ASSERT_TRUE(initialize_private_side_session("b", std::nullopt, "/same").ok());
  EXPECT_EQ(column("SELECT primary_identity_id FROM sessions WHERE id = ?1", "a"),
            column("SELECT primary_identity_id FROM sessions WHERE id = ?1", "b"));
  EXPECT_EQ(row("a").substr(0, 20), "self-agent|New chat|");
}

// Each source breaks one condition: the group has the wrong kind, others has a different creator,
// and the last three have a primary identity that is foreign, absent or human.
TEST_F(SideSessionTest, RefusalsWriteNoSession) {
  add_session({.id = "taken", .kind = "self-agent", .created_by = human_});
  add_session({.id = "group", .kind = "group", .created_by = human_, .primary = "agent:mine"});
  add_session({.id = "others", .kind = "self-agent", .created_by = "human:else", .primary = "agent:mine"});
  add_session({.id = "foreign-agent", .kind = "self-agent", .created_by = human_, .primary = "agent:theirs"});
  add_session({.id = "no-agent", .kind = "self-agent", .created_by = human_});
  add_session({.id = "human-primary", .kind = "self-agent", .created_by = human_, .primary = human_});
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"missing", "Source Agent session is unavailable."},
      {"group", "New chat can only continue your private Agent identity."},
      {"others", "New chat can only continue your private Agent identity."},
      {"foreign-agent", "The source Agent is not owned by the current account."},
      {"no-agent", "The source Agent is not owned by the current account."},
      {"human-primary", "The source Agent is not owned by the current account."},
  };
  // Counted after the setup rows are in, so any difference comes from the refused calls.
  const auto before = count("sessions");
  EXPECT_EQ(refusal("taken", std::nullopt), "New chat requires a new session identity.");
  // The id "fresh" is reused on purpose: a session left behind by one case would make the next
  // fail with the sentence about a new session identity.
  for (const auto& [source, sentence] : cases) EXPECT_EQ(refusal("fresh", source), sentence) << *source;
  EXPECT_EQ(count("sessions"), before);
  // Participant rows are checked separately, because the session count would not reveal them.
  EXPECT_EQ(count("session_participants WHERE session_id = 'fresh'"), 0);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::side_sessions
