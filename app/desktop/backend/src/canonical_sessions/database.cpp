#include "tamsu/desktop/canonical_sessions/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/change_mark.hpp"

namespace tamsu::desktop::canonical_sessions {

using session::sqlite::ChangeMark;
using session::sqlite::Connection;

namespace fs = std::filesystem;

struct CachedConnection {
  ConnectionCacheKey key;
  Connection conn;
  // Where the database stood when its schema was last found current; none
  // once its holder wrote since.
  std::optional<ChangeMark> checked{};
};

// The idle connections, oldest at the front. The mutex covers list work
// only: opening, configuring and closing happen outside it.
class ConnectionCache {
 public:
  std::mutex mutex;
  std::deque<CachedConnection> idle;
  // The marks of the connections handed out, by handle, until their drop.
  std::unordered_map<sqlite3*, ChangeMark> handed_out;
};

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
constexpr std::chrono::milliseconds kBusyTimeout{5000};

const std::shared_ptr<ConnectionCache>& process_cache() {
  static const std::shared_ptr<ConnectionCache> cache = std::make_shared<ConnectionCache>();
  return cache;
}

std::mutex hook_mutex;
std::function<void()> handout_hook;

std::optional<ConnectionCacheKey> key_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ConnectionCacheKey{path.string(), static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino)};
}

// The store holds every chat: its file is made the user's alone before SQLite
// opens it, whatever the umask, and SQLite gives the journals beside it the
// same mode. A file of this user's that an earlier version left open to
// others is closed, with its journals.
void keep_store_private(const fs::path& path) {
  // A failure here is SQLite's to report when it opens the file.
  (void)core::fs::open_private_file(path, O_RDONLY);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path.string() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
      (void)::chmod(file.c_str(), st.st_mode & 0700);
  }
}

// The path with symbolic links, "." and ".." resolved; for a file not there
// yet, its resolved folder joined with its name.
Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return resolved;
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  fs::path folder = fs::canonical(parent, ec);
  if (ec) return Failure{ec.message()};
  return path.has_filename() ? folder / path.filename() : folder;
}

// Takes the newest idle connection of `key` out of the cache, after closing
// those whose file at the same path was replaced.
std::optional<CachedConnection> take_idle(ConnectionCache& cache, const std::string& path,
                                          const std::optional<ConnectionCacheKey>& key) {
  std::vector<CachedConnection> stale;
  std::optional<CachedConnection> found;
  {
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.idle.begin(); it != cache.idle.end();) {
      if (it->key.path == path && (!key || it->key != *key)) {
        stale.push_back(std::move(*it));
        it = cache.idle.erase(it);
      } else {
        ++it;
      }
    }
    if (key) {
      for (auto it = cache.idle.rbegin(); it != cache.idle.rend(); ++it) {
        if (it->key == *key) {
          found.emplace(std::move(*it));
          cache.idle.erase(std::next(it).base());
          break;
        }
      }
    }
  }
  return found;  // `stale` closes here, outside the lock
}

Result<void> configure(Connection& conn, bool fresh) {
  try {
    conn.set_busy_timeout(kBusyTimeout);
    conn.cached("PRAGMA query_only = OFF").run();
    if (fresh) conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  return {};
}

}  // namespace

DatabaseConnection::DatabaseConnection(std::optional<ConnectionCacheKey> key, Connection conn,
                                       std::shared_ptr<ConnectionCache> cache)
    : key_(std::move(key)),
      conn_(std::move(conn)),
      cache_(std::move(cache)),
      uncaught_at_handout_(std::uncaught_exceptions()) {}

DatabaseConnection::DatabaseConnection(DatabaseConnection&& other) noexcept
    : key_(std::move(other.key_)),
      conn_(std::move(other.conn_)),
      cache_(std::move(other.cache_)),
      uncaught_at_handout_(other.uncaught_at_handout_) {
  other.conn_.reset();
}

Connection& DatabaseConnection::get() {
  if (!conn_) throw std::logic_error("connection is owned until drop");
  return *conn_;
}

