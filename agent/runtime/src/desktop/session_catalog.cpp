/*
 * Turns rows of the session store into what the desktop lists: session summaries with title, model
 * and activity label, and project groups ordered by activity. A listing borrows an idle
 * connection, reads each session's entry facts through a process-wide cache, makes the summaries
 * and passes the rows on to a caller that asked for them. Making a summary can write, because a
 * missing or weak title is derived from the messages and stored, so a row read earlier may then be
 * outdated. Global settings and auth are cached until a watched source or the environment changes.
 */
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tamsu/core/env_version.hpp"
#include "tamsu/core/fs/change_watch.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/sources.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/paths.hpp"
#include "tamsu/runtime/desktop/transcript.hpp"
#include "tamsu/runtime/task_operator/inspection.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/project_sessions.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::runtime::desktop {

namespace fs = std::filesystem;
namespace text = core::text;
using core::settings::Settings;
using session::SessionRow;
using session::SessionTitleSource;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::module_logger("tamsu_runtime::desktop");
  return log;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives none when the time cannot be broken down, for instance because its year does not fit the
// field.
std::optional<std::tm> local_tm(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  if (::localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> non_blank_trimmed(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The folder's own name when it is valid UTF-8.
std::optional<std::string> folder_name(const fs::path& root) {
  auto name = path_file_name(root.native());
  if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

std::vector<DesktopChatProjectSource> project_sources(const Settings& settings) {
  std::vector<DesktopChatProjectSource> out;
  for (const auto& source : settings.project_shared_sources) out.push_back({source.label, source.path, source.detail});
  return out;
}

// The title repair's store writes: a failure (a busy or read-only store) is
// logged and the derived title is shown all the same.
void store_auto_name(session::sqlite::Connection& conn, const SessionRow& row, std::string_view title,
                     session::OptionalText entry_id) {
  try {
    session::set_auto_session_name(conn, row.session_id, title, entry_id);
  } catch (const std::exception& e) {
    logger()->warn("Could not store the title of session {}: {}", row.session_id, e.what());
  }
}

// Titles a fork by what the user wrote after the split. If the parent message has seq 12, rows up
// to 12 are skipped and 13 is the first candidate. When that message is not among the rows, the
// fork's creation time decides instead, and a row whose time does not parse is kept.
// `row.parent_session_message_id` must be set, as it is read without a check.
std::optional<std::string> fork_title(session::sqlite::Connection& conn, const SessionRow& row) {
  const auto rows = session::get_entries(conn, row.session_id);
  std::optional<std::int64_t> fork_seq;
  for (const auto& r : rows) {
    if (r.entry_id == *row.parent_session_message_id) {
      fork_seq = r.seq;
      break;
    }
  }
  const auto created = parse_activity_time(row.created_at);
  for (const auto& r : rows) {
    if (r.type != "message") continue;
    if (fork_seq) {
      if (r.seq <= *fork_seq) continue;
    } else if (created) {
      auto at = parse_activity_time(r.timestamp);
      if (at && *at < *created) continue;
    }
    const session::SessionEntry* entry = nullptr;
    std::optional<session::SessionEntry> parsed;
    try {
      parsed = session::parse_entry(r);
      entry = &*parsed;
    } catch (const core::json::ReadError&) {
      // An entry that does not parse is passed over, so a later message can still give the title.
      continue;
    }
    const auto* m = entry->as<session::SessionEntry::Message>();
    const auto* user = m ? std::get_if<core::types::UserMessage>(&m->message.value) : nullptr;
    if (user == nullptr) continue;
    // Text blocks are joined by newlines and other blocks leave no gap: "a", an image and "b" give
    // two lines, "a" and "b".
    std::string joined;
    bool first = true;
    for (const auto& block : user->content) {
      if (const auto* t = std::get_if<core::types::ContentBlock::Text>(&block.value)) {
        if (!first) joined.push_back('\n');
        joined += t->text;
        first = false;
      }
    }
    if (auto title = session::derive_session_title(joined)) {
      store_auto_name(conn, row, *title, r.entry_id);
      return title;
    }
  }
  // This name is not stored, so a later listing looks again once the fork has a user message that
  // yields a title.
  return "New fork";
}

struct Activity {
  std::string text;
  std::int64_t ms = 0;
};

// What a summary reads of a session's entries: its activity time, the model
// of its context (none when a row on the path does not read) and, for a
// child session, its background status. Entries never change once written
// and a session's rows only grow or vanish with the session, so these
// follow from the session's creation time, leaf and last row; they are kept
// per database and session under those and read again only when one of
// them differs.
struct EntryFacts {
  Activity activity;
  std::optional<session::ModelInfo> model;
  std::optional<std::string> background_status;
};

// The last row is pinned by rowid, seq, id and timestamp together, so a session deleted and made
// again under the same id is not easily taken for the old one.
struct EntryFactsKey {
  std::string created_at;
  std::optional<std::string> leaf_id;
  std::optional<std::string> parent_session_id;
  std::optional<std::int64_t> last_rowid;  // none without entries
  std::int64_t last_seq = 0;
  std::string last_entry_id;
  std::string last_timestamp;
  bool operator==(const EntryFactsKey&) const = default;
};

class EntryFactsCache {
 public:
  // Hands out a copy, which stays valid when another thread replaces the entry or empties the
  // cache.
  std::optional<EntryFacts> find(const std::string& name, const EntryFactsKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.first == key)) return std::nullopt;
    return it->second.second;
  }
  // One entry is kept per name, and a new key replaces the old one, so outdated facts of a session
  // do not pile up. A full cache is emptied as a whole and fills again with the next listings.
  void store(std::string name, EntryFactsKey key, EntryFacts facts) {
    std::lock_guard lock(mutex_);
    // A bound on what sessions deleted long ago leave behind.
    if (entries_.size() >= kMaxEntries && !entries_.contains(name)) entries_.clear();
    entries_.insert_or_assign(std::move(name), std::make_pair(std::move(key), std::move(facts)));
  }

 private:
  static constexpr std::size_t kMaxEntries = 20'000;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::pair<EntryFactsKey, EntryFacts>> entries_;
};

EntryFactsCache& entry_facts_cache() {
  static EntryFactsCache cache;
  return cache;
}

// Without entries the last-row fields keep their defaults, and the unset rowid tells this case
// apart from a real row.
EntryFactsKey entry_facts_key(session::sqlite::Connection& conn, const SessionRow& row) {
  EntryFactsKey key;
  key.created_at = row.created_at;
  key.leaf_id = row.leaf_id;
  key.parent_session_id = row.parent_session_id;
  auto st = conn.cached(
      "SELECT rowid, seq, entry_id, timestamp FROM entries WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1");
  st.bind(1, row.session_id);
  if (st.step()) {
    key.last_rowid = st.integer(0);
    key.last_seq = st.integer(1);
    key.last_entry_id = st.text(2);
    key.last_timestamp = st.text(3);
  }
  return key;
}

// The facts as the store gives them now; `complete` false when a read failed
// for a reason other than an entry that does not read (which may pass).
EntryFacts read_entry_facts(session::sqlite::Connection& conn, const SessionRow& row, bool& complete) {
  EntryFacts f;
  complete = true;
  std::optional<std::string> stamp;
  try {
    stamp = session::get_last_message_timestamp(conn, row.session_id);
  } catch (const std::exception&) {
    complete = false;
  }
  // Reached when the session has no message or its time could not be read. The last entry of
  // whatever type stands in, and after that the session's creation time.
  if (!stamp) {
    try {
      stamp = session::get_last_entry_timestamp(conn, row.session_id);
    } catch (const std::exception&) {
      complete = false;
    }
  }
  f.activity.text = stamp ? *stamp : row.created_at;
  f.activity.ms = activity_time_ms(f.activity.text);
  try {
    f.model = session::build_context(conn, row.session_id).model;
  } catch (const core::json::ReadError&) {
  } catch (const std::exception&) {
    complete = false;
  }
  if (row.parent_session_id) {
    try {
      f.background_status = task_operator::inspect_persisted_background_session(conn, row.session_id).status;
    } catch (const core::json::ReadError&) {
    } catch (const std::exception&) {
      complete = false;
    }
  }
  return f;
}

// Runs the reads of its scope in one snapshot, unless a transaction is open.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(session::sqlite::Connection& conn) : conn_(conn), owns_(!conn.in_transaction()) {
    if (!owns_) return;
    try {
      // In SQLite a plain BEGIN takes no lock yet; the snapshot starts with the first read after
      // it.
      conn_.exec("BEGIN;");
    } catch (const std::exception&) {
      owns_ = false;  // the reads then run one by one, as without a snapshot
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // Also true when an outer scope opened the transaction, since its snapshot covers the reads just
  // as well.
  bool held() const { return conn_.in_transaction(); }
  // Ends only a transaction this object began. If the commit fails, a rollback is tried so that
  // the connection does not stay inside the transaction, and errors are swallowed because a
  // destructor must not throw.
  ~ReadSnapshot() {
    if (!owns_ || !conn_.in_transaction()) return;
    try {
      conn_.exec("COMMIT;");
    } catch (const std::exception&) {
      try {
        conn_.exec("ROLLBACK;");
      } catch (const std::exception&) {
      }
    }
  }

 private:
  session::sqlite::Connection& conn_;
  bool owns_;
};

// Tries the cache first, so a hit costs one lookup of the last row. On a miss the key and the
// facts are read together and stored only if the reads went through, the snapshot held and the
// stored session still matches `row`. Facts that fail one of these tests are returned all the
// same, just not cached.
EntryFacts entry_facts(session::sqlite::Connection& conn, const SessionRow& row) {
  const std::string db = conn.filename();
  std::string name;
  if (!db.empty()) {
    // A path cannot contain a NUL, so different pairs of path and id do not run together into one
    // name.
    name = db + '\0' + row.session_id;
    try {
      if (auto known = entry_facts_cache().find(name, entry_facts_key(conn, row))) return *std::move(known);
    } catch (const std::exception&) {
    }
  }
  bool complete = false;
  // The key and the facts stored under it come from one snapshot.
  ReadSnapshot snapshot(conn);
  std::optional<EntryFactsKey> key;
  if (!name.empty()) {
    try {
      // The session is read again inside the snapshot because `row` may come from an earlier state
      // of the store.
      if (auto current = session::get_session(conn, row.session_id)) key = entry_facts_key(conn, *current);
    } catch (const std::exception&) {
    }
  }
  EntryFacts facts = read_entry_facts(conn, row, complete);
  if (key && complete && snapshot.held() && key->created_at == row.created_at && key->leaf_id == row.leaf_id &&
      key->parent_session_id == row.parent_session_id) {
    entry_facts_cache().store(std::move(name), std::move(*key), facts);
  }
  return facts;
}

DesktopChatSessionSummary summary_with(session::sqlite::Connection& conn, const SessionRow& row,
                                       const EntryFacts& facts);

// The rows a listing hands its caller, as the store holds them once the
// summaries are made.
class ListedRows {
 public:
  ListedRows(session::sqlite::Connection& conn, std::vector<SessionRow>* out) : conn_(conn), out_(out) {}

  // `summary_with(row)`, noting whether it wrote the row.
  DesktopChatSessionSummary summary(const SessionRow& row, const EntryFacts& facts) {
    if (!out_) return summary_with(conn_, row, facts);
    // The connection's change counter shows whether the title repair wrote something, without the
    // repair having to report it.
    const std::int64_t before = sqlite3_total_changes64(conn_.handle());
    DesktopChatSessionSummary s = summary_with(conn_, row, facts);
    if (sqlite3_total_changes64(conn_.handle()) != before) written_.push_back(row.session_id);
    return s;
  }

  // Moves the listing's rows to the caller; a row a summary wrote (its title
  // repaired) is read again, and left out when that fails (the caller then
  // reads it itself).
  void hand_over(std::vector<SessionRow> rows) {
    if (!out_) return;
    // With nothing to append to and no row rewritten, the vector can be moved whole.
    if (out_->empty() && written_.empty()) {
      *out_ = std::move(rows);
      return;
    }
    out_->reserve(out_->size() + rows.size());
    for (auto& row : rows) {
      if (std::find(written_.begin(), written_.end(), row.session_id) != written_.end()) {
        try {
          auto now = session::get_session(conn_, row.session_id);
          if (!now) continue;
          row = std::move(*now);
        } catch (const std::exception&) {
          continue;
        }
      }
      out_->push_back(std::move(row));
    }
  }

 private:
  session::sqlite::Connection& conn_;
  std::vector<SessionRow>* out_;
  std::vector<std::string> written_;
};

// The subtitle is provider and model id joined by a slash, or a count such as "3 entries" when the
// context has no model. A negative entry count becomes 0 because the summary's field is unsigned.
// The title step may write to the store through `conn`.
DesktopChatSessionSummary summary_with(session::sqlite::Connection& conn, const SessionRow& row,
                                       const EntryFacts& facts) {
  DesktopChatSessionSummary s;
  s.id = row.session_id;
  auto title = repair_session_title_from_history(conn, row);
  s.title = title ? *title : fallback_session_display_title(row);
  if (facts.model) s.subtitle = facts.model->provider + "/" + facts.model->model_id;
  if (s.subtitle.empty()) s.subtitle = fmt::format("{} entries", row.entry_count);
  s.updated_at_label = activity_label(facts.activity.text, core::time::Instant::now());
  s.updated_at_ms = facts.activity.ms;
  s.message_count = row.entry_count > 0 ? static_cast<std::uint64_t>(row.entry_count) : 0;
  if (row.parent_session_id) s.background_status = facts.background_status;
  s.forked_from_session_id = row.parent_session_id;
  s.forked_from_message_id = row.parent_session_message_id;
  return s;
}

// The listings' idle session-store connections, so that the store's page
// cache and prepared statements outlive one call. One is handed out again
// only while the file at its path is still the one it opened.
class IdleStores {
 public:
  struct Idle {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    session::sqlite::Connection conn;
  };

  // Comparing device and inode catches a store file that was replaced under the same path, and
  // SQLite's own check covers the file the connection still holds open. The path is examined
  // before the lock is taken, which keeps that file access out of the locked section.
  std::optional<session::sqlite::Connection> take(const std::string& path) {
    std::vector<Idle> stale;
    std::optional<session::sqlite::Connection> found;
    struct stat now {};
    const bool there = ::stat(path.c_str(), &now) == 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->path != path) {
          ++it;
        } else if (!found && there && it->dev == now.st_dev && it->ino == now.st_ino && !moved(it->conn)) {
          found.emplace(std::move(it->conn));
          it = idle_.erase(it);
        } else {
          stale.push_back(std::move(*it));
          it = idle_.erase(it);
        }
      }
    }
    return found;  // `stale` closes here, outside the lock
  }

  // A connection still inside a transaction is not kept, because it would carry its old snapshot
  // and locks into the next call. One whose file is gone or was moved is dropped too; it closes
  // when `conn` goes out of scope.
  void give_back(std::string path, session::sqlite::Connection conn) {
    if (conn.in_transaction() || moved(conn)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // Declared before the lock, so it is destroyed after the lock is released and the evicted
    // connection closes outside it.
    std::optional<Idle> evicted;
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) {
      evicted.emplace(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back(Idle{std::move(path), st.st_dev, st.st_ino, std::move(conn)});
  }

 private:
  static constexpr std::size_t kMaxIdle = 2;

  // Whether the file the connection opened was renamed or removed since.
  static bool moved(session::sqlite::Connection& conn) {
    int moved = 0;
    // A failed query counts as moved, so a connection that cannot be checked is not reused.
    return sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
  }

  std::mutex mutex_;
  std::deque<Idle> idle_;
};

IdleStores& idle_stores() {
  static IdleStores stores;
  return stores;
}

// `read(conn)` on the session store, with an idle connection when one fits;
// the connection is kept for the next call unless `read` threw.
template <class Read>
auto with_sessions_db(const Settings& global, Read&& read) {
  const std::string path = core::config::session_db_path(global.storage).string();
  std::optional<session::sqlite::Connection> conn = idle_stores().take(path);
  if (!conn) conn.emplace(session::open_db(path));
  auto result = read(*conn);
  idle_stores().give_back(path, std::move(*conn));
  return result;
}

}  // namespace

