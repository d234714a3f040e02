#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/command_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::commands::lifecycle {
namespace {

using nlohmann::json;

class LifecycleTest : public testing_support::CommandTest {
 protected:
  // One row in every table that hangs on a session.
  static void fill_session(Connection& conn, const std::string& id) {
    add_session(conn, id);
    auto st = conn.prepare(R"sql(
      INSERT INTO session_participants (session_id, identity_id, role, added_at_ms) VALUES (?1, 'human:me', 'self', 1);
      )sql");
    st.bind(1, id);
    st.run();
    for (const char* sql : {
             "INSERT INTO delegated_exchanges (id, session_id, initiator_identity_id, target_identity_id, transport, "
             "context_policy, status, created_at_ms, updated_at_ms) VALUES ('d-' || ?1, ?1, 'a', 'b', 'bridge', 'r', "
             "'pending', 1, 1)",
             "INSERT INTO presence (identity_id, status, session_id, updated_at_ms) VALUES ('p-' || ?1, 'online', ?1, "
             "1)",
             "INSERT INTO context_snapshots (id, profile_id, session_id, agent_identity_id, provider, model, "
             "prompt_hash, participant_hash, message_range_hash, created_at_ms) VALUES ('c-' || ?1, 'p', ?1, 'a', 'p', "
             "'m', 'h', 'h', 'h', 1)",
             "INSERT INTO kv_cache_entries (key_hash, profile_id, session_id, created_at_ms, updated_at_ms) VALUES "
             "('k-' || ?1, 'p', ?1, 1, 1)",
             "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status, "
             "sequence_num, created_at_ms, updated_at_ms) VALUES ('m-' || ?1, ?1, 'h', 'user', 'text', 'sent', 1, 1, "
             "1)",
         }) {
      auto insert = conn.prepare(sql);
      insert.bind(1, id);
      insert.run();
    }
  }
  std::int64_t rows_of(Connection& conn, const std::string& session_id) {
    std::int64_t total = 0;
    for (const char* table : {"session_participants", "delegated_exchanges", "presence", "context_snapshots",
                              "kv_cache_entries", "session_messages"}) {
      total += scalar(conn, std::string("SELECT count(*) FROM ") + table + " WHERE session_id = '" + session_id + "'");
    }
    return total + scalar(conn, "SELECT count(*) FROM sessions WHERE id = '" + session_id + "'");
  }
};

TEST_F(LifecycleTest, ASessionGoesWithEverythingThatHangsOnIt) {
  auto conn = open();
  fill_session(conn, "s1");
  fill_session(conn, "s2");
  ASSERT_EQ(rows_of(conn, "s1"), 7);
  ASSERT_TRUE(delete_session("s1").ok());
  EXPECT_EQ(rows_of(conn, "s1"), 0);
  EXPECT_EQ(rows_of(conn, "s2"), 7);
  EXPECT_TRUE(delete_session("s1").ok());
  EXPECT_FALSE(*session_exists("s1"));
  EXPECT_FALSE(*session_exists(" s2"));  // ids are used as given

  ASSERT_TRUE(archive_session("s2").ok());
  EXPECT_TRUE(*session_exists("s2"));
  EXPECT_EQ(text(conn, "SELECT status FROM sessions WHERE id = 's2'"), "archived");
  EXPECT_GT(scalar(conn, "SELECT updated_at_ms FROM sessions WHERE id = 's2'"), 1);
  EXPECT_TRUE(archive_session("nobody").ok());
}

TEST_F(LifecycleTest, DeletedRowsRepairTheirSessionsLastMessageTimes) {
  auto conn = open();
  add_session(conn, "s1", "direct-agent", nullptr, 3000);
  add_session(conn, "s2", "direct-agent", nullptr, 9000);
  add_message(conn, {.id = "a", .created_at_ms = 1000});
  add_message(conn, {.id = "b", .sequence_num = 2, .created_at_ms = 3000});
  add_message(conn, {.id = "c", .session_id = "s2", .created_at_ms = 9000});
  auto deleted = delete_message_rows(conn, {{"b", "s1"}, {"ghost", "s1"}, {"c", "s2"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, (std::vector<std::string>{"b", "ghost", "c"}));
  EXPECT_EQ(scalar(conn, "SELECT last_message_at_ms FROM sessions WHERE id = 's1'"), 1000);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sessions WHERE id = 's2' AND last_message_at_ms IS NULL"), 1);
}

TEST(CanonicalCloudMessageId, EachTransportNamesItsCloudMessage) {
  struct Case {
    const char* transport;
    const char* event_id;
    std::optional<std::string> cloud_id;
  };
  for (const Case& c : {
           Case{"cloud-group", "cloud-group:cm_1", "cm_1"},
           Case{"cloud-group", "cloud-group:cm_1:part", "cm_1"},
           Case{"cloud-group", "cm_1", std::nullopt},
           Case{"cloud-group", "cloud-group:", std::nullopt},
           Case{"cloud-group-agent", "cloud-group-agent:cm_2:x", "cm_2"},
           Case{"cloud-group-agent", "cloud-group:cm_2", std::nullopt},
           Case{"cloud-self-agent", "cm:3", "cm:3"},
           Case{"canonical-fork-snapshot", "cm_4", "cm_4"},
           Case{"cloud-group-agent-offline", "cloud-group-agent-offline:cm_5", std::nullopt},
           Case{"desktop-chat", "cm_6", std::nullopt},
           Case{"cloud-self-agent", "", std::nullopt},
       }) {
    EXPECT_EQ(canonical_cloud_message_id(c.transport, c.event_id), c.cloud_id) << c.transport << " " << c.event_id;
  }
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::lifecycle
