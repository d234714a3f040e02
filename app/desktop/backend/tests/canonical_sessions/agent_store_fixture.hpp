/*
 * Lets a test lay out store rows by naming only the fields it cares about: each struct carries
 * defaults, and its add method writes one row through conn_. The operation under test then runs,
 * and column and count read the outcome back over the same connection. Rows refer to each other by
 * plain id text, so the test must keep those ids in step.
 */
#pragma once
// A canonical store in a fresh storage root (the session store's sessions.db
// lives there too) for the operations that open their own connections, with
// rows written directly in SQL for the fixtures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"

namespace tamsu::desktop::canonical_sessions::testing_support {

class AgentStoreTest : public StoreTest {
 protected:
  // A connection left idle in the cache could outlast the storage root it was opened under.
  // Clearing the cache on both sides keeps one test from being handed another test's database.
  AgentStoreTest() { connection_cache::close_idle(); }
  ~AgentStoreTest() override { connection_cache::close_idle(); }

  struct Identity {
    std::string id{};
    std::string kind = "agent";
    std::string display_name = "Agent";
    std::optional<std::string> owner{};
    std::string source = "local";
    std::optional<std::string> metadata{};
    std::optional<std::string> bridge_node_id{};
    std::optional<std::string> human_id{};
    std::optional<std::string> agent_id{};
  };
  void add_identity(const Identity& i) {
    // Nine binds fill twelve columns: ?1 serves as both id and avatar_key, and the two timestamps
    // are the constant 1.
    auto st = conn_.prepare(
        "INSERT INTO identities (id, kind, display_name, owner_identity_id, source, bridge_node_id, human_id, "
        "agent_id, avatar_key, metadata_json, created_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?1, ?9, 1, 1)");
    st.bind(1, i.id).bind(2, i.kind).bind(3, i.display_name).bind(4, i.owner).bind(5, i.source);
    st.bind(6, i.bridge_node_id).bind(7, i.human_id).bind(8, i.agent_id).bind(9, i.metadata);
    st.run();
  }

  struct Session {
    std::string id{};
    std::string kind = "self-agent";
    std::string created_by = "human:me";
    std::optional<std::string> primary{};
    std::optional<std::string> metadata{};
    std::optional<std::string> project_id{};
    std::optional<std::string> project_name{};
  };
  void add_session(const Session& s) {
    // Title and status are fixed here; a test that needs another title updates the row afterwards.
    auto st = conn_.prepare(
        "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, primary_identity_id, project_id, "
        "project_name, metadata_json, created_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, 'T', 'active', ?3, ?4, ?5, ?6, ?7, 1, 1)");
    st.bind(1, s.id).bind(2, s.kind).bind(3, s.created_by).bind(4, s.primary).bind(5, s.project_id);
    st.bind(6, s.project_name).bind(7, s.metadata);
    st.run();
  }

  void add_participant(std::string_view session_id, std::string_view identity_id, std::string_view role = "delegate",
                       std::int64_t added_at_ms = 1, std::string_view state = "active") {
    auto st = conn_.prepare(
        "INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, session_id).bind(2, identity_id).bind(3, role).bind(4, state).bind(5, added_at_ms);
    st.run();
  }

  // Fields in the order designated initializers name them.
  struct Message {
    std::string id{};
    std::string session_id = "s1";
    // Sequence and time are independent: a test that wants message 6 at 6000 ms sets both.
    std::int64_t sequence_num = 1;
    std::int64_t created_at_ms = 1000;
    std::string sender_identity_id = "human:me";
    std::string sender_role = "user";
    std::string message_kind = "text";
    std::string content_text = "hello";
    std::optional<std::string> content_json{};
    std::optional<std::string> parent_message_id{};
    std::string status = "sent";
    std::optional<std::string> source_transport{};
    std::optional<std::string> source_event_id{};
    std::int64_t updated_at_ms = 1000;
  };
  void add_message(const Message& m) {
    // The parameter numbers follow this column list, not the struct's order: status is ?9 and
    // sequence_num ?10. Every row gets the same content_hash, so it can't tell messages apart.
    auto st = conn_.prepare(
        "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, "
        "content_text, content_json, parent_message_id, status, sequence_num, created_at_ms, updated_at_ms, "
        "content_hash, source_transport, source_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, 'h', ?13, ?14)");
    st.bind(1, m.id).bind(2, m.session_id).bind(3, m.sender_identity_id).bind(4, m.sender_role);
    st.bind(5, m.message_kind).bind(6, m.content_text).bind(7, m.content_json).bind(8, m.parent_message_id);
    st.bind(9, m.status).bind(10, m.sequence_num).bind(11, m.created_at_ms).bind(12, m.updated_at_ms);
    st.bind(13, m.source_transport).bind(14, m.source_event_id);
    st.run();
  }

  // Returns the first column of the first row; the SQL must use ?1 for the id. NULL comes back as
  // "<null>" to keep it distinct from empty text.
  std::string column(std::string_view sql_with_id, std::string_view id) {
    auto st = conn_.prepare(sql_with_id);
    st.bind(1, id);
    EXPECT_TRUE(st.step()) << sql_with_id << " " << id;
    return st.is_null(0) ? std::string("<null>") : st.text(0);
  }
  // The argument is pasted in after FROM, so a caller can add a WHERE clause to the table name.
  std::int64_t count(std::string_view table) { return scalar(conn_, "SELECT COUNT(*) FROM " + std::string(table)); }

  // Opened before any constructor body of this class or a derived one runs, which is why derived
  // fixtures can add rows in their constructors.
  Connection conn_ = open();
};

}  // namespace tamsu::desktop::canonical_sessions::testing_support