// Opens a connection of its own, apart from the idle ones; the caller owns it and it closes with
// the returned object.
session::sqlite::Connection open_sessions_db() {
  Settings settings = Settings::load_global();
  return session::open_db(core::config::session_db_path(settings.storage));
}

void use_sessions_db(const std::function<void(session::sqlite::Connection&)>& use) {
  use_sessions_db(Settings::load_global(), use);
}

namespace {

// One reading together with what it depends on. It is not changed once published, so a thread that
// copied the shared pointer can use it without the lock, even after a newer reading has taken its
// place.
struct StampedGlobalReads {
  core::fs::ChangeStamp stamp;
  std::uint64_t env_version = 0;
  GlobalReads reads;
};

std::mutex global_reads_mutex;
std::shared_ptr<const StampedGlobalReads> global_reads;

}  // namespace

// Returns the last reading while neither the environment nor a watched source has changed. The
// environment counter is taken before the reads, so a change during them makes the new entry
// outdated instead of passing unseen. The lock covers just the pointer, so two threads may both
// read afresh, and the one that stores last wins.
GlobalReads read_global_settings_and_auth() {
  const std::uint64_t env = core::env::version();
  std::shared_ptr<const StampedGlobalReads> known;
  {
    std::lock_guard lock(global_reads_mutex);
    known = global_reads;
  }
  if (known && known->env_version == env && known->stamp.current()) return known->reads;
  // The stamps are made before the reads they follow, so a change during them is seen.
  auto stamp = core::fs::watch_changes(core::config::global_settings_sources());
  GlobalReads reads;
  reads.global = Settings::load_global();
  // Where auth is kept depends on the storage settings, so its sources cannot be watched before
  // those are loaded.
  auto auth = core::fs::watch_changes(core::config::auth_sources(reads.global.storage));
  reads.auth = std::make_shared<const login::AuthStore>(login::load_auth(reads.global));
  // Without both stamps a later change would go unnoticed, so this reading is returned but not
  // kept.
  if (!stamp || !auth) return reads;
  stamp->merge(*auth);
  auto entry = std::make_shared<const StampedGlobalReads>(StampedGlobalReads{*std::move(stamp), env, reads});
  std::lock_guard lock(global_reads_mutex);
  global_reads = std::move(entry);
  return reads;
}

