#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"

#include <set>
#include <utility>

#include "canonical_sessions/commands/on_connection.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::lifecycle {

using session::sqlite::Connection;
namespace store = canonical_sessions::detail;

namespace {

template <class Body>
auto with_store(Body&& body) {
  return detail::on_connection([&](Connection& conn) { return store::guarded([&] { return body(conn); }); });
}

void run_on_session(Connection& conn, const char* sql, std::string_view session_id) {
  auto st = conn.cached(sql);
  st.bind(1, session_id);
  st.run();
}

void delete_message_rows_or_throw(Connection& conn, const std::vector<MessageRowRef>& refs) {
  std::set<std::string> sessions;
  for (const auto& ref : refs) {
    auto st = conn.cached("DELETE FROM session_messages WHERE id = ?1");
    st.bind(1, ref.message_id);
    st.run();
    sessions.insert(ref.session_id);
  }
  for (const auto& session_id : sessions) {
    run_on_session(conn,
                   "UPDATE sessions SET last_message_at_ms = (SELECT MAX(created_at_ms) FROM session_messages "
                   "WHERE session_id = ?1) WHERE id = ?1",
                   session_id);
  }
}

std::vector<std::string> ids_of(const std::vector<MessageRowRef>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) out.push_back(ref.message_id);
  return out;
}

}  // namespace

Result<void> delete_session(std::string_view session_id) {
  return with_store([&](Connection& conn) {
    for (const char* sql :
         {"DELETE FROM kv_cache_entries WHERE session_id = ?1", "DELETE FROM context_snapshots WHERE session_id = ?1",
          "DELETE FROM presence WHERE session_id = ?1", "DELETE FROM delegated_exchanges WHERE session_id = ?1",
          "DELETE FROM session_messages WHERE session_id = ?1",
          "DELETE FROM session_participants WHERE session_id = ?1", "DELETE FROM sessions WHERE id = ?1"}) {
      run_on_session(conn, sql, session_id);
    }
  });
}

Result<bool> session_exists(std::string_view session_id) {
  return with_store([&](Connection& conn) {
    auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)");
    st.bind(1, session_id);
    st.step();
    return st.integer(0) != 0;
  });
}

Result<void> archive_session(std::string_view session_id) {
  return with_store([&](Connection& conn) {
    auto st = conn.cached("UPDATE sessions SET status = 'archived', updated_at_ms = ?2 WHERE id = ?1");
    st.bind(1, session_id).bind(2, now_ms(conn));
    st.run();
  });
}

Result<std::vector<std::string>> delete_message_rows(Connection& conn, const std::vector<MessageRowRef>& refs) {
  return store::guarded([&] {
    delete_message_rows_or_throw(conn, refs);
    return ids_of(refs);
  });
}

std::optional<std::string> canonical_cloud_message_id(std::string_view source_transport,
                                                      std::string_view source_event_id) {
  std::string id;
  if (source_transport == "cloud-group" || source_transport == "cloud-group-agent") {
    const std::string prefix = std::string(source_transport) + ":";
    if (!source_event_id.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = source_event_id.substr(prefix.size());
    id = std::string(rest.substr(0, rest.find(':')));
  } else if (source_transport == "cloud-self-agent" || source_transport == "canonical-fork-snapshot") {
    id = std::string(source_event_id);
  }
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace tamsu::desktop::canonical_sessions::commands::lifecycle
