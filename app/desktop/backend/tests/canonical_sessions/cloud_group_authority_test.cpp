#include "tamsu/desktop/canonical_sessions/cloud_group_authority.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"

namespace tamsu::desktop::canonical_sessions::cloud_group_authority {
namespace {

using nlohmann::json;
using session::sqlite::Connection;
using testing_support::StoreTest;

class GroupAuthorityTest : public StoreTest {
 protected:
  void SetUp() override {
    // The module's logger, registered first so its warnings are counted here.
    spdlog::drop("tamsu_desktop::canonical_sessions");
    logger_ = std::make_shared<spdlog::logger>("tamsu_desktop::canonical_sessions", sink_);
    spdlog::register_logger(logger_);
    conn_.exec(R"sql(
      UPDATE local_profile SET human_identity_id = 'human:me';
      INSERT INTO identities (id, kind, display_name, source, human_id, bridge_node_id, avatar_key, created_at_ms,
        updated_at_ms) VALUES
        ('human:me', 'human', 'Me', 'local', 'acct_me', 'node_me', 'm', 1, 1),
        ('human:zed', 'human', 'Zed', 'local', 'acct_b', NULL, 'z', 1, 1),
        ('human:acct_b', 'human', 'B', 'local', NULL, 'acct_b', 'b', 1, 1),
        ('human:a-local', 'human', 'A', 'local', 'acct_a', NULL, 'a', 1, 1),
        ('agent:bot', 'agent', 'Bot', 'local', NULL, NULL, 'x', 1, 1);
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, metadata_json, created_at_ms,
        updated_at_ms) VALUES ('g1', 'group', 'G', 'active', 'human:me', '["list"]', 1, 1);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms) VALUES
        ('g1', 'human:me', 'self', 'active', 1), ('g1', 'human:acct_b', 'person', 'active', 2),
        ('g1', 'human:a-local', 'person', 'active', 3), ('g1', 'agent:bot', 'delegate', 'active', 4);
    )sql");
  }
  void TearDown() override { spdlog::drop("tamsu_desktop::canonical_sessions"); }

  void cache(const std::string& account, int version, const std::string& snapshot) {
    auto st = conn_.prepare("INSERT INTO chat_sync_conversations VALUES (?1, ?2, 'g1', ?3, ?4, 1)");
    st.bind(1, account).bind(2, "c-" + account + std::to_string(version)).bind(3, version).bind(4, snapshot);
    st.run();
  }
  std::vector<CanonicalSessionParticipant> participants() {
    std::string sql = "SELECT " + std::string(commands::catalog::rows::kParticipantColumns) +
                      " FROM session_participants p ORDER BY p.added_at_ms";
    return commands::catalog::rows::query_all(conn_, sql, commands::catalog::rows::canonical_participant_from_row)
        .value();
  }
  std::size_t warnings() const { return sink_->last_formatted().size(); }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::shared_ptr<spdlog::logger> logger_;
  Connection conn_ = open();
};