void use_sessions_db(const Settings& global, const std::function<void(session::sqlite::Connection&)>& use) {
  with_sessions_db(global, [&](session::sqlite::Connection& conn) {
    use(conn);
    // `with_sessions_db` holds the result in a variable, which void does not allow, hence a dummy
    // value.
    return 0;
  });
}

// Bytes that are not valid UTF-8 are altered, so for such a path the result may not name the
// folder on disk.
std::string display_path(const fs::path& path) { return core::json::sanitize_utf8(path.native()); }

std::string project_group_id(std::string_view root) { return "project:" + std::string(root); }

// The legacy file is chosen only when it exists and the preferred one does not. With neither
// present the preferred path is returned, so a project without settings is pointed at the new
// location.
fs::path exact_project_settings_path(const fs::path& root) {
  fs::path preferred = root / ".tamsu" / "settings.json";
  fs::path legacy = root / ".ovra-agent" / "settings.json";
  std::error_code ec;
  if (!fs::exists(preferred, ec) && fs::exists(legacy, ec)) return legacy;
  return preferred;
}

Settings exact_project_settings(const fs::path& root) {
  return Settings::load_from_file(exact_project_settings_path(root));
}

// The name comes from the project's own settings, then `name`, then the folder, then "Project",
// and blank candidates are passed over: a settings name of two spaces with "Docs" given shows
// "Docs". The summary goes by presence alone and takes the context, then the system prompt, then
// the path.
DesktopChatProjectGroup project_group_from_root(const fs::path& root, std::optional<std::string_view> name) {
  Settings settings = exact_project_settings(root);
  DesktopChatProjectGroup g;
  const std::string shown = display_path(root);
  g.id = project_group_id(shown);
  if (auto own = non_blank_trimmed(settings.project_name)) {
    g.name = *own;
  } else if (auto given = non_blank_trimmed(name)) {
    g.name = *given;
  } else {
    g.name = folder_name(root).value_or("Project");
  }
  g.root = shown;
  if (settings.project_context) {
    g.summary = *settings.project_context;
  } else if (settings.project_system_prompt) {
    g.summary = *settings.project_system_prompt;
  } else {
    g.summary = shown;
  }
  g.background_system = settings.project_system_prompt;
  g.shared_sources = project_sources(settings);
  return g;
}