void DatabaseConnection::drop() noexcept {
  if (!conn_) return;
  Connection conn = std::move(*conn_);
  conn_.reset();
  std::optional<ChangeMark> schema;
  if (cache_) {
    std::lock_guard lock(cache_->mutex);
    if (auto found = cache_->handed_out.find(conn.handle()); found != cache_->handed_out.end()) {
      schema = found->second;
      cache_->handed_out.erase(found);
    }
  }
  if (!key_ || !cache_ || conn.in_transaction() || std::uncaught_exceptions() > uncaught_at_handout_) return;
  // A write by its holder may have touched the schema: checked again then.
  if (schema && session::sqlite::own_changes(conn) != schema->own_changes) schema.reset();
  try {
    auto checked = connection_cache_key(conn, key_->path);
    if (!checked.ok() || !*checked || **checked != *key_) return;
    std::optional<CachedConnection> evicted;
    {
      std::lock_guard lock(cache_->mutex);
      if (cache_->idle.size() >= kIdleConnectionLimit) {
        evicted.emplace(std::move(cache_->idle.front()));
        cache_->idle.pop_front();
      }
      cache_->idle.push_back(CachedConnection{std::move(*key_), std::move(conn), schema});
    }
  } catch (...) {
    // Parking is an optimisation: on any failure the connection just closes.
  }
}

Result<std::optional<ConnectionCacheKey>> connection_cache_key(Connection& conn, const fs::path& path) {
  std::optional<ConnectionCacheKey> candidate = key_of(path);
  int moved = 0;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return std::optional<ConnectionCacheKey>{};
  }
  if (moved != 0) return Failure{std::string(kDatabaseChangedWhileOpening)};
  return candidate;
}

Result<DatabaseConnection> open_db() {
  return open_db_at_path(core::config::preferred_global_settings_dir() / kCanonicalDatabaseFileName);
}

Result<DatabaseConnection> open_db_at_path(const fs::path& path) {
  const std::shared_ptr<ConnectionCache>& cache = process_cache();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Failure{ec.message()};
  }
  auto resolved = canonical_path(path);
  if (!resolved.ok()) return Failure{resolved.error()};
  const fs::path& canonical = *resolved;
  const std::optional<ConnectionCacheKey> lookup = key_of(canonical);

  std::optional<CachedConnection> reused = take_idle(*cache, canonical.string(), lookup);
  const bool fresh = !reused;
  std::optional<Connection> conn;
  std::optional<ChangeMark> checked;
  if (reused) {
    conn.emplace(std::move(reused->conn));
    checked = reused->checked;
  }
  if (fresh) {
    keep_store_private(canonical);
    try {
      conn.emplace(Connection::open(canonical.string(), kOpenFlags));
    } catch (const std::exception& e) {
      return Failure{e.what()};
    }
  }
  // Any failure from here on closes the connection with `conn`.
  if (auto configured = configure(*conn, fresh); !configured.ok()) return Failure{configured.error()};
  // The schema found current at the last handout is checked again only
  // when the database changed since.
  std::optional<ChangeMark> now = checked ? session::sqlite::change_mark(*conn) : std::nullopt;
  if (!now || *now != *checked) {
    if (auto schema = initialize_schema(*conn); !schema.ok()) return Failure{schema.error()};
    now = session::sqlite::change_mark(*conn);
  } else {
    try {
      conn->cached("PRAGMA foreign_keys = ON").run();
    } catch (const std::exception& e) {
      return Failure{e.what()};
    }
  }
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = handout_hook;
    }
    if (hook) hook();
  }
  auto key = connection_cache_key(*conn, canonical);
  if (!key.ok()) return Failure{std::string(kDatabaseChangedWhileOpening)};
  if (now) {
    std::lock_guard lock(cache->mutex);
    cache->handed_out.insert_or_assign(conn->handle(), *now);
  }
  return DatabaseConnection(std::move(*key), std::move(*conn), cache);
}

namespace connection_cache {

std::vector<sqlite3*> idle_handles() {
  std::vector<sqlite3*> out;
  auto& cache = *process_cache();
  std::lock_guard lock(cache.mutex);
  for (const auto& entry : cache.idle) out.push_back(entry.conn.handle());
  return out;
}

void close_idle() {
  std::deque<CachedConnection> closing;
  auto& cache = *process_cache();
  {
    std::lock_guard lock(cache.mutex);
    closing.swap(cache.idle);
  }
}

void release_idle_memory() {
  // Under the lock: a parked connection is no one's, and freeing its unused pages takes microseconds.
  auto& cache = *process_cache();
  std::lock_guard lock(cache.mutex);
  for (auto& entry : cache.idle) sqlite3_db_release_memory(entry.conn.handle());
}

}  // namespace connection_cache

namespace detail {

void set_handout_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  handout_hook = std::move(hook);
}

}  // namespace detail

}  // namespace tamsu::desktop::canonical_sessions
