/*
 * Calls the session commands by name with JSON requests and checks the JSON or the error sentence
 * they answer. Requests go through call(), which wraps them in `request`; answer() also expects
 * success and parses the body. The commands work on the store that the base fixture sets up, and
 * the tests read results from the answers rather than from the tables. Being signed in lasts for
 * the whole process, so that case runs in a helper process which the last test starts.
 */
#include "tamsu/desktop/canonical_sessions/commands/sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/canonical_sessions/command.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::desktop::canonical_sessions::commands::sessions {
namespace {

using nlohmann::json;

class SessionCommandsTest : public testing_support::StoreTest {
 protected:
  // Idle connections are kept for the whole process, not for one test. Closing them here keeps a
  // connection parked by an earlier test from being used with this one's store.
  SessionCommandsTest() { connection_cache::close_idle(); }
  // A derived destructor runs before the base fixture is taken down, so the parked connections are
  // closed while the store's folder still exists.
  ~SessionCommandsTest() override { connection_cache::close_idle(); }

  shell::CommandOutcome call(std::string_view name, const json& request) {
    return harness_.invoke(name, json{{"request", request}}.dump());
  }
  // An error body is a plain sentence, not JSON, and parsing it would throw. On failure the
  // expectation is recorded and a null value returned instead.
  json answer(std::string_view name, const json& request) {
    auto outcome = call(name, request);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.body;
    return outcome.ok ? json::parse(outcome.body) : json();
  }
  // The default json type sorts its keys by name, which would hide a change in the order of the
  // fields.
  static std::vector<std::string> keys(const std::string& object_text) {
    std::vector<std::string> out;
    // Declared order: read the text with an order-keeping parser.
    const auto object = nlohmann::ordered_json::parse(object_text);
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }

  desktop::testing::CommandHarness harness_{command::register_commands};
};

TEST_F(SessionCommandsTest, SessionsOpenWithTheStateOrTheSessionAndItsParticipants) {
  // Leaves out `participantIdentityIds` on purpose. The field is required, so the request is
  // refused while its arguments are read, with a message that names the command.
  const json open_request = {{"kind", "direct-agent"}, {"createdByIdentityId", "human:me"}, {"title", "Plans"}};
  auto refused = call("desktop_canonical_open_or_create_session", open_request);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.body.starts_with("invalid args `request` for command `desktop_canonical_open_or_create_session`"))
      << refused.body;

  json with_list = open_request;
  // An empty list is enough: the creator becomes a participant anyway, as the fast answer below
  // shows with its single entry, human:me.
  with_list["participantIdentityIds"] = json::array();
  auto state = answer("desktop_canonical_open_or_create_session", with_list);
  ASSERT_EQ(state["sessions"].size(), 1u);
  EXPECT_EQ(state["sessions"][0]["title"], "Plans");
  EXPECT_EQ(state["storagePath"], db_path());

  // The same request again must find the session made above, hence the equal ids. This variant
  // answers with just that session and its participants, not with the whole state.
  auto fast = call("desktop_canonical_open_or_create_session_fast", with_list);
  ASSERT_TRUE(fast.ok) << fast.body;
  EXPECT_EQ(keys(fast.body), (std::vector<std::string>{"session", "participants"}));
  auto fast_json = json::parse(fast.body);
  EXPECT_EQ(fast_json["session"]["id"], state["sessions"][0]["id"]);
  ASSERT_EQ(fast_json["participants"].size(), 1u);
  EXPECT_EQ(fast_json["participants"][0]["identityId"], "human:me");

  // Here the arguments are complete, so the refusal comes from the command's own check of the kind
  // and is a plain sentence.
  EXPECT_EQ(call("desktop_canonical_open_or_create_session_fast",
                 {{"kind", "club"}, {"createdByIdentityId", "h"}, {"participantIdentityIds", json::array()}})
                .body,
            "Unsupported canonical session kind");
}

