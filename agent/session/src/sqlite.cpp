/*
 * Wraps the SQLite C API in owning objects that report failures by throwing Error. A Connection
 * opens the database and hands out Statements; callers bind parameters from index 1, step, then
 * read columns from index 0. A statement from prepare is finalized when it dies, while one from
 * cached goes back through give_back for the next user of the same SQL. A Transaction becomes a
 * savepoint when another is already open, and rolls back unless its commit succeeded. The change
 * marks at the end let a caller tell whether the database was altered since an earlier look.
 */
#include "tamsu/session/sqlite.hpp"

#include <sqlite3.h>

#include <thread>

#include "tamsu/session/change_mark.hpp"

namespace tamsu::session::sqlite {

// code_ is the primary code, so every extended form of SQLITE_BUSY counts. Of the SQLITE_LOCKED
// family only the shared-cache conflict counts as busy; a plain SQLITE_LOCKED does not.
bool Error::is_busy() const { return code_ == SQLITE_BUSY || extended_code_ == SQLITE_LOCKED_SHAREDCACHE; }

// Statement ------------------------------------------------------------------

Statement::Statement(Connection& conn, sqlite3_stmt* stmt, bool cached) : conn_(&conn), stmt_(stmt), cached_(cached) {}

// Ownership moves with stmt_: the null left behind makes the other object's destructor do nothing,
// so the statement is released once.
Statement::Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_), cached_(other.cached_) {
  other.stmt_ = nullptr;
}

// A cached statement reaches back through conn_, so the Connection object has to outlive it.
Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Reads the code from the connection, so it has to follow the failing call directly; another
// SQLite call in between could overwrite the code.
void Statement::fail() const { conn_->fail(sqlite3_errcode(conn_->handle())); }

void Statement::fail_column(int column, std::string_view expected) const {
  // Indexed by SQLite's type codes, which run from 1 (INTEGER) to 5 (NULL); slot 0 only fills the
  // gap. A NULL in a text column gives "Invalid column type NULL at index: 2, name: entry_id
  // (expected TEXT)".
  static constexpr const char* kTypeNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  int type = sqlite3_column_type(stmt_, column);
  const char* name = sqlite3_column_name(stmt_, column);
  std::string message = "Invalid column type ";
  message += (type >= 1 && type <= 5) ? kTypeNames[type] : "unknown";
  message += " at index: ";
  message += std::to_string(column);
  message += ", name: ";
  message += name ? name : "";
  message += " (expected ";
  message += expected;
  message += ")";
  throw Error(SQLITE_MISMATCH, SQLITE_MISMATCH, message);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  static constexpr char kEmpty[] = "";
  const char* data = value.data() ? value.data() : kEmpty;
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may bind temporaries
  // and views that die before step.
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
  return *this;
}

// An absent value is bound as SQL NULL, while a present but empty string is bound as empty text;
// queries tell the two apart.
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, std::optional<std::string_view> value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

// True means a row is ready to read, false that the statement has finished. The message and
// extended code are saved before the reset, so the thrown Error describes the step itself.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error stays readable from the connection.
  std::string message = sqlite3_errmsg(conn_->handle());
  int extended = sqlite3_extended_errcode(conn_->handle());
  sqlite3_reset(stmt_);
  // open turns extended result codes on, so rc may carry detail in its higher bits.
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff gives 5, plain SQLITE_BUSY, which is_busy looks
  // for.
  throw Error(rc & 0xff, extended, message);
}

// Steps to the end and discards rows, which is what inserts, updates and deletes need to take full
// effect.
void Statement::run() {
  while (step()) {
  }
}

// sqlite3_reset alone keeps the old parameter values; clearing them turns parameters that are not
// bound again into NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const {
  // Without this check SQLite would convert silently, for instance the text "abc" to 0. NULL is
  // refused too; optional_integer is the way to read a nullable column.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) fail_column(column, "INTEGER");
  return sqlite3_column_int64(stmt_, column);
}

// The view points into SQLite's own buffer and is good only until the statement is stepped, reset
// or finalized. Use text for a copy that lasts.
std::string_view Statement::text_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) fail_column(column, "TEXT");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after sqlite3_column_text, so the size is that of the UTF-8 form just fetched.
  int size = sqlite3_column_bytes(stmt_, column);
  return {data ? data : "", static_cast<std::size_t>(size)};
}

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

// Connection -----------------------------------------------------------------