TEST_F(GroupAuthorityTest, NewestVisibleSnapshotGivesOwnerAdminsAndMembers) {
  cache("node_me", 3, R"({"kind":"group","created_by_account_id":"acct_x","members":[]})");
  cache("acct_me", 5, R"({"kind":"group","created_by_account_id":"acct_a","group_space_id":" space ","members":[
      {"account_id":"acct_me","membership_state":"active","role":"admin"},
      {"account_id":"acct_b","membership_state":"active","role":"owner"},
      {"membership_state":"removed"},
      {"account_id":"acct_9","membership_state":"active"}]})");
  cache("acct_other", 9, R"({"kind":"group","created_by_account_id":"acct_q","members":[]})");

  auto authority = read(conn_, "g1");
  ASSERT_TRUE(authority.ok()) << authority.error();
  ASSERT_TRUE(authority->has_value());
  const auto& a = **authority;
  EXPECT_EQ(a.creator_identity_id, "human:acct_b") << "the owner wins over the named creator";
  EXPECT_EQ(a.admin_identity_ids, (std::vector<std::string>{"human:me", "human:acct_b"}));
  EXPECT_EQ(a.member_identity_ids, (std::vector<std::string>{"human:me", "human:acct_b", "human:acct_9"}));
  EXPECT_EQ(a.group_space_id, "space");
  EXPECT_EQ(identity_id(conn_, "acct_me").value(), "human:me");
  EXPECT_EQ(identity_id(conn_, "acct_a").value(), "human:a-local");
  EXPECT_EQ(read(conn_, "other").value(), std::nullopt);

  auto session = persistence::sessions::select_session(conn_, "g1");
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ((*session)->metadata->dump(),
            R"({"adminIdentityIds":["human:me","human:acct_b"],"groupCreatorIdentityId":"human:acct_b",)"
            R"("groupId":"space","groupSpaceId":"space"})");
  EXPECT_EQ(text(conn_, "SELECT metadata_json FROM sessions"), R"(["list"])") << "nothing is written";

  auto list = participants();
  ASSERT_TRUE(project_participants(conn_, {**session}, list).ok());
  EXPECT_EQ(list[0].role + "/" + list[0].state, "self/active");
  EXPECT_EQ(list[1].role + "/" + list[1].state, "admin/active");
  EXPECT_EQ(list[2].role + "/" + list[2].state, "person/left");
  EXPECT_EQ(list[3].role + "/" + list[3].state, "delegate/active") << "agents are left alone";
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(GroupAuthorityTest, EmptyMembershipLeavesEveryHumanOut) {
  cache("acct_me", 1, R"({"kind":"group","created_by_account_id":"acct_me","group_space_id":"  ","members":[]})");
  auto session = persistence::sessions::select_session(conn_, "g1").value().value();
  EXPECT_FALSE(session.metadata->contains("groupId"));
  EXPECT_EQ((*session.metadata)["groupCreatorIdentityId"], "human:me");
  auto list = participants();
  ASSERT_TRUE(project_participants(conn_, {session}, list).ok());
  EXPECT_EQ(list[0].role + "/" + list[0].state, "self/left");
  EXPECT_EQ(list[1].role + "/" + list[1].state, "person/left");
}

struct UnusableCase {
  const char* snapshot;
  const char* sentence;  // a prefix of what `read` answers
};

TEST_F(GroupAuthorityTest, UnusableSnapshotLeavesTheSessionAsStoredWithOneWarning) {
  const UnusableCase cases[] = {
      {R"({"kind":"group","created_by_account_id":"acct_me"})", "Reliable group membership is unavailable"},
      {R"({"kind":"group","created_by_account_id":"  ","members":[]})", "Reliable group owner is unavailable"},
      {R"({"kind":"group","created_by_account_id":"acct_me","members":[{"membership_state":"active"}]})",
       "Reliable group member identity is unavailable"},
      {R"({"kind":"group",)", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot);
    conn_.exec("DELETE FROM chat_sync_conversations");
    cache("acct_me", 1, R"({"kind":"group","created_by_account_id":"acct_me","members":[]})");
    cache("node_me", 2, c.snapshot);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger_->sinks() = {sink_};

    auto authority = read(conn_, "g1");
    ASSERT_FALSE(authority.ok());
    EXPECT_EQ(authority.error().rfind(c.sentence, 0), 0u) << authority.error();

    auto session = persistence::sessions::select_session(conn_, "g1");
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ((*session)->metadata->dump(), R"(["list"])");
    EXPECT_EQ(warnings(), 1u);
    auto list = participants();
    ASSERT_TRUE(project_participants(conn_, {**session}, list).ok());
    EXPECT_EQ(list[2].role + "/" + list[2].state, "person/active");
    EXPECT_EQ(warnings(), 2u);
  }
}

TEST_F(GroupAuthorityTest, DatabaseFailuresStillFail) {
  conn_.exec("DROP TABLE chat_sync_conversations");
  CanonicalSession session;
  session.id = "g1";
  session.kind = "group";
  EXPECT_EQ(project_session(conn_, session).error(), "no such table: chat_sync_conversations");
  session.kind = "Group";
  EXPECT_TRUE(project_session(conn_, session).ok()) << "only the exact kind is a cloud group";
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::cloud_group_authority
