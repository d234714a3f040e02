#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::desktop::canonical_sessions::identity_migration {
namespace {

using nlohmann::json;
using testing_support::StoreTest;

constexpr const char* kOld = "human:local:old";

class AdoptionTest : public StoreTest {
 protected:
  AdoptionTest() {
    conn_.exec(R"sql(
      UPDATE local_profile SET human_identity_id = ' human:local:old ';
      INSERT INTO identities (id, kind, display_name, owner_identity_id, source, avatar_key, profile_image_url,
        metadata_json, created_at_ms, updated_at_ms)
      VALUES ('human:local:old', 'human', 'Me', NULL, 'local', 'me', NULL, NULL, 1, 1),
             ('agent:mine', 'agent', 'Mine', 'human:local:old', 'local', 'a', NULL,
              '{"ownerIdentityId":"human:local:old"}', 1, 1),
             ('human:acct_1', 'human', 'Old name', NULL, 'cloud', 'x', 'https://img/old.png', '{"stale":1}', 7, 7);
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, primary_identity_id,
        relationship_identity_id, metadata_json, created_at_ms, updated_at_ms)
      VALUES ('s1', 'direct-agent', 'S', 'active', 'human:local:old', 'human:local:old', 'human:local:old',
              '{"people":["human:local:old","human:local:older"],"nested":{"by":"human:local:old"}}', 1, 1),
             ('s2', 'direct-agent', 'T', 'active', 'agent:mine', NULL, NULL, '{"human:local:old":"key only"}', 1, 1),
             ('g1', 'group', 'G', 'active', 'human:x', NULL, NULL, NULL, 1, 1);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_by_identity_id, added_at_ms,
        last_seen_at_ms, last_read_message_id, metadata_json)
      VALUES ('s1', 'human:local:old', 'self', 'active', 'human:local:old', 3, 30, 'm1', '{"invitedBy":"human:local:old"}'),
             ('s1', 'human:acct_1', 'person', 'left', NULL, 4, NULL, NULL, NULL),
             ('s2', 'agent:mine', 'delegate', 'active', 'human:local:old', 2, NULL, NULL, NULL),
             ('g1', 'human:local:old', 'self', 'active', 'human:x', 5, NULL, NULL, NULL),
             ('g1', 'human:x', 'self', 'active', 'human:x', 1, NULL, NULL, NULL);
      INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text,
        content_json, status, sequence_num, created_at_ms, updated_at_ms, content_hash)
      VALUES ('m1', 's1', 'human:local:old', 'owner', 'text', 'hi', '{"mentions":["human:local:old"]}', 'sent', 1,
              1, 1, 'stale'),
             ('m2', 's1', 'agent:mine', 'owned-agent', 'text', 'bad', '{broken human:local:old', 'sent', 2, 1, 1,
              'kept');
      INSERT INTO delegated_exchanges (id, session_id, initiator_identity_id, target_identity_id, transport,
        context_policy, status, created_at_ms, updated_at_ms)
      VALUES ('d1', 's1', 'human:local:old', 'human:local:old', 'bridge', 'recent-window', 'pending', 1, 1);
      INSERT INTO presence (identity_id, status, updated_at_ms) VALUES ('human:local:old', 'online', 1);
    )sql");
  }

  static AdoptCloudProfileIdentityRequest request(std::string account, std::string name = "Ann") {
    return {std::move(account), std::move(name), std::nullopt, std::nullopt};
  }
  std::string column(const std::string& sql) { return text(conn_, sql); }

  session::sqlite::Connection conn_ = open();
};