std::string project_display_name(const Settings& settings, const fs::path& root) {
  return non_blank_trimmed(settings.project_name).value_or(folder_name(root).value_or("Project"));
}

// A blank context or system prompt comes back as none here, while the group view passes on what
// the settings hold.
DesktopChatProjectInfo load_project_info(const fs::path& root) {
  Settings settings = exact_project_settings(root);
  DesktopChatProjectInfo info;
  info.name = project_display_name(settings, root);
  info.root = display_path(root);
  info.shared_context = non_blank_trimmed(settings.project_context);
  info.background_system = non_blank_trimmed(settings.project_system_prompt);
  info.shared_sources = project_sources(settings);
  return info;
}

// The id is made from the shown path, so registering the same folder again addresses the same
// project row.
DesktopChatProjectGroup register_project(session::sqlite::Connection& conn, const fs::path& folder,
                                         std::optional<std::string_view> name) {
  const std::string shown = display_path(folder);
  session::upsert_project(conn, project_group_id(shown), shown, name);
  return project_group_from_root(folder, name);
}

DesktopChatProjectGroup register_project(const fs::path& folder, std::optional<std::string_view> name) {
  auto conn = open_sessions_db();
  return register_project(conn, folder, name);
}

// Groups are keyed by the id of the trimmed root, so a project row and the sessions of that root
// meet in one group, and sessions whose root has no project row make their own. A group's time
// starts at the project's update time and rises to its newest session: a project at 100 with
// sessions at 80 and 150 gets 150.
std::vector<DesktopChatProjectGroup> list_project_groups(session::sqlite::Connection& conn,
                                                         std::vector<SessionRow>* rows) {
  ListedRows listed(conn, rows);
  struct Group {
    DesktopChatProjectGroup view;
    std::optional<std::int64_t> time;
    // Runs parallel to `view.sessions`, index by index, until the sessions are sorted.
    std::vector<std::int64_t> session_times;
  };
  std::map<std::string, Group> groups;
  const auto projects = session::list_projects(conn);
  // Only project sessions are grouped: the others are not read (nor ordered).
  auto sessions = session::list_project_sessions(conn);
  for (const auto& p : projects) {
    std::string root(text::trim(p.root));
    std::string key = project_group_id(root);
    auto [it, added] = groups.try_emplace(key);
    if (added) {
      std::optional<std::string_view> name;
      if (p.name) name = *p.name;
      it->second.view = project_group_from_root(root, name);
    }
    // The first row of a root sets the time; another row with the same trimmed root leaves it
    // alone.
    if (!it->second.time) it->second.time = activity_time_ms(p.updated_at);
  }
  for (const auto& row : sessions) {
    if (row.session_scope != "project" || !row.project_root || text::is_blank(*row.project_root)) continue;
    // The snapshot that `entry_facts` opens has ended when it returns, so a title written by the
    // summary below is not caught in a read transaction.
    const EntryFacts facts = entry_facts(conn, row);
    const Activity& activity = facts.activity;
    DesktopChatSessionSummary summary = listed.summary(row, facts);
    std::string root(text::trim(*row.project_root));
    auto [it, added] = groups.try_emplace(project_group_id(root));
    if (added) it->second.view = project_group_from_root(root, std::nullopt);
    it->second.view.sessions.push_back(std::move(summary));
    it->second.session_times.push_back(activity.ms);
    if (!it->second.time || activity.ms > *it->second.time) it->second.time = activity.ms;
  }

  std::vector<Group> ordered;
  ordered.reserve(groups.size());
  for (auto& entry : groups) {
    // A named reference, not a structured binding: clang 14 cannot capture one.
    Group& group = entry.second;
    std::vector<std::size_t> order(group.view.sessions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes because the times live in a vector of their own. Times that do not parse are
    // 0, and their label is the raw text, so for them the label comparison decides.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (group.session_times[a] != group.session_times[b]) return group.session_times[a] > group.session_times[b];
      return group.view.sessions[a].updated_at_label > group.view.sessions[b].updated_at_label;
    });
    std::vector<DesktopChatSessionSummary> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(group.view.sessions[i]));
    group.view.sessions = std::move(sorted);
    ordered.push_back(std::move(group));
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const Group& a, const Group& b) {
    const std::int64_t ta = a.time.value_or(0), tb = b.time.value_or(0);
    if (ta != tb) return ta > tb;
    return a.view.name < b.view.name;
  });
  std::vector<DesktopChatProjectGroup> out;
  out.reserve(ordered.size());
  for (auto& g : ordered) out.push_back(std::move(g.view));
  // Comes after the summaries, because by then it is known which rows they wrote.
  listed.hand_over(std::move(sessions));
  return out;
}

