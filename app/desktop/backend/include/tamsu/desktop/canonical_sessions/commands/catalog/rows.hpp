#pragma once
// One row of a canonical table into its record, by column position in table
// order. Text and integer columns are strict (a NULL, or another storage
// class, fails the row with SQLite's column-type error); optional ones map
// NULL to absent; JSON columns never fail a row: what does not parse is absent.

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::rows {

using session::sqlite::Statement;

// The SELECT lists the readers expect, for the tables read whole.
extern const std::string_view kIdentityColumns;           // 14
extern const std::string_view kSessionColumns;            // 13
extern const std::string_view kMessageColumns;            // 16
extern const std::string_view kDelegatedExchangeColumns;  // 16
extern const std::string_view kPresenceColumns;           // 6
extern const std::string_view kContextSnapshotColumns;    // 16
// The participant columns with the read cursor's sequence number as ninth
// (the table is aliased `p`).
extern const std::string_view kParticipantColumns;  // 10

CanonicalIdentity canonical_identity_from_row(const Statement& row);
CanonicalSession canonical_session_from_row(const Statement& row);
CanonicalSessionMessage canonical_message_from_row(const Statement& row);
CanonicalDelegatedExchange canonical_delegated_exchange_from_row(const Statement& row);
CanonicalSessionParticipant canonical_participant_from_row(const Statement& row);
CanonicalPresence canonical_presence_from_row(const Statement& row);
CanonicalContextSnapshot canonical_context_snapshot_from_row(const Statement& row);
// Session id, counted messages, the latest counted message's columns joined
// from the left (positions 2 to 16), the context-snapshot count.
CanonicalSessionSummary canonical_session_summary_from_row(const Statement& row);

// A JSON column: absent for NULL, another storage class or text that is not JSON.
OptionalTree json_column(const Statement& row, int column);

// Every row of a statement without parameters, in its order, or the first
// error (preparing, stepping or a refused row); never a partial list.
template <class Reader>
auto query_all(session::sqlite::Connection& conn, std::string_view sql, Reader&& reader)
    -> Result<std::vector<decltype(reader(std::declval<const Statement&>()))>> {
  using Record = decltype(reader(std::declval<const Statement&>()));
  try {
    auto st = conn.prepare(sql);
    std::vector<Record> out;
    while (st.step()) out.push_back(reader(st));
    return out;
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::rows