TEST_F(AdoptionTest, EveryReferenceToThePreviousIdentityMovesToTheAccount) {
  auto delta = adopt_cloud_profile_identity_in_db(conn_, request(" acct_1 ", " Ann "));
  ASSERT_TRUE(delta.ok()) << delta.error();
  const std::string target = "human:acct_1";
  EXPECT_EQ(delta->previous_identity_id, kOld);
  EXPECT_EQ(delta->group_self_session_ids, std::vector<std::string>{"g1"});
  EXPECT_EQ(delta->profile.human_identity_id, target);
  EXPECT_EQ(delta->profile.display_name, "Ann");
  EXPECT_EQ(delta->identity.id, target);
  EXPECT_EQ(delta->identity.display_name, "Ann");
  EXPECT_EQ(delta->identity.source, "local");
  EXPECT_EQ(delta->identity.human_id, "acct_1");
  EXPECT_EQ(delta->identity.avatar_key, "acct_1");
  EXPECT_EQ(delta->identity.profile_image_url, std::nullopt) << "no image in the request clears the stored one";
  EXPECT_EQ(delta->identity.metadata, (json{{"accountId", "acct_1"}, {"cloudProfileIdentity", true}}));
  EXPECT_EQ(delta->identity.created_at_ms, 7);

  EXPECT_EQ(column("SELECT created_by_identity_id || primary_identity_id || relationship_identity_id FROM sessions "
                   "WHERE id = 's1'"),
            target + target + target);
  EXPECT_EQ(column("SELECT metadata_json FROM sessions WHERE id = 's1'"),
            R"({"nested":{"by":"human:acct_1"},"people":["human:acct_1","human:local:older"]})");
  EXPECT_EQ(column("SELECT metadata_json FROM sessions WHERE id = 's2'"), R"({"human:local:old":"key only"})");
  EXPECT_EQ(column("SELECT sender_identity_id FROM session_messages WHERE id = 'm1'"), target);
  EXPECT_EQ(column("SELECT content_json FROM session_messages WHERE id = 'm1'"), R"({"mentions":["human:acct_1"]})");
  EXPECT_EQ(column("SELECT content_hash FROM session_messages WHERE id = 'm1'"),
            persistence::messages::message_content_hash("hi", R"({"mentions":["human:acct_1"]})"));
  EXPECT_EQ(column("SELECT content_json || content_hash FROM session_messages WHERE id = 'm2'"),
            "{broken human:local:oldkept")
      << "damaged JSON holds no reference and does not block the adoption";
  EXPECT_EQ(column("SELECT initiator_identity_id || target_identity_id FROM delegated_exchanges"), target + target);
  EXPECT_EQ(column("SELECT owner_identity_id || metadata_json FROM identities WHERE id = 'agent:mine'"),
            target + R"({"ownerIdentityId":"human:acct_1"})");
  EXPECT_EQ(column("SELECT added_by_identity_id FROM session_participants WHERE identity_id = 'agent:mine'"), target);

  // The participations moved; the new identity is the one "self".
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM session_participants WHERE identity_id = 'human:local:old'"), 0);
  EXPECT_EQ(column("SELECT role || state || added_at_ms FROM session_participants "
                   "WHERE session_id = 's1' AND identity_id = 'human:acct_1'"),
            "selfactive4");
  EXPECT_EQ(column("SELECT role || state || added_by_identity_id FROM session_participants "
                   "WHERE session_id = 'g1' AND identity_id = 'human:acct_1'"),
            "selfactivehuman:x");
  EXPECT_EQ(column("SELECT role FROM session_participants WHERE session_id = 'g1' AND identity_id = 'human:x'"),
            "person");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM presence"), 0);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM identities WHERE id = 'human:local:old'"), 1);
}

TEST_F(AdoptionTest, AMovedParticipationKeepsItsCursorAndMetadataWhenTheAccountIsNew) {
  conn_.exec("DELETE FROM session_participants WHERE identity_id = 'human:acct_1'");
  ASSERT_TRUE(adopt_cloud_profile_identity_in_db(conn_, request("acct_1")).ok());
  EXPECT_EQ(column("SELECT role || state || added_by_identity_id || added_at_ms || last_seen_at_ms || "
                   "last_read_message_id || metadata_json FROM session_participants "
                   "WHERE session_id = 's1' AND identity_id = 'human:acct_1'"),
            R"(selfactivehuman:acct_1330m1{"invitedBy":"human:acct_1"})");
}