std::vector<DesktopChatProjectGroup> list_project_groups() {
  return with_sessions_db(Settings::load_global(),
                          [](session::sqlite::Connection& conn) { return list_project_groups(conn); });
}

// `timed` holds pointers into `rows`, so that vector must stay unchanged until the summaries are
// made, and the hand-over comes last. The snapshot ends with the timing pass, before the
// summaries, so title writes are not made inside the read transaction.
std::vector<DesktopChatSessionSummary> list_session_summaries(session::sqlite::Connection& conn, const fs::path& cwd,
                                                              std::vector<SessionRow>* listed_rows) {
  using Timed = std::vector<std::pair<EntryFacts, const SessionRow*>>;
  // One snapshot for all rows: a statement on its own takes and drops the
  // store's read lock each time.
  const auto time_rows = [&](const std::vector<SessionRow>& rows) {
    ReadSnapshot snapshot(conn);
    Timed timed;
    timed.reserve(rows.size());
    for (const auto& row : rows) timed.emplace_back(entry_facts(conn, row), &row);
    return timed;
  };
  // Newest activity first, then the newest session; the store's activity
  // text breaks what is left, as the store's own order does.
  const auto before = [](const Timed::value_type& a, const Timed::value_type& b) {
    if (a.first.activity.ms != b.first.activity.ms) return a.first.activity.ms > b.first.activity.ms;
    if (a.second->created_at != b.second->created_at) return a.second->created_at > b.second->created_at;
    return a.first.activity.text > b.first.activity.text;
  };
  // Read unordered, which spares the store a look into every session's
  // entries. Rows equal in all of that keep the store's order, so only then
  // is the ordered listing read.
  auto rows = session::list_sessions_unordered(conn, display_path(cwd));
  Timed timed = time_rows(rows);
  std::stable_sort(timed.begin(), timed.end(), before);
  // After the sort, rows that `before` cannot tell apart stand next to each other, so comparing
  // neighbours finds each tie.
  const bool tied = std::adjacent_find(timed.begin(), timed.end(), [&](const auto& a, const auto& b) {
                      return !before(a, b) && !before(b, a);
                    }) != timed.end();
  if (tied) {
    // This replaces the rows that `timed` points to, so `timed` must be built again before it is
    // used. Sessions that did not change can be answered from the cache.
    rows = session::list_sessions(conn, display_path(cwd));
    timed = time_rows(rows);
    std::stable_sort(timed.begin(), timed.end(), before);
  }
  ListedRows listed(conn, listed_rows);
  std::vector<DesktopChatSessionSummary> out;
  out.reserve(timed.size());
  for (const auto& [facts, row] : timed) out.push_back(listed.summary(*row, facts));
  listed.hand_over(std::move(rows));
  return out;
}

