/*
 * Exercises the functions that give the local profile its human and agent identities and fold
 * older local agents into the current one. Each test calls them on a fresh connection and then
 * reads the tables directly, because the effects reach beyond the returned id: profile row,
 * identities, participants, messages and sessions. The agent id follows from the profile id and
 * the workspace root, so the tests can compute it in advance with local_agent_id_for.
 */
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::identity_migration {
namespace {

using nlohmann::json;

class LocalIdentityTest : public testing_support::StoreTest {
 protected:
  // Works before any identity call has been made: the folding test relies on the profile row and
  // its id already being there after opening.
  std::string profile_id() { return text(conn_, "SELECT id FROM local_profile"); }
  session::sqlite::Connection conn_ = open();
};

TEST_F(LocalIdentityTest, HumanIsCreatedOnceAndAnIdentitySetElsewhereIsKept) {
  auto id = local_profile_human_identity_id(conn_, "You");
  ASSERT_TRUE(id.ok()) << id.error();
  // The human id is built from the profile id and not from the display name, so a later call with
  // another name finds the same identity.
  EXPECT_EQ(*id, "human:" + profile_id());
  EXPECT_EQ(text(conn_, "SELECT display_name FROM identities WHERE id = '" + *id + "'"), "You");
  EXPECT_EQ(text(conn_, "SELECT metadata_json FROM identities WHERE id = '" + *id + "'"),
            R"({"profileId":")" + profile_id() + R"("})");
  EXPECT_EQ(text(conn_, "SELECT display_name FROM local_profile"), "You");
  const auto stamp = scalar(conn_, "SELECT updated_at_ms FROM local_profile");
  // Moves the test clock so that a second write would leave a different updated_at_ms.
  advance_ms(10);
  EXPECT_EQ(local_profile_human_identity_id(conn_, "Other").value(), *id);
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM local_profile"), stamp) << "the second call writes nothing";

  // An identity already set on the profile is returned trimmed, and takes the place of the one
  // derived from the profile id.
  conn_.exec("UPDATE local_profile SET human_identity_id = ' human:cloud '");
  EXPECT_EQ(local_profile_human_identity_id(conn_, "You").value(), "human:cloud");
}

TEST_F(LocalIdentityTest, AgentIdsAreStablePerWorkspaceAndBlankLabelsAreNull) {
  auto a = local_agent_identity_id(conn_, "human:me", "  ", "/w");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, local_agent_id_for(profile_id(), "/w"));
  EXPECT_EQ(a->size(), std::string("agent:local:").size() + 32);
  // The label is not part of the id. The workspace root is, and it is taken exactly as given: "/w
  // " with a trailing space is another workspace.
  EXPECT_EQ(local_agent_identity_id(conn_, "human:me", "Tamsu", "/w").value(), *a);
  EXPECT_NE(local_agent_identity_id(conn_, "human:me", "Tamsu", "/w ").value(), *a);
  auto meta = json::parse(text(conn_, "SELECT metadata_json FROM identities WHERE id = '" + *a + "'"));
  EXPECT_EQ(meta["runtimeLabel"], "Tamsu");
  // The row is updated on each call, so a blank label overwrites the "Tamsu" stored before and
  // reads back as null.
  local_agent_identity_id(conn_, "human:me", " ", "/w").value();
  meta = json::parse(text(conn_, "SELECT metadata_json FROM identities WHERE id = '" + *a + "'"));
  EXPECT_TRUE(meta["runtimeLabel"].is_null());
  EXPECT_EQ(meta["workspaceRoot"], "/w");
}

TEST_F(LocalIdentityTest, OlderLocalAgentOfTheSameOwnerAndWorkspaceIsFoldedIn) {
  const std::string current = local_agent_id_for(profile_id(), "/w");
  // Of the three older agents only agent:old shares both owner and workspace root with the current
  // one; each of the others differs in one of them and must survive. The old id is also planted as
  // a session's primary identity and as a message sender, to check that references move along.
  conn_.exec(R"sql(
    INSERT INTO identities (id, kind, display_name, owner_identity_id, source, avatar_key, metadata_json,
      created_at_ms, updated_at_ms) VALUES
      ('agent:old', 'agent', 'Old', 'human:me', 'local', 'o', '{"workspaceRoot":"/w"}', 1, 1),
      ('agent:other-owner', 'agent', 'X', 'human:else', 'local', 'o', '{"workspaceRoot":"/w"}', 1, 1),
      ('agent:other-root', 'agent', 'Y', 'human:me', 'local', 'o', '{"workspaceRoot":"/v"}', 1, 1);
    INSERT INTO sessions (id, kind, title, status, created_by_identity_id, primary_identity_id, created_at_ms,
      updated_at_ms) VALUES ('both', 'agent', 'B', 'active', 'human:me', 'agent:old', 1, 1),
      ('alone', 'agent', 'A', 'active', 'human:me', NULL, 1, 1);
    INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status,
      sequence_num, created_at_ms, updated_at_ms) VALUES ('m1', 'alone', 'agent:old', 'agent', 'text', 'sent', 1, 1, 1);
  )sql");
  // In 'both' the old and the current agent take part side by side, so simply renaming the old one
  // would list the same identity twice. In 'alone' only the old one is present, with state 'left'.
  auto st = conn_.prepare(
      "INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms) VALUES "
      "('both', 'agent:old', 'delegate', 'active', 1), ('both', ?1, 'delegate', 'active', 2), "
      "('alone', 'agent:old', 'delegate', 'left', 3)");
  st.bind(1, current);
  st.run();

  ASSERT_EQ(local_agent_identity_id(conn_, "human:me", "Tamsu", "/w").value(), current);
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM identities WHERE id = 'agent:old'"), 0);
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM session_participants WHERE identity_id = 'agent:old'"), 0);
  // The two participants have become one row instead of a duplicate.
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM session_participants WHERE session_id = 'both'"), 1);
  // Where there is nothing to merge with, the row keeps its role and state and only its identity
  // changes; folding does not bring a departed agent back to active.
  EXPECT_EQ(text(conn_,
                 "SELECT role || '/' || state || '/' || identity_id FROM session_participants "
                 "WHERE session_id = 'alone'"),
            "delegate/left/" + current);
  EXPECT_EQ(text(conn_, "SELECT sender_identity_id FROM session_messages WHERE id = 'm1'"), current);
  EXPECT_EQ(text(conn_, "SELECT primary_identity_id FROM sessions WHERE id = 'both'"), current);
  // The call also records the agent as the profile's active one.
  EXPECT_EQ(text(conn_, "SELECT active_agent_identity_id FROM local_profile"), current);
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM identities WHERE id IN ('agent:other-owner', 'agent:other-root')"), 2);
}

TEST_F(LocalIdentityTest, ProfileUpdateKeepsWhatIsNotGiven) {
  ASSERT_TRUE(
      update_local_profile_identities(conn_, std::string("human:a"), std::string("agent:b"), std::string("N")).ok());
  advance_ms(5);
  // A nullopt means "leave as it is", not "clear": only the agent id changes here.
  ASSERT_TRUE(update_local_profile_identities(conn_, std::nullopt, std::string("agent:c"), std::nullopt).ok());
  // The three columns are joined without separators, giving human:a, agent:c and N. In SQL a NULL
  // in any of them would make the whole result NULL, so a lost value cannot go unnoticed.
  EXPECT_EQ(text(conn_, "SELECT human_identity_id || active_agent_identity_id || display_name FROM local_profile"),
            "human:aagent:cN");
  EXPECT_EQ(scalar(conn_, "SELECT updated_at_ms FROM local_profile"), kNow + 5);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::identity_migration
