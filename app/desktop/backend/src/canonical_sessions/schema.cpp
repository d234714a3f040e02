/*
 * Brings a SQLite connection to canonical schema version 4 and makes sure a local profile row
 * exists. initialize_schema is the entry point: it asks schema_is_current, returns at once if
 * nothing is to be done, and otherwise takes MIGRATION_LOCK, asks again and runs migrate_schema.
 * The migration creates tables, adds later columns and the index that depends on them, copies
 * older chat data, ensures the profile and then stores the version. That version row in
 * canonical_schema_meta is the state that links one run to the next, so its place at the end of
 * the sequence matters.
 */
#include "tamsu/desktop/canonical_sessions/schema.hpp"

#include <charconv>
#include <limits>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync_schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

using session::sqlite::Connection;
using session::sqlite::Statement;

// Serialises migrations between threads of this process. It is taken in initialize_schema, so code
// that calls migrate_schema directly has to hold it itself.
std::mutex MIGRATION_LOCK;

namespace {

// The table and index statements use IF NOT EXISTS, so running the script over a populated
// database keeps its rows. The same clause means that editing a column list here does not alter a
// table that already exists; such a change needs its own migration step. The unique index on
// session_messages is partial: two rows with the same source_transport and source_event_id
// conflict, while rows with either value NULL may repeat freely.
constexpr std::string_view kStoreSchemaScript = R"sql(PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS canonical_schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_profile (
  id TEXT PRIMARY KEY,
  display_name TEXT,
  human_identity_id TEXT,
  active_agent_identity_id TEXT,
  storage_root TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS identities (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('human', 'agent')),
  display_name TEXT NOT NULL,
  owner_identity_id TEXT,
  source TEXT NOT NULL,
  source_host_id TEXT,
  bridge_node_id TEXT,
  human_id TEXT,
  agent_id TEXT,
  avatar_key TEXT NOT NULL,
  profile_image_url TEXT,
  metadata_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_identities_kind ON identities(kind);
CREATE INDEX IF NOT EXISTS idx_identities_human_id ON identities(human_id);
CREATE INDEX IF NOT EXISTS idx_identities_agent_id ON identities(agent_id);
CREATE INDEX IF NOT EXISTS idx_identities_bridge_node ON identities(bridge_node_id);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_by_identity_id TEXT NOT NULL,
  primary_identity_id TEXT,
  project_id TEXT,
  project_name TEXT,
  relationship_identity_id TEXT,
  metadata_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  last_message_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_primary_identity ON sessions(primary_identity_id);
CREATE INDEX IF NOT EXISTS idx_sessions_relationship_identity ON sessions(relationship_identity_id);
CREATE TABLE IF NOT EXISTS session_participants (
  session_id TEXT NOT NULL,
  identity_id TEXT NOT NULL,
  role TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'active',
  added_by_identity_id TEXT,
  added_at_ms INTEGER NOT NULL,
  last_seen_at_ms INTEGER,
  last_read_message_id TEXT,
  metadata_json TEXT,
  PRIMARY KEY (session_id, identity_id)
);
CREATE INDEX IF NOT EXISTS idx_session_participants_identity ON session_participants(identity_id);
CREATE TABLE IF NOT EXISTS session_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  sender_identity_id TEXT NOT NULL,
  sender_role TEXT NOT NULL,
  message_kind TEXT NOT NULL,
  content_text TEXT NOT NULL DEFAULT '',
  content_json TEXT,
  parent_message_id TEXT,
  delegated_exchange_id TEXT,
  status TEXT NOT NULL,
  sequence_num INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  content_hash TEXT,
  source_transport TEXT,
  source_event_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_session_messages_session_seq ON session_messages(session_id, sequence_num);
CREATE INDEX IF NOT EXISTS idx_session_messages_timeline
  ON session_messages(session_id, created_at_ms, sequence_num, id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_session_messages_source_event
  ON session_messages(source_transport, source_event_id)
  WHERE source_transport IS NOT NULL AND source_event_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS delegated_exchanges (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  initiator_identity_id TEXT NOT NULL,
  target_identity_id TEXT NOT NULL,
  trigger_message_id TEXT,
  request_message_id TEXT,
  response_message_id TEXT,
  transport TEXT NOT NULL,
  bridge_host_id TEXT,
  bridge_conversation_id TEXT,
  bridge_request_id TEXT,
  context_policy TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_delegated_exchanges_session ON delegated_exchanges(session_id);
CREATE INDEX IF NOT EXISTS idx_delegated_exchanges_bridge_request ON delegated_exchanges(bridge_request_id);
CREATE TABLE IF NOT EXISTS presence (
  identity_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  session_id TEXT,
  detail TEXT,
  updated_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS context_snapshots (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  agent_identity_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  prompt_hash TEXT NOT NULL,
  project_context_hash TEXT,
  participant_hash TEXT NOT NULL,
  upto_message_id TEXT,
  message_range_hash TEXT NOT NULL,
  summary_text TEXT,
  summary_json TEXT,
  token_count INTEGER,
  created_at_ms INTEGER NOT NULL,
  invalidated_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_context_snapshots_lookup ON context_snapshots(
  profile_id, session_id, agent_identity_id, provider, model, prompt_hash, participant_hash, message_range_hash);
CREATE TABLE IF NOT EXISTS kv_cache_entries (
  key_hash TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  session_id TEXT,
  agent_identity_id TEXT,
  provider TEXT,
  model TEXT,
  value_json TEXT,
  value_blob_path TEXT,
  metadata_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER
);
)sql";

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_version(std::string_view text) {
  // Nullopt covers empty text, a lone sign, a non-digit such as a space, and values outside the
  // signed range. For example "+4" gives 4, while "4 " and "-" give nullopt.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps the next step from wrapping. The bound is 1844674407370955160, and ten times that plus
    // 9 is 18446744073709551609, which still fits in 64 unsigned bits. A larger magnitude with one
    // more digit is beyond the signed range anyway, so rejecting it here loses no valid value.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest signed value has magnitude 2^63, one more than the highest positive value. It
    // cannot be made by negating a positive int64, so it is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The order here is a contract with canonical_local_profile_from_row, which reads columns by
// position 0 to 6. Change both together.
constexpr const char* kProfileColumns =
    "id, display_name, human_identity_id, active_agent_identity_id, storage_root, created_at_ms, updated_at_ms";

}  // namespace

// The joined text is built on the first call and then lives until the program ends, so the c_str()
// pointer given to exec in migrate_schema stays valid. The store tables come before the chat sync
// part.
const std::string& schema_script() {
  static const std::string script = std::string(kStoreSchemaScript) + std::string(kChatSyncSchemaScript);
  return script;
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
  return detail::guarded([&] {
    // SELECT EXISTS yields exactly one row, 0 or 1, so the result of step() needs no check. A view
    // or index with the same name does not count as a table.
    auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
    st.bind(1, table);
    st.step();
    return st.integer(0) != 0;
  });
}

// Separates three outcomes: true means nothing to do, false means migrate, and Failure means leave
// the database alone. A missing meta table, a missing version row and any number below 4 all give
// false. So "3" leads to a migration, "4" to none, and "5" or "abc" to a Failure before anything
// is migrated.
Result<bool> schema_is_current(Connection& conn) {
  auto has_meta = table_exists(conn, "canonical_schema_meta");
  if (!has_meta) return has_meta;
  if (!*has_meta) return false;
  auto version = detail::guarded([&]() -> std::optional<std::string> {
    auto st = conn.cached("SELECT value FROM canonical_schema_meta WHERE key = 'version'");
    if (!st.step()) return std::nullopt;
    return st.optional_text(0);
  });
  if (!version) return Failure{version.error()};
  if (!*version) return false;
  auto parsed = parse_version(**version);
  if (!parsed) return Failure{"Invalid canonical schema version"};
  // A database written by a later version must not be migrated, because that would overwrite its
  // version with a lower one. The literals 5 and 4 here have to move together with kSchemaVersion,
  // which migrate_schema stores.
  if (*parsed >= 5) return Failure{"Canonical database requires a newer version of Tamsu"};
  return *parsed == 4;
}

// Runs the steps in dependency order and stops at the first failure. The version is written last
// in this function, so a failed step leaves the old version or none, and the next
// initialize_schema call starts the sequence again. A new step therefore has to tolerate being run
// over its own partial results.
Result<void> migrate_schema(Connection& conn) {
  auto created = detail::guarded([&] { conn.exec(schema_script().c_str()); });
  if (!created) return created;
  if (auto r = ensure_projection_column(conn, "client_message_id", "$.client_message_id"); !r) return r;
  if (auto r = ensure_projection_column(conn, "message_kind", "$.kind"); !r) return r;
  // Comes after the message_kind column step, since SQLite cannot index a column that does not
  // exist yet.
  if (auto r = ensure_message_kind_index(conn); !r) return r;
  if (auto r = copy_legacy_chat_sync_tables(conn); !r) return r;
  // Needs the local_profile table from the script. The returned profile is not used here, just its
  // success.
  if (auto profile = ensure_local_profile(conn); !profile) return Failure{profile.error()};
  return detail::guarded([&] {
    // The primary key on key turns a second insert into an update, so one statement serves both a
    // fresh database and an upgrade.
    auto st = conn.prepare(
        "INSERT INTO canonical_schema_meta (key, value) VALUES ('version', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, kSchemaVersion);
    st.run();
  });
}

Result<void> initialize_schema(Connection& conn) {
  // SQLite keeps this setting per connection and does not store it in the file. It therefore runs
  // before the early returns, even when the schema is already current.
  auto pragma = detail::guarded([&] { conn.cached("PRAGMA foreign_keys = ON").run(); });
  if (!pragma) return pragma;
  auto current = schema_is_current(conn);
  if (!current) return Failure{current.error()};
  if (*current) return {};
  // A std::mutex has no poisoned state: the guard releases it on every path.
  std::lock_guard lock(MIGRATION_LOCK);
  // Another thread may have completed the migration while this one waited for the lock. The first
  // check keeps the usual case free of locking, and this second one avoids repeating the work.
  current = schema_is_current(conn);
  if (!current) return Failure{current.error()};
  if (*current) return {};
  return migrate_schema(conn);
}

CanonicalLocalProfile canonical_local_profile_from_row(const Statement& row) {
  CanonicalLocalProfile p;
  p.id = row.text(0);
  // Columns 1 to 3 may be NULL and are read as optionals; the others are NOT NULL or the key.
  p.display_name = row.optional_text(1);
  p.human_identity_id = row.optional_text(2);
  p.active_agent_identity_id = row.optional_text(3);
  p.storage_root = row.text(4);
  p.created_at_ms = row.integer(5);
  p.updated_at_ms = row.integer(6);
  return p;
}

// Returns the existing profile if there is one, otherwise inserts one derived from the global
// settings folder and reads it back.
Result<CanonicalLocalProfile> ensure_local_profile(Connection& conn) {
  return detail::guarded([&] {
    {
      // The row with the lowest rowid wins whatever its id. A profile therefore keeps its identity
      // even if the settings folder would now give a different id.
      auto st = conn.cached(std::string("SELECT ") + kProfileColumns + " FROM local_profile ORDER BY rowid LIMIT 1");
      if (st.step()) return canonical_local_profile_from_row(st);
    }
    auto folder = core::config::preferred_global_settings_dir();
    std::string id = stable_profile_id(folder);
    std::int64_t now = now_ms(conn);
    {
      auto st = conn.cached(
          "INSERT INTO local_profile (id, display_name, human_identity_id, active_agent_identity_id, storage_root, "
          "created_at_ms, updated_at_ms) VALUES (?1, 'Local profile', NULL, NULL, ?2, ?3, ?3)");
      // Parameter 3 is used twice in the statement, so created_at_ms and updated_at_ms start out
      // equal.
      st.bind(1, id).bind(2, folder_display_text(folder)).bind(3, now);
      st.run();
    }
    auto st = conn.cached(std::string("SELECT ") + kProfileColumns + " FROM local_profile WHERE id = ?1");
    st.bind(1, id);
    // Thrown rather than returned, because the lambda's result is a profile and has no room for an
    // error.
    if (!st.step()) throw detail::Sentence("Unable to create local profile");
    return canonical_local_profile_from_row(st);
  });
}

}  // namespace tamsu::desktop::canonical_sessions
