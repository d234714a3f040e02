#pragma once
// The shape most command bodies share: one connection from the cache for
// every step, its opening error as the answer, and the whole state read on
// the same connection after a write.

#include <utility>

#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"

namespace tamsu::desktop::canonical_sessions::commands::detail {

template <class Body>
auto on_connection(Body&& body) -> decltype(body(std::declval<session::sqlite::Connection&>())) {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return body(conn->get());
}

// Runs `write` (a `Result`) and answers the state read after it; the write
// stays when the read fails.
template <class Write>
Result<CanonicalSessionState> written_then_state(Write&& write) {
  return on_connection([&](session::sqlite::Connection& conn) -> Result<CanonicalSessionState> {
    auto written = write(conn);
    if (!written.ok()) return Failure{written.error()};
    return catalog::full_state::load_state_from_db(conn);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::detail
