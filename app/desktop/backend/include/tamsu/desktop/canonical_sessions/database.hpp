#pragma once
// The canonical database file and the process's cache of idle connections.
//
// Every user of the store takes a `DatabaseConnection` from `open_db` (or
// `open_db_at_path`) and drops it when done. The drop parks the connection
// in a cache of at most four idle ones, keyed by the file's canonical path,
// device and inode, so the next handout skips opening and configuring it. A
// connection is parked only when it has a key, no transaction is open on it,
// the owner is not unwinding from an exception and the file at its path is
// still the one it opened; otherwise it is closed.
//
// Use:
//   auto conn = open_db();
//   if (!conn.ok()) return Failure{conn.error()};
//   conn->get().prepare("SELECT ...");

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/session/sqlite.hpp"

struct sqlite3;

namespace tamsu::desktop::canonical_sessions {

inline constexpr std::string_view kCanonicalDatabaseFileName = "canonical-sessions.sqlite3";
inline constexpr std::string_view kDatabaseChangedWhileOpening =
    "Canonical database changed while opening; retry the operation";
// Idle connections kept at most.
inline constexpr std::size_t kIdleConnectionLimit = 4;

// Which file a connection belongs to. The device is Linux's whole `dev_t`.
struct ConnectionCacheKey {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ConnectionCacheKey&) const = default;
};

class ConnectionCache;

// A connection owned by one user until it is dropped.
class DatabaseConnection {
 public:
  DatabaseConnection(std::optional<ConnectionCacheKey> key, session::sqlite::Connection conn,
                     std::shared_ptr<ConnectionCache> cache);
  DatabaseConnection(DatabaseConnection&& other) noexcept;
  DatabaseConnection& operator=(DatabaseConnection&&) = delete;
  DatabaseConnection(const DatabaseConnection&) = delete;
  ~DatabaseConnection() { drop(); }

  // Throws std::logic_error("connection is owned until drop") after `drop`.
  session::sqlite::Connection& get();
  session::sqlite::Connection* operator->() { return &get(); }
  session::sqlite::Connection& operator*() { return get(); }
  const std::optional<ConnectionCacheKey>& key() const { return key_; }

  // Parks the connection or closes it (see above); a second drop does nothing.
  void drop() noexcept;

 private:
  std::optional<ConnectionCacheKey> key_;
  std::optional<session::sqlite::Connection> conn_;
  std::shared_ptr<ConnectionCache> cache_;
  // Exceptions in flight at the handout: more at the drop means unwinding.
  int uncaught_at_handout_;
};

// The store's file in the storage root (`preferred_global_settings_dir`).
Result<DatabaseConnection> open_db();
// The database file at `path`, configured and with its schema current.
Result<DatabaseConnection> open_db_at_path(const std::filesystem::path& path);

// The key of `conn` opened on `path`: none when the file's metadata or
// SQLite's "has moved" query is unavailable; the "changed while opening"
// sentence when SQLite reports the file moved or deleted.
Result<std::optional<ConnectionCacheKey>> connection_cache_key(session::sqlite::Connection& conn,
                                                               const std::filesystem::path& path);

namespace connection_cache {
// The SQLite handles parked now, oldest first.
std::vector<sqlite3*> idle_handles();
// Closes every parked connection.
void close_idle();
// Empties the parked connections' page caches; each reads its pages again when next handed out.
void release_idle_memory();
}  // namespace connection_cache

namespace detail {
// Runs after a handout's schema step and before its key is taken (tests only).
void set_handout_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace tamsu::desktop::canonical_sessions