// `bridgeNodeId` and `sourceIdentityId` both supply the source id: "node-1" gives
// human:source:node-1 through either, so the second call updates the first one's row.
TEST_F(SessionCommandsTest, IdentitiesAreUpsertedThroughEitherVariant) {
  auto state = answer("desktop_canonical_upsert_identity", {{"kind", "human"},
                                                            {"displayName", "Bo"},
                                                            {"bridgeNodeId", "node-1"},
                                                            {"profileImageUrl", "https://img/bo.png"}});
  ASSERT_EQ(state["identities"].size(), 1u);
  EXPECT_EQ(state["identities"][0]["id"], "human:source:node-1");
  auto fast = answer("desktop_canonical_upsert_identity_fast",
                     {{"kind", "human"}, {"displayName", "Bob"}, {"sourceIdentityId", "node-1"}});
  EXPECT_EQ(fast["id"], "human:source:node-1");
  EXPECT_EQ(fast["displayName"], "Bob");
  // The second request gave no image, and a field left out must not erase what is stored.
  EXPECT_EQ(fast["profileImageUrl"], "https://img/bo.png");
  EXPECT_EQ(call("desktop_canonical_upsert_identity_fast", {{"kind", "human"}, {"displayName", " "}}).body,
            "Identity display name is required");
  // Giving both names for the source id is refused even when their values agree.
  EXPECT_FALSE(call("desktop_canonical_upsert_identity_fast",
                    {{"kind", "human"}, {"displayName", "B"}, {"sourceIdentityId", "a"}, {"bridgeNodeId", "a"}})
                   .ok);
}

// A blank status is stored as "offline" and "BUSY" in lower case, but a request without any status
// is refused. The second update replaces the first, as there is one entry for each identity.
TEST_F(SessionCommandsTest, PresenceAnswersTheState) {
  auto state = answer("desktop_canonical_update_presence", {{"identityId", "human:me"}, {"status", "  "}});
  ASSERT_EQ(state["presence"].size(), 1u);
  EXPECT_EQ(state["presence"][0]["status"], "offline");
  state = answer("desktop_canonical_update_presence", {{"identityId", "human:me"}, {"status", "BUSY"}});
  EXPECT_EQ(state["presence"][0]["status"], "busy");
  EXPECT_FALSE(call("desktop_canonical_update_presence", {{"identityId", "human:me"}}).ok);
}

TEST_F(SessionCommandsTest, MarkingReadAnswersTheDeltaOrNull) {
  {
    // The inner block closes this connection before the first command runs. s1 has a self
    // participant and one message with sequence number 4; s2 has neither a self participant nor a
    // message.
    auto conn = open();
    conn.exec(R"sql(
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms)
        VALUES ('s1', 'direct-agent', 'S', 'active', 'human:me', 1, 1),
               ('s2', 'direct-agent', 'T', 'active', 'human:me', 1, 1);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms)
        VALUES ('s1', 'human:me', 'self', 'active', 1), ('s2', 'agent:a', 'delegate', 'active', 1);
      INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status,
        sequence_num, created_at_ms, updated_at_ms)
        VALUES ('m1', 's1', 'agent:a', 'owned-agent', 'text', 'sent', 4, 1, 1);
    )sql");
  }
  // The id is trimmed, and with no `messageId` the mark goes to m1, the session's only message, so
  // the sequence number answered is 4.
  auto delta = call("desktop_canonical_mark_session_read", {{"sessionId", " s1 "}});
  ASSERT_TRUE(delta.ok) << delta.body;
  EXPECT_EQ(keys(delta.body), (std::vector<std::string>{"sessionId", "identityId", "lastSeenAtMs", "lastReadMessageId",
                                                        "lastReadSequenceNum"}));
  auto d = json::parse(delta.body);
  EXPECT_EQ(d["sessionId"], "s1");
  EXPECT_EQ(d["identityId"], "human:me");
  EXPECT_EQ(d["lastReadMessageId"], "m1");
  EXPECT_EQ(d["lastReadSequenceNum"], 4);
  // s2 exists but has nothing to mark, which answers JSON null. An unknown session, a blank id or
  // a message from elsewhere is an error.
  EXPECT_EQ(call("desktop_canonical_mark_session_read", {{"sessionId", "s2"}}).body, "null");
  EXPECT_EQ(call("desktop_canonical_mark_session_read", {{"sessionId", "nope"}}).body, "Session not found");
  EXPECT_EQ(call("desktop_canonical_mark_session_read", {{"sessionId", " "}}).body, "Session id is required");
  EXPECT_EQ(call("desktop_canonical_mark_session_read", {{"sessionId", "s1"}, {"messageId", "zz"}}).body,
            "Message is not readable in this session");
}

