#pragma once
// The controller's visits of its session connection: the permit for one
// group of store calls, the calls on the blocking pool, the permit given back
// before the caller goes on. The loop thread never waits for SQLite.

#include <type_traits>
#include <utility>

#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/session_db.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/file_queue.hpp"

namespace tamsu::cli::client {

template <class F>
auto TuiController::with_store(F job) -> asio::awaitable<std::invoke_result_t<F&, session::sqlite::Connection&>> {
  using R = std::invoke_result_t<F&, session::sqlite::Connection&>;
  auto hold = co_await tools::AsyncGate::acquire_exclusive(store_permit_);
  auto visit = [&conn = setup.conn, job = std::move(job)]() mutable -> R { return job(conn); };
  if constexpr (std::is_void_v<R>) {
    co_await tools::run_blocking_as_thrown(std::move(visit));
  } else {
    auto result = co_await tools::run_blocking_as_thrown(std::move(visit));
    co_return result;
  }
}

template <class F>
asio::awaitable<void> TuiController::with_session_row(F job) {
  // The flag lives here while the visit runs.
  bool created = session_row_created;
  auto visit = [&created, id = setup.session_id, dir = cwd(), thinking = setup.thinking_level,
                job = std::move(job)](session::sqlite::Connection& conn) mutable {
    ensure_session_row_created(conn, id, dir, thinking, created);
    job(conn);
  };
  std::exception_ptr failed;
  try {
    co_await with_store(std::move(visit));
  } catch (...) {
    failed = std::current_exception();
  }
  session_row_created = created;
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tamsu::cli::client