std::vector<DesktopChatSessionSummary> list_session_summaries(const fs::path& cwd) {
  return with_sessions_db(Settings::load_global(),
                          [&](session::sqlite::Connection& conn) { return list_session_summaries(conn, cwd); });
}

DesktopChatSessionSummary session_summary_from_row(session::sqlite::Connection& conn, const SessionRow& row) {
  return summary_with(conn, row, entry_facts(conn, row));
}

// A project session runs in its project root, other sessions in their stored folder, and blank
// values fall through to the next choice. `fallback` also serves an id the store does not know.
std::string runtime_cwd_for_session(const fs::path& fallback, std::string_view session_id) {
  auto conn = open_sessions_db();
  auto row = session::get_session(conn, session_id);
  if (!row) return display_path(fallback);
  if (row->session_scope == "project" && row->project_root) {
    if (auto root = non_blank_trimmed(row->project_root)) return *root;
  }
  if (auto cwd = non_blank_trimmed(std::optional<std::string_view>(row->cwd))) return *cwd;
  return display_path(fallback);
}

// Changes the scope and keeps the folder and project root as they were. The row stays in the
// store, but `list_project_groups` skips it because its scope is no longer "project".
void hide_session(std::string_view session_id) {
  auto conn = open_sessions_db();
  auto row = session::get_session(conn, session_id);
  if (!row) throw DesktopRuntimeError("Session not found: " + std::string(session_id));
  session::OptionalText root;
  if (row->project_root) root = *row->project_root;
  session::update_session_scope(conn, session_id, "hidden", row->cwd, root);
}

