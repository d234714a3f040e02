/*
 * Gives catalog tests two helpers that insert session and message rows through the fixture's open
 * connection. Tests pass that same connection to the code that reads the rows back.
 */
#pragma once
// A store with sessions and messages written by SQL, for the read models.

#include <optional>
#include <string>

#include "canonical_sessions/store_fixture.hpp"

namespace tamsu::desktop::canonical_sessions::testing_support {

class CatalogTest : public StoreTest {
 protected:
  // Without last_message the column stays NULL, which lets a test tell sessions ordered by their
  // last message from those that fall back to updated_at_ms.
  void session(const std::string& id, std::int64_t updated, std::optional<std::int64_t> last_message = std::nullopt,
               const std::string& kind = "direct") {
    auto st = conn_.prepare(
        "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms, "
        "last_message_at_ms) VALUES (?1, ?2, 'T', 'active', 'human:me', 1, ?3, ?4)");
    st.bind(1, id).bind(2, kind).bind(3, updated);
    if (last_message) {
      st.bind(4, *last_message);
    } else {
      st.bind(4, std::nullopt);
    }
    st.run();
  }

  // The defaults make a sent text message in s1, so a test names just the fields it is about.
  struct Message {
    std::string id{};
    std::string session_id = "s1";
    std::int64_t sequence = 1;
    std::int64_t created = 1;
    std::string kind = "text";
    std::string status = "sent";
    std::optional<std::string> content_json{};
    std::optional<std::string> transport{};
    std::optional<std::string> event_id{};
    std::string role = "user";
  };
  void message(const Message& m) {
    // Parameter ?8 fills both created_at_ms and updated_at_ms, so ten bindings and two literals
    // serve thirteen columns.
    auto st = conn_.prepare(
        "INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text, "
        "content_json, status, sequence_num, created_at_ms, updated_at_ms, source_transport, source_event_id) "
        "VALUES (?1, ?2, 'human:me', ?3, ?4, 'x', ?5, ?6, ?7, ?8, ?8, ?9, ?10)");
    st.bind(1, m.id).bind(2, m.session_id).bind(3, m.role).bind(4, m.kind).bind(5, m.content_json);
    st.bind(6, m.status).bind(7, m.sequence).bind(8, m.created).bind(9, m.transport).bind(10, m.event_id);
    st.run();
  }

  // Opened after the base fixture is constructed and closed before it is destroyed.
  session::sqlite::Connection conn_ = open();
};

}  // namespace tamsu::desktop::canonical_sessions::testing_support
