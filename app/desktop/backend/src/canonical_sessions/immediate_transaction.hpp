#pragma once
// An operation that takes the write lock at once and commits as a whole.
// Unlike `session::sqlite::Transaction` it does not nest: inside a caller's
// transaction its BEGIN fails, and that is the operation's error.

#include <exception>
#include <type_traits>

#include "canonical_sessions/guard.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::detail {

template <class F>
auto in_immediate_transaction(session::sqlite::Connection& conn, F&& body) -> Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    conn.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return Result<R>::failure(e.what());
  }
  auto result = guarded([&] {
    auto value = body();
    conn.exec("COMMIT");
    return value;
  });
  if (conn.in_transaction()) {
    try {
      conn.exec("ROLLBACK");
    } catch (const std::exception&) {
      // The first error is the one to report.
    }
  }
  return result;
}

}  // namespace tamsu::desktop::canonical_sessions::detail
