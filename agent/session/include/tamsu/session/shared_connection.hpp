#pragma once
// The session runtime's database connection as every part of a runtime shares
// it: one connection behind a one-permit asynchronous lock. A holder takes the
// permit for one group of store calls, runs them on a blocking thread and
// gives the permit back; it never holds it while it waits for anything else.
// Waiting for the permit suspends the coroutine, not a thread. A connection
// made `deferred` is opened by the first holder, under the permit, so a run
// that never reaches the store through it never pays for its opening.
//
// Use:
//   auto guard = co_await shared->lock();
//   auto job = [&conn = guard.conn()] { return get_task(conn, session, id); };
//   auto task = co_await run_blocking(std::move(job));
//   // the permit goes back when `guard` is dropped

#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::session {

class SharedConnection : public std::enable_shared_from_this<SharedConnection> {
  struct Private {};

 public:
  // Holds the permit; gives it back when dropped.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

    sqlite::Connection& conn() const { return *owner_->conn_; }

   private:
    friend class SharedConnection;
    explicit Guard(std::shared_ptr<SharedConnection> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<SharedConnection> owner_;
  };

  // How a deferred connection is opened; its failure reaches the `lock()`
  // that asked for it, and the next `lock()` tries again.
  using Opener = std::function<asio::awaitable<sqlite::Connection>()>;

  static std::shared_ptr<SharedConnection> make(sqlite::Connection conn);
  static std::shared_ptr<SharedConnection> deferred(Opener open);
  SharedConnection(Private, std::optional<sqlite::Connection> conn, Opener open);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Waits for the permit; waiters are served in the order they came.
  asio::awaitable<Guard> lock();

 private:
  void unlock() noexcept;

  struct Permit;
  std::unique_ptr<Permit> permit_;
  std::optional<sqlite::Connection> conn_;
  Opener open_;
};

// The shared handle every holder of the session connection keeps.
using SessionConnection = std::shared_ptr<SharedConnection>;

}  // namespace tamsu::session