TEST_F(AdoptionTest, RequestsAreCheckedBeforeAnythingIsWritten) {
  const std::pair<AdoptCloudProfileIdentityRequest, const char*> cases[] = {
      {request("  "), "Cloud account id is required"},
      {request("ACCT_1"), "Cloud account id must start with acct_"},
      {request("acc"), "Cloud account id must start with acct_"},
      {request("acct_1", " \t"), "Cloud profile display name is required"},
  };
  for (const auto& [r, sentence] : cases) {
    EXPECT_EQ(adopt_cloud_profile_identity_in_db(conn_, r).error(), sentence);
  }
  EXPECT_EQ(column("SELECT human_identity_id FROM local_profile"), " human:local:old ");
  EXPECT_EQ(column("SELECT display_name FROM identities WHERE id = 'human:acct_1'"), "Old name");
}

TEST_F(AdoptionTest, AFailureRollsEverythingBack) {
  conn_.exec("CREATE TRIGGER refuse BEFORE DELETE ON presence BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(adopt_cloud_profile_identity_in_db(conn_, request("acct_1")).error(), "refused");
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(column("SELECT sender_identity_id FROM session_messages WHERE id = 'm1'"), kOld);
  EXPECT_EQ(column("SELECT display_name FROM identities WHERE id = 'human:acct_1'"), "Old name");
}

TEST_F(AdoptionTest, AdoptingAgainMovesNothingAndAnotherAccountMovesEverythingOn) {
  auto image = request("acct_", "Ann");
  image.profile_image_url = " https://img/a.png ";
  image.avatar_key = "  ";
  auto first = adopt_cloud_profile_identity_in_db(conn_, image);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->identity.id, "human:acct_");
  EXPECT_EQ(first->identity.avatar_key, "acct_") << "a blank avatar key falls back to the account id";
  EXPECT_EQ(first->identity.profile_image_url, "https://img/a.png");
  auto again = adopt_cloud_profile_identity_in_db(conn_, image);
  EXPECT_EQ(again->previous_identity_id, "human:acct_");
  EXPECT_EQ(column("SELECT sender_identity_id FROM session_messages WHERE id = 'm1'"), "human:acct_");

  auto next = adopt_cloud_profile_identity_in_db(conn_, request("acct_2"));
  EXPECT_EQ(next->previous_identity_id, "human:acct_");
  EXPECT_EQ(column("SELECT sender_identity_id FROM session_messages WHERE id = 'm1'"), "human:acct_2");
}

TEST_F(AdoptionTest, AProfileWithoutAHumanIdentityRewritesNothing) {
  conn_.exec("UPDATE local_profile SET human_identity_id = '  '");
  auto delta = adopt_cloud_profile_identity_in_db(conn_, request("acct_1"));
  ASSERT_TRUE(delta.ok()) << delta.error();
  EXPECT_EQ(delta->previous_identity_id, std::nullopt);
  EXPECT_EQ(column("SELECT sender_identity_id FROM session_messages WHERE id = 'm1'"), kOld);
}

// A process of its own: the signed-in account lasts as long as the process.
TEST_F(AdoptionTest, DISABLED_SignedInAccountHelper) {
  cloud_account::cloud_account_storage_activate("acct_1");
  EXPECT_EQ(adopt_cloud_profile_identity_in_db(conn_, request("acct_2")).error(),
            "Cloud account id does not match the signed-in account");
  EXPECT_EQ(column("SELECT human_identity_id FROM local_profile"), " human:local:old ");
  EXPECT_TRUE(adopt_cloud_profile_identity_in_db(conn_, request(" acct_1 ")).ok());
}

TEST_F(AdoptionTest, WhileSignedInOnlyThatAccountIsAdopted) {
  EXPECT_EQ(tamsu::testing::run_helper("AdoptionTest.DISABLED_SignedInAccountHelper",
                                       {{"APP_DATA_DIR", dir_.path().string()}}),
            0);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::identity_migration
