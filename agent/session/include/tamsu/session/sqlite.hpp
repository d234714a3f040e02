#pragma once
// A small RAII layer over the SQLite C interface.
//
// Every value reaches SQL through a bound parameter; SQL text is only ever a
// literal of ours. Errors throw `sqlite::Error` carrying SQLite's own message
// ("UNIQUE constraint failed: entries.session_id, entries.seq", "database is
// locked", ...). A connection is used by one thread at a time.
//
// Use:
//   auto st = conn.prepare("SELECT name FROM sessions WHERE session_id = ?1");
//   st.bind(1, id);
//   if (st.step()) name = st.optional_text(0);
//
//   with_write_transaction(conn, [&] { ...statements... });   // BEGIN IMMEDIATE, retried on busy

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "tamsu/core/clock.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tamsu::session::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, int extended_code, const std::string& message)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }  // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code() const { return extended_code_; }
  // SQLITE_BUSY, or SQLITE_LOCKED from a shared-cache table lock: another
  // connection holds the lock.
  bool is_busy() const;

 private:
  int code_;
  int extended_code_;
};

class Connection;

// A prepared statement. Owned statements are finalized on destruction; those
// handed out by `Connection::cached` go back to the connection's cache, reset.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameter indexes are 1-based, as in "?1".
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, std::optional<std::string_view> value);

  // Advances to the next row: true when a row is available, false when done.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  // Back to the start; bindings are cleared.
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  // Strict readers: the column must hold that SQLite type (NULL only for the optional forms).
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::string_view text_view(int column) const;  // valid until the next step/reset
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  friend class Connection;
  Statement(Connection& conn, sqlite3_stmt* stmt, bool cached);
  [[noreturn]] void fail() const;
  [[noreturn]] void fail_column(int column, std::string_view expected) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

// Per-connection state a module may hang on a connection (dropped with it).
struct ConnectionState {
  virtual ~ConnectionState() = default;
};

class Connection {
 public:
  // Opens `filename` with the given SQLITE_OPEN_* flags, through the VFS
  // registered as `vfs` (empty: SQLite's default).
  static Connection open(const std::string& filename, int flags, const std::string& vfs = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs one or more statements without parameters.
  void exec(const char* sql);
  // Prepares a new statement, finalized when dropped.
  Statement prepare(std::string_view sql);
  // A statement from the connection's cache (prepared once per SQL text).
  Statement cached(std::string_view sql);

  void set_busy_timeout(std::chrono::milliseconds timeout);
  // The main database's file name; empty for an in-memory database.
  std::string filename() const;
  // The name given to `open` (a file name or an SQLite URI).
  const std::string& opened_as() const { return opened_as_; }
  // The VFS given to `open` (empty: the default).
  const std::string& vfs() const { return vfs_; }
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  ConnectionState* state() const { return state_.get(); }

  // The clock the store's writes stamp their rows with: the system's unless
  // one is set (a test's fake); `open_like` passes it to the second connection.
  const core::Clock& clock() const { return clock_ ? *clock_ : core::system_clock(); }
  const std::shared_ptr<const core::Clock>& shared_clock() const { return clock_; }
  void set_clock(std::shared_ptr<const core::Clock> clock) { clock_ = std::move(clock); }
  void set_state(std::unique_ptr<ConnectionState> state) { state_ = std::move(state); }

  [[noreturn]] void fail(int code) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void close() noexcept;
  void give_back(sqlite3_stmt* stmt) noexcept;

  sqlite3* db_ = nullptr;
  std::string opened_as_;
  std::string vfs_;
  // Idle cached statements by SQL text; one in use is absent until returned.
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
  std::unordered_map<sqlite3_stmt*, std::string> cached_sql_;
  std::unique_ptr<ConnectionState> state_;
  std::shared_ptr<const core::Clock> clock_;
};

// A transaction scope. Outermost: "BEGIN IMMEDIATE" (the write lock is taken
// at once); inside an open transaction: a savepoint. Rolled back when dropped
// without `commit`.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  ~Transaction();
  void commit();
  bool outermost() const { return outermost_; }

 private:
  Connection& conn_;
  bool outermost_;
  bool done_ = false;
};

// How often an outermost write transaction is tried when SQLite reports the
// database busy (each try already waits for the connection's busy timeout).
inline constexpr int kWriteAttempts = 4;

namespace detail {
void pause_before_retry(int attempt);
}

// Runs `body` inside a `Transaction` and commits. When this is the outermost
// transaction and SQLite reports busy (at BEGIN, in the body or at COMMIT),
// everything is rolled back and tried again, up to kWriteAttempts in all.
// Inside a caller's transaction there is no retry: the caller owns it.
template <class F>
auto with_write_transaction(Connection& conn, F&& body) -> decltype(body()) {
  const bool nested = conn.in_transaction();
  for (int attempt = 1;; ++attempt) {
    try {
      Transaction tx(conn);
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        tx.commit();
        return;
      } else {
        auto result = body();
        tx.commit();
        return result;
      }
    } catch (const Error& e) {
      if (nested || !e.is_busy() || attempt >= kWriteAttempts) throw;
    }
    detail::pause_before_retry(attempt);
  }
}

}  // namespace tamsu::session::sqlite