// Follows the same order as `read_entry_facts` but without the cache: last message, last entry,
// creation time. A failing read falls through to the next source instead of throwing.
std::string session_last_activity_timestamp(session::sqlite::Connection& conn, const SessionRow& row) {
  try {
    if (auto t = session::get_last_message_timestamp(conn, row.session_id)) return *t;
  } catch (const std::exception&) {
  }
  try {
    if (auto t = session::get_last_entry_timestamp(conn, row.session_id)) return *t;
  } catch (const std::exception&) {
  }
  return row.created_at;
}

std::int64_t session_activity_timestamp_ms(session::sqlite::Connection& conn, const SessionRow& row) {
  return activity_time_ms(session_last_activity_timestamp(conn, row));
}

std::string session_activity_label(session::sqlite::Connection& conn, const SessionRow& row) {
  return activity_label(session_last_activity_timestamp(conn, row), core::time::Instant::now());
}

// Accepts RFC 3339, or a form without a zone such as "2024-03-05 10:00:00", which is taken as
// local time. Text left over after the seconds makes it fail.
std::optional<core::time::Instant> parse_activity_time(std::string_view text) {
  if (auto t = core::time::parse_rfc3339(text)) return t;
  std::string copy(text);
  std::tm fields{};
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%d %H:%M:%S", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The local time must exist exactly once: not skipped by a clock change,
  // not repeated by one.
  std::set<std::time_t> found;
  // Each setting of daylight saving is tried, and a result counts when it converts back to the
  // same fields. An ordinary time passes with one value. In an hour that a clock change repeats,
  // 01:30 can pass twice with different values, and in a skipped hour it does not pass; both cases
  // give none.
  for (int dst : {0, 1}) {
    std::tm probe = fields;
    probe.tm_isdst = dst;
    std::time_t t = ::mktime(&probe);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (::localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year == fields.tm_year && back.tm_mon == fields.tm_mon && back.tm_mday == fields.tm_mday &&
        back.tm_hour == fields.tm_hour && back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec) {
      found.insert(t);
    }
  }
  if (found.size() != 1) return std::nullopt;
  return core::time::Instant{static_cast<std::int64_t>(*found.begin()), 0};
}

