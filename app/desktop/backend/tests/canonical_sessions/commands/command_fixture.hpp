/*
 * Lets a test plant sessions and messages straight into the store, call a command with JSON
 * arguments and get back a parsed answer or a refusal sentence. Planted values are fixed and
 * plain, so whatever a command changes stands out in a later query.
 */
#pragma once
// The canonical commands through the real dispatcher, on a store file in a
// fresh storage root, with rows written directly in SQL for the fixtures.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/canonical_sessions/command.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"

namespace tamsu::desktop::canonical_sessions::testing_support {

class CommandTest : public StoreTest {
 protected:
  using Connection = session::sqlite::Connection;

  // Cached connections outlive a single test, so they are closed here and again on the way out,
  // before the base fixture is destroyed.
  CommandTest() { connection_cache::close_idle(); }
  ~CommandTest() override { connection_cache::close_idle(); }

  // Gives the outcome untouched, for tests that need the body as text, such as those on key order.
  shell::CommandOutcome call(std::string_view name, const nlohmann::json& args) {
    return harness_.invoke(name, args.dump());
  }
  nlohmann::json answer(std::string_view name, const nlohmann::json& args) {
    auto outcome = call(name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.body;
    // A refusal is not JSON, so it becomes null here instead of throwing.
    return outcome.ok ? nlohmann::json::parse(outcome.body) : nlohmann::json();
  }
  // The sentence a refused call answers.
  std::string refusal(std::string_view name, const nlohmann::json& args) {
    auto outcome = call(name, args);
    EXPECT_FALSE(outcome.ok) << name << ": " << outcome.body;
    return outcome.body;
  }

  // Both times are set to 1, so a test can find changed sessions by looking for another value.
  static void add_session(Connection& conn, std::string_view id, std::string_view kind = "direct-agent",
                          const char* metadata = nullptr, std::int64_t last_message_at_ms = -1) {
    auto st = conn.prepare(
        "INSERT INTO sessions (id, kind, title, created_by_identity_id, metadata_json, created_at_ms, "
        "updated_at_ms, last_message_at_ms) VALUES (?1, ?2, 'T', 'human:me', ?3, 1, 1, ?4)");
    st.bind(1, id).bind(2, kind);
    // A parameter left unbound is NULL in SQLite; a null metadata pointer and a negative time both
    // rely on that.
    if (metadata) st.bind(3, std::string_view(metadata));
    if (last_message_at_ms >= 0) st.bind(4, last_message_at_ms);
    st.run();
  }

  // Designated initializers must follow the order of declaration, so moving a field can stop a
  // test from compiling. The pointers are borrowed and must stay valid until add_message returns.
  struct Row {
    std::string id;
    std::string session_id = "s1";
    std::int64_t sequence_num = 1;
    std::int64_t created_at_ms = 1000;
    const char* content_json = nullptr;
    const char* source_transport = nullptr;
    const char* source_event_id = nullptr;
    std::string sender_role = "user";
    std::string message_kind = "text";
    std::string content_text = "hello";
    const char* parent_message_id = nullptr;
    std::string sender_identity_id = "human:me";
    std::string status = "sent";
  };
  // Parameter 11 fills both the created and the updated time. The hash is a fixed letter and not
  // computed, so a command that rewrites it is easy to notice.
  static void add_message(Connection& conn, const Row& r) {
    auto st = conn.prepare(
        "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, "
        "content_text, content_json, parent_message_id, status, sequence_num, created_at_ms, updated_at_ms, "
        "content_hash, source_transport, source_event_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?11, 'h', ?12, ?13)");
    st.bind(1, r.id).bind(2, r.session_id).bind(3, r.sender_identity_id).bind(4, r.sender_role);
    st.bind(5, r.message_kind).bind(6, r.content_text);
    // Optional columns are bound only when given and are NULL otherwise.
    if (r.content_json) st.bind(7, std::string_view(r.content_json));
    if (r.parent_message_id) st.bind(8, std::string_view(r.parent_message_id));
    st.bind(9, r.status).bind(10, r.sequence_num).bind(11, r.created_at_ms);
    if (r.source_transport) st.bind(12, std::string_view(r.source_transport));
    if (r.source_event_id) st.bind(13, std::string_view(r.source_event_id));
    st.run();
  }

  desktop::testing::CommandHarness harness_{command::register_commands};
};

}  // namespace tamsu::desktop::canonical_sessions::testing_support
