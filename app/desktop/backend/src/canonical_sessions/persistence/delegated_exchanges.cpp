/*
 * Stores and loads delegated exchanges, one row per id. Creating one first removes open attempts
 * that the new request supersedes, then inserts or updates the row and reads it back. The delete
 * must know the final id, so the id is settled before either statement.
 */
#include "tamsu/desktop/canonical_sessions/persistence/delegated_exchanges.hpp"

#include "canonical_sessions/generated_id.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::delegated_exchanges {

using session::sqlite::Connection;
namespace rows = commands::catalog::rows;

namespace {

std::optional<CanonicalDelegatedExchange> select_or_throw(Connection& conn, std::string_view id) {
  // The column list and the row reader both come from rows and have to agree on the order of
  // columns.
  auto st =
      conn.cached("SELECT " + std::string(rows::kDelegatedExchangeColumns) + " FROM delegated_exchanges WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return rows::canonical_delegated_exchange_from_row(st);
}

}  // namespace

Result<std::optional<CanonicalDelegatedExchange>> select_delegated_exchange(Connection& conn, std::string_view id) {
  return detail::guarded([&] { return select_or_throw(conn, id); });
}

Result<CanonicalDelegatedExchange> create_delegated_exchange_in_db(Connection& conn,
                                                                   CreateCanonicalDelegatedExchangeRequest request) {
  return detail::guarded([&] {
    // A request without a usable id gets a generated one with the "delegation:" prefix, and so
    // normally a new row; repeating a known id updates that row.
    const std::string id = clean_optional(request.id).value_or(detail::generated_id("delegation:"));
    const auto request_message_id = clean_optional(request.request_message_id);
    const auto bridge_request_id = clean_optional(request.source_request_id);
    // For example, a pending row for message m1 without a bridge request id is deleted when a
    // request for m1 arrives with one, given the same session and target. Rows in other states
    // stay, and id <> ?4 spares the row about to be updated.
    if (request_message_id && bridge_request_id) {
      // The open unbridged attempts at the same request give way to the bridged one.
      auto st = conn.cached(R"sql(
        DELETE FROM delegated_exchanges
        WHERE session_id = ?1 AND target_identity_id = ?2 AND request_message_id = ?3
          AND bridge_request_id IS NULL AND id <> ?4 AND status IN ('pending', 'sending', 'processing')
      )sql");
      st.bind(1, request.session_id).bind(2, request.target_identity_id).bind(3, request_message_id).bind(4, id);
      st.run();
    }
    const std::int64_t now = now_ms(conn);
    // On a known id only status, response message, error and update time change, and a missing
    // response or error clears the stored one. The creation time survives, although ?15 fills both
    // time columns on insert.
    auto st = conn.cached(R"sql(
      INSERT INTO delegated_exchanges (id, session_id, initiator_identity_id, target_identity_id, trigger_message_id,
        request_message_id, response_message_id, transport, bridge_host_id, bridge_conversation_id, bridge_request_id,
        context_policy, status, error, created_at_ms, updated_at_ms)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15)
      ON CONFLICT(id) DO UPDATE SET status = excluded.status, response_message_id = excluded.response_message_id,
        error = excluded.error, updated_at_ms = excluded.updated_at_ms
    )sql");
    st.bind(1, id).bind(2, request.session_id).bind(3, request.initiator_identity_id);
    st.bind(4, request.target_identity_id).bind(5, clean_optional(request.trigger_message_id));
    st.bind(6, request_message_id).bind(7, clean_optional(request.response_message_id));
    st.bind(8, validate_status(request.transport, "bridge")).bind(9, clean_optional(request.source_host_id));
    st.bind(10, clean_optional(request.source_conversation_id)).bind(11, bridge_request_id);
    st.bind(12, validate_status(request.context_policy, "recent-window"));
    st.bind(13, validate_status(request.status, "pending")).bind(14, clean_optional(request.error)).bind(15, now);
    st.run();
    // Read back instead of built from the request, because after a conflict the row still holds
    // its earlier values in the columns left alone.
    auto saved = select_or_throw(conn, id);
    if (!saved) throw detail::Sentence("Unable to save delegated exchange");
    return std::move(*saved);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::persistence::delegated_exchanges