// Text that does not parse gives 0, which lists such a session behind those with a current date.
std::int64_t activity_time_ms(std::string_view text) {
  auto t = parse_activity_time(text);
  return t ? t->unix_millis() : 0;
}

// Months count from 0, so `tm_mon` 2 with `tm_mday` 5 gives "Mar 5". A time that cannot be
// converted gives an empty label.
std::string month_day_label(core::time::Instant t) {
  auto tm = local_tm(t.seconds);
  if (!tm) return {};
  return fmt::format("{} {}", kMonths[tm->tm_mon], tm->tm_mday);
}

// An activity on the local day of `today` shows its time, such as "09:05"; another day shows "Mar
// 5", without the year. The year is compared along with the day of the year, since the latter
// recurs annually. Text that does not parse is shown as it is.
std::string activity_label(std::string_view text, core::time::Instant today) {
  auto t = parse_activity_time(text);
  if (!t) return std::string(text);
  auto at = local_tm(t->seconds);
  auto now = local_tm(today.seconds);
  if (!at) return std::string(text);
  if (now && now->tm_year == at->tm_year && now->tm_yday == at->tm_yday) {
    return fmt::format("{:02}:{:02}", at->tm_hour, at->tm_min);
  }
  return fmt::format("{} {}", kMonths[at->tm_mon], at->tm_mday);
}

// Keeps the stored name if it can serve as a title and derives one otherwise. A name is turned
// down when it is the session's id, a placeholder or blank, or when it is weak and its source is
// legacy or automatic; names from other sources are not judged for weakness. Without entries there
// is nothing to derive from, so none is returned and `summary_with` uses the fallback title.
std::optional<std::string> repair_session_title_from_history(session::sqlite::Connection& conn, const SessionRow& row) {
  const SessionTitleSource source = row.title_source;
  if (source == SessionTitleSource::Legacy && row.name && session::is_known_legacy_auto_title(*row.name)) {
    try {
      session::set_session_title(conn, row.session_id, std::nullopt, SessionTitleSource::Placeholder, std::nullopt);
    } catch (const std::exception& e) {
      logger()->warn("Could not clear the legacy title of session {}: {}", row.session_id, e.what());
    }
  }
  if (row.name) {
    const std::string& name = *row.name;
    const bool weak_source = source == SessionTitleSource::Legacy || source == SessionTitleSource::Automatic;
    if (!session::is_raw_session_identifier(name, row.session_id) &&
        !session::is_explicit_placeholder_session_title(name) && source != SessionTitleSource::Placeholder &&
        !(weak_source && session::is_placeholder_or_weak_legacy_title(name, row.session_id)) && !text::is_blank(name)) {
      return name;
    }
  }
  if (row.entry_count < 1) return std::nullopt;
  // A fork's rows can include those from before the split, and the path below would title it after
  // its parent's first message.
  if (row.parent_session_message_id) return fork_title(conn, row);
  auto title = session_title_from_messages(load_session_messages(conn, row.session_id));
  if (title) store_auto_name(conn, row, *title, std::nullopt);
  return title;
}

// The first user message that yields a title wins. Its text is tried before its attachments, and a
// message that gives neither passes the turn to the next one.
std::optional<std::string> session_title_from_messages(const std::vector<DesktopChatMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    if (auto title = session::derive_session_title(m.text)) return title;
    const bool image = std::any_of(m.attachments.begin(), m.attachments.end(),
                                   [](const DesktopChatAttachment& a) { return a.kind == "image"; });
    if (auto title = session::attachment_session_title(m.attachments.size(), image)) return title;
  }
  return std::nullopt;
}

// A session without entries is "New chat". Otherwise the creation day follows the dot, such as
// "Mar 5", or "recently" when the creation time is not RFC 3339.
std::string fallback_session_display_title(const SessionRow& row) {
  if (row.entry_count <= 0) return "New chat";
  auto created = core::time::parse_rfc3339(row.created_at);
  return "Chat with Tamsu \u00b7 " + (created ? month_day_label(*created) : std::string("recently"));
}

// Counts characters, not bytes, so a multi-byte character is not split. The ellipsis comes on top
// of `n`: with 3, "hello" becomes "hel" plus the ellipsis, four characters in all.
std::string truncate_chars(std::string_view value, std::size_t n) {
  if (text::char_count(value) <= n) return std::string(value);
  return std::string(text::take_chars(value, n)) + "\u2026";
}

}  // namespace tamsu::runtime::desktop