Connection Connection::open(const std::string& filename, int flags, const std::string& vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed, so
    // the details are copied out first. db is null only when SQLite could not allocate it, and
    // closing null is harmless.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int extended = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw Error(rc & 0xff, extended, message);
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  conn.opened_as_ = filename;
  conn.vfs_ = vfs;
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      opened_as_(std::move(other.opened_as_)),
      vfs_(std::move(other.vfs_)),
      idle_(std::move(other.idle_)),
      cached_sql_(std::move(other.cached_sql_)),
      state_(std::move(other.state_)),
      clock_(std::move(other.clock_)) {
  // A null db_ marks the connection as closed: close returns at once, and statements handed out
  // earlier by the old object are finalized by its give_back.
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Releases the handle and idle statements this object already owns before they are
    // overwritten.
    close();
    db_ = other.db_;
    opened_as_ = std::move(other.opened_as_);
    vfs_ = std::move(other.vfs_);
    idle_ = std::move(other.idle_);
    cached_sql_ = std::move(other.cached_sql_);
    state_ = std::move(other.state_);
    clock_ = std::move(other.clock_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (!db_) return;
  // The attached state is dropped while the database handle is still open. The idle statements
  // follow, since an unfinalized one would keep the handle alive past sqlite3_close_v2.
  state_.reset();
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
  cached_sql_.clear();
  // close_v2 defers the close while statements that were handed out still live.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::fail(int code) const { throw Error(code & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

void Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text belongs to SQLite and is freed on the next line, so it is copied first.
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc & 0xff, sqlite3_extended_errcode(db_), message);
  }
}

// Compiles only the first statement in sql; text after it is ignored. The length is passed along,
// so the view needs no terminating null.
Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Statement(*this, stmt, false);
}

Statement Connection::cached(std::string_view sql) {
  std::string key(sql);
  if (auto it = idle_.find(key); it != idle_.end()) {
    sqlite3_stmt* stmt = it->second;
    // Taken out of idle_ while in use, so two live Statements never share one sqlite3_stmt. The
    // cached_sql_ entry stays, because give_back needs it to find the SQL again.
    idle_.erase(it);
    return Statement(*this, stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  if (cached_sql_.count(stmt) == 0) cached_sql_.emplace(stmt, std::move(key));
  return Statement(*this, stmt, true);
}

void Connection::give_back(sqlite3_stmt* stmt) noexcept {
  // Resetting ends any pending read, so an idle statement holds no lock, and the next user starts
  // without old bindings.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto it = cached_sql_.find(stmt);
  // After close or a move db_ is null and the SQL is no longer known here, so the statement cannot
  // be kept.
  if (!db_ || it == cached_sql_.end()) {
    sqlite3_finalize(stmt);
    return;
  }
  // A second copy of the same SQL prepared while the first was in use is dropped.
  if (!idle_.emplace(it->second, stmt).second) {
    // The entry goes before the pointer is finalized, because SQLite may hand out the same address
    // for a later statement with different SQL.
    cached_sql_.erase(it);
    sqlite3_finalize(stmt);
  }
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) fail(rc);
}

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
}

// SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK, so 0 means a transaction is
// open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Transaction ----------------------------------------------------------------

Transaction::Transaction(Connection& conn) : conn_(conn), outermost_(!conn.in_transaction()) {
  // IMMEDIATE takes the write lock at the start, so what is read inside stays current until the
  // write. Nested savepoints can share one name because RELEASE and ROLLBACK TO act on the
  // innermost match.
  conn_.exec(outermost_ ? "BEGIN IMMEDIATE;" : "SAVEPOINT tamsu_write;");
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    if (outermost_) {
      // Some errors make SQLite roll back by itself; a second ROLLBACK would then fail with no
      // transaction open.
      if (conn_.in_transaction()) conn_.exec("ROLLBACK;");
    } else {
      // ROLLBACK TO undoes the changes but leaves the savepoint in place; RELEASE removes it, and
      // the outer transaction carries on.
      conn_.exec("ROLLBACK TO tamsu_write; RELEASE tamsu_write;");
    }
  } catch (const Error&) {
    // The first error is the one the caller sees.
  }
}

void Transaction::commit() {
  conn_.exec(outermost_ ? "COMMIT;" : "RELEASE tamsu_write;");
  // Set only once the statement succeeded. If COMMIT throws, done_ stays false and the destructor
  // rolls back.
  done_ = true;
}

namespace detail {
// Doubles the wait with each attempt: 20 ms for attempt 0, then 40, 80 and 160.
void pause_before_retry(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(20 << attempt)); }
}  // namespace detail

// data_version changes when another connection commits but not for this connection's own writes,
// so the mark adds own_changes to cover those. The handle is included because neither number can
// be compared across connections. An error gives nullopt, meaning no mark could be taken.
std::optional<ChangeMark> change_mark(Connection& conn) noexcept {
  try {
    auto st = conn.cached("PRAGMA data_version");
    if (!st.step()) return std::nullopt;
    return ChangeMark{conn.handle(), st.integer(0), own_changes(conn)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t own_changes(const Connection& conn) noexcept {
  return static_cast<std::int64_t>(sqlite3_total_changes64(conn.handle()));
}

}  // namespace tamsu::session::sqlite