// The trimmed account id becomes the identity "human:acct_"; the bare prefix is accepted. The
// first adoption has no previous identity, while the second reports the one already in place, here
// the same.
TEST_F(SessionCommandsTest, AdoptionAnswersTheProfileDelta) {
  auto adopted =
      call("desktop_canonical_adopt_cloud_profile_identity", {{"accountId", " acct_ "}, {"displayName", "Ann"}});
  ASSERT_TRUE(adopted.ok) << adopted.body;
  EXPECT_EQ(keys(adopted.body),
            (std::vector<std::string>{"profile", "identity", "previousIdentityId", "groupSelfSessionIds"}));
  auto d = json::parse(adopted.body);
  EXPECT_EQ(d["identity"]["id"], "human:acct_");
  EXPECT_EQ(d["previousIdentityId"], nullptr);
  EXPECT_EQ(d["groupSelfSessionIds"], json::array());
  EXPECT_EQ(d["profile"]["humanIdentityId"], "human:acct_");
  auto again = answer("desktop_canonical_adopt_cloud_profile_identity", {{"accountId", "acct_"}, {"displayName", "A"}});
  EXPECT_EQ(again["previousIdentityId"], "human:acct_");
  // The prefix is compared with its case, so "ACCT_1" fails.
  EXPECT_EQ(
      call("desktop_canonical_adopt_cloud_profile_identity", {{"accountId", "ACCT_1"}, {"displayName", "A"}}).body,
      "Cloud account id must start with acct_");
  EXPECT_FALSE(call("desktop_canonical_adopt_cloud_profile_identity", {{"accountId", "acct_1"}}).ok);
}

// A process of its own: the signed-in account lasts as long as the process.
TEST_F(SessionCommandsTest, DISABLED_SignedInAdoptionHelper) {
  cloud_account::cloud_account_storage_activate("acct_1");
  // acct_2 has a valid form, so only the comparison with the signed-in account can refuse it.
  EXPECT_EQ(
      call("desktop_canonical_adopt_cloud_profile_identity", {{"accountId", "acct_2"}, {"displayName", "A"}}).body,
      "Cloud account id does not match the signed-in account");
  auto adopted =
      answer("desktop_canonical_adopt_cloud_profile_identity", {{"accountId", "acct_1"}, {"displayName", "A"}});
  EXPECT_EQ(adopted["identity"]["id"], "human:acct_1");
  // The signed-in account's store is its own folder's.
  EXPECT_EQ(
      answer("desktop_canonical_update_presence",
             {{"identityId", "human:acct_1"}, {"status", "online"}})["storagePath"],
      (std::filesystem::path(cloud_account::account_storage_parent("acct_1")) / "canonical-sessions.sqlite3").string());
}

// The helper gets this test's own folder as its data folder, so that it writes nowhere else. Zero
// means that none of its expectations failed.
TEST_F(SessionCommandsTest, WhileSignedInTheAdoptionMustNameTheAccount) {
  EXPECT_EQ(tamsu::testing::run_helper("SessionCommandsTest.DISABLED_SignedInAdoptionHelper",
                                       {{"APP_DATA_DIR", dir_.path().string()}}),
            0);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::sessions
