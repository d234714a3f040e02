/*
 * Checks how a session is opened or reopened together with its participants. Opening normalises
 * the request, settles id and title, writes the session row if something changed, and then upserts
 * the participants, whose roles depend on the kind and on the local profile's identity. Group
 * sessions also take their title from synced conversation snapshots. Most tests open the same
 * session id twice and compare the participants as a map, so that state left by the first call
 * affects the second.
 */
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::sessions {
namespace {

using nlohmann::json;
using session::sqlite::Connection;
using testing_support::StoreTest;

class SessionsTest : public StoreTest {
 protected:
  // The fixed id s1 makes a second open reach the same row; a test that needs a new session
  // changes it.
  OpenCanonicalSessionRequest request(std::string kind, std::vector<std::string> participants) {
    OpenCanonicalSessionRequest r;
    r.id = "s1";
    r.kind = std::move(kind);
    r.created_by_identity_id = "human:creator";
    r.participant_identity_ids = std::move(participants);
    return r;
  }
  // Binds the id exactly as given, so a test can store a padded one.
  void set_local_self(const char* id) {
    auto st = conn_.prepare("UPDATE local_profile SET human_identity_id = ?1");
    st.bind(1, id);
    st.run();
  }
  // identity -> role/state
  std::map<std::string, std::string> roles(const std::string& session = "s1") {
    // The map is compared as a whole: row order does not matter, and an unexpected participant
    // fails the test just like a missing one.
    std::map<std::string, std::string> out;
    auto st = conn_.prepare("SELECT identity_id, role || '/' || state FROM session_participants WHERE session_id = ?1");
    st.bind(1, session);
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
  }
  Connection conn_ = open();
};

TEST_F(SessionsTest, NewSessionGetsStableIdNormalisedValuesAndDelegates) {
  // Of these five entries the blank one is dropped, the padded and plain "agent:a" become one, and
  // the creator stays "self" although listed again. Three participants remain.
  auto r = request(" Direct-Agent ", {" agent:a ", "", "human:creator", "agent:a", "agent:b"});
  // A blank id counts as none, so the id is derived from the request.
  r.id = "  ";
  r.status = " ARCHIVED ";
  r.project_name = "  ";
  r.primary_identity_id = " agent:a ";
  auto opened = open_or_create_session_in_db(conn_, r);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->id, stable_session_id(r));
  EXPECT_EQ(opened->kind, "direct-agent");
  EXPECT_EQ(opened->status, "archived");
  // With no title and a blank project name, the title falls back to an identity id.
  EXPECT_EQ(opened->title, "agent:a");
  EXPECT_EQ(opened->primary_identity_id, "agent:a");
  EXPECT_EQ(opened->project_name, std::nullopt);
  EXPECT_EQ(opened->created_at_ms, kNow);
  EXPECT_EQ(opened->last_message_at_ms, std::nullopt);
  EXPECT_EQ((*opened->metadata)["sessionTitleSource"], "external");
  EXPECT_EQ(roles(opened->id),
            (std::map<std::string, std::string>{
                {"human:creator", "self/active"}, {"agent:a", "delegate/active"}, {"agent:b", "delegate/active"}}));
  // The derived id depends on the kind as it was sent. " Direct-Agent " and "direct-agent" are
  // stored as the same kind but lead to different sessions.
  auto other_case = r;
  other_case.kind = "direct-agent";
  EXPECT_NE(stable_session_id(other_case), opened->id);
  EXPECT_EQ(open_or_create_session_in_db(conn_, request("dm", {})).error(), "Unsupported canonical session kind");
}

TEST_F(SessionsTest, ReopeningUnchangedWritesNoRowButStillUpsertsParticipants) {
  auto r = request("project", {});
  r.title = "Build";
  ASSERT_TRUE(open_or_create_session_in_db(conn_, r).ok());
  // Puts the creator out of the session, so that the reopening has a participant to bring back.
  conn_.exec("UPDATE session_participants SET state = 'left'");
  advance_ms(1000);
  r.participant_identity_ids = {"agent:late"};
  auto again = open_or_create_session_in_db(conn_, r);
  ASSERT_TRUE(again.ok()) << again.error();
  // New participants alone do not move the session's update time, yet the creator is active again
  // and agent:late is added.
  EXPECT_EQ(again->updated_at_ms, kNow);
  EXPECT_EQ(roles(),
            (std::map<std::string, std::string>{{"human:creator", "self/active"}, {"agent:late", "delegate/active"}}));
  // The status belongs to the session row, so this change is written and moves updated_at_ms,
  // while created_at_ms stays.
  r.status = "paused";
  EXPECT_EQ(open_or_create_session_in_db(conn_, r)->updated_at_ms, kNow + 1000);
  EXPECT_EQ(scalar(conn_, "SELECT created_at_ms FROM sessions"), kNow);
}

TEST_F(SessionsTest, GroupRolesFollowTheLocalSelf) {
  // No local self: creator "self", the others "person".
  ASSERT_TRUE(open_or_create_session_in_db(conn_, request(" Group ", {"human:me", "agent:x"})).ok());
  EXPECT_EQ(roles(),
            (std::map<std::string, std::string>{
                {"human:creator", "self/active"}, {"human:me", "person/active"}, {"agent:x", "person/active"}}));
  // With a local self who is not the creator: the sticky "self" creator is demoted to "person".
  set_local_self(" human:me ");
  ASSERT_TRUE(open_or_create_session_in_db(conn_, request("group", {"human:me", "agent:x"})).ok());
  EXPECT_EQ(roles(),
            (std::map<std::string, std::string>{
                {"human:creator", "person/active"}, {"human:me", "self/active"}, {"agent:x", "person/active"}}));
  // In a new session the creator who is not the local self becomes "admin". In s1 the same creator
  // ended as "person", because that row already existed as "self".
  auto fresh = request("group", {"human:me"});
  fresh.id = "s2";
  ASSERT_TRUE(open_or_create_session_in_db(conn_, fresh).ok());
  EXPECT_EQ(roles("s2"),
            (std::map<std::string, std::string>{{"human:creator", "admin/active"}, {"human:me", "self/active"}}));
  EXPECT_EQ(local_profile_self_identity_id(conn_).value(), "human:me");
}

TEST_F(SessionsTest, ParticipantSelfIsSticky) {
  ASSERT_TRUE(upsert_participant(conn_, "s9", "h", "self", std::nullopt, 5).ok());
  conn_.exec("UPDATE session_participants SET state = 'left'");
  // A later "person" does not replace "self", but the upsert does make the participant active
  // again. The time added stays 5 and is not moved to 9.
  ASSERT_TRUE(upsert_participant(conn_, "s9", "h", "person", std::string("other"), 9).ok());
  EXPECT_EQ(roles("s9"), (std::map<std::string, std::string>{{"h", "self/active"}}));
  EXPECT_EQ(scalar(conn_, "SELECT added_at_ms FROM session_participants"), 5);
  // Only "self" is kept in this way: a "delegate" does become "person".
  ASSERT_TRUE(upsert_participant(conn_, "s9", "a", "delegate", std::nullopt, 5).ok());
  ASSERT_TRUE(upsert_participant(conn_, "s9", "a", "person", std::nullopt, 5).ok());
  EXPECT_EQ(roles("s9")["a"], "person/active");
  // This call names "a" as the one allowed self, and so demotes "h", which the upsert above could
  // not do.
  ASSERT_TRUE(enforce_only_local_group_self(conn_, "s9", "a").ok());
  EXPECT_EQ(roles("s9")["h"], "person/active");
}

// The newest readable group snapshot gives the title; one that does not parse
// is passed over.
TEST_F(SessionsTest, GroupTakesTheSharedTitleOfItsCloudConversation) {
  // Four conversations point at s1. The direct one, updated at 40, is not a group, and the one at
  // 30 does not parse, so c-new at 20 wins over c-old at 10. Its version 6 and time 20 show up
  // again in the metadata.
  conn_.exec(R"sql(
    INSERT INTO chat_sync_conversations VALUES
      ('acct_1', 'c-old', 's1', 2, '{"kind":"group","shared_title":"Old"}', 10),
      ('acct_2', 'c-new', 's1', 6, '{"kind":"group","shared_title":"  Trip  "}', 20),
      ('acct_3', 'c-broken', 's1', 7, '{"kind":"group",', 30),
      ('acct_4', 'c-direct', 's1', 9, '{"kind":"direct","shared_title":"No"}', 40);
  )sql");
  auto r = request("group", {});
  r.title = "Mine";
  r.metadata = json::parse(R"({"sessionTitleUpdatedByAccountId":"acct_x","k":1})");
  auto opened = open_or_create_session_in_db(conn_, r);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The shared title is trimmed and replaces the requested "Mine".
  EXPECT_EQ(opened->title, "Trip");
  // The request's own key k survives, but the account id of the last title change is removed. The
  // title keys are filled in from the chosen conversation.
  EXPECT_EQ(opened->metadata->dump(),
            R"({"k":1,"sessionTitlePolicyVersion":1,"sessionTitleRevision":6,"sessionTitleSource":"manual",)"
            R"("sessionTitleUpdatedAtMs":20})");

  auto listed = request("group", {});
  listed.id = "s1";
  // Metadata that is not an object has no place for title keys. It is stored as sent, and the
  // title still follows the conversation.
  listed.metadata = json::parse("[1]");
  auto kept = open_or_create_session_in_db(conn_, listed);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->title, "Trip");
  EXPECT_EQ(kept->metadata->dump(), "[1]");
}

TEST_F(SessionsTest, FailuresAreSentences) {
  // The session row is written before the participants, so only the second step fails.
  conn_.exec("DROP TABLE session_participants");
  EXPECT_EQ(open_or_create_session_in_db(conn_, request("project", {})).error(), "no such table: session_participants");
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM sessions"), 1) << "no transaction: the session row stays";
  EXPECT_FALSE(select_session(conn_, "missing")->has_value());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::persistence::sessions
