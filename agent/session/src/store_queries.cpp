/*
 * Reads sessions, entries and projects from the store and holds entries in a parsed form that can
 * give their rows back. The queries bind their arguments, step, and pass the statement to a reader
 * that fetches columns by position, so a SELECT list and its reader must agree. Lookups of a
 * single row return nullopt when nothing matches, and lists come back empty. StoredEntry parses a
 * payload once and keeps the raw text only where the parsed entry could not reproduce it. Payloads
 * that do not parse surface as EntryReadError, which names the entry.
 */
#include "store_rows.hpp"
#include "tamsu/session/project_sessions.hpp"
#include "tamsu/session/store.hpp"

#include "tamsu/core/json/writer.hpp"
#include "tamsu/session/rows_by_id.hpp"

#include <algorithm>

namespace tamsu::session {

namespace detail {

// The non-optional getters throw on NULL or a wrong type, so a damaged row raises an error instead
// of yielding blank fields. Only parent_id may be NULL, as for an entry without a parent.
EntryRow read_entry_row(const sqlite::Statement& st) {
  EntryRow row;
  row.session_id = st.text(0);
  row.seq = st.integer(1);
  row.entry_id = st.text(2);
  row.parent_id = st.optional_text(3);
  row.type = st.text(4);
  row.timestamp = st.text(5);
  row.payload = st.text(6);
  return row;
}

SessionRow read_session_row(const sqlite::Statement& st) {
  SessionRow row;
  row.session_id = st.text(0);
  row.cwd = st.text(1);
  row.created_at = st.text(2);
  row.updated_at = st.text(3);
  row.name = st.optional_text(4);
  row.leaf_id = st.optional_text(5);
  row.entry_count = st.integer(6);
  row.parent_session_id = st.optional_text(7);
  row.parent_session_message_id = st.optional_text(8);
  row.session_scope = st.text(9);
  row.project_root = st.optional_text(10);
  // Converted while the row is current; the view dies with the next step.
  row.title_source = session_title_source_from_db(st.text_view(11));
  row.title_revision = st.integer(12);
  row.title_policy_version = st.integer(13);
  row.title_generated_from_entry_id = st.optional_text(14);
  row.title_updated_at = st.optional_text(15);
  return row;
}

}  // namespace detail

namespace {

using detail::kEntryColumns;
using detail::kSessionColumns;

// Indexes follow the SELECT in list_projects. That query keeps only rows whose archived_at is
// NULL, so the field comes out empty there.
ProjectRow read_project_row(const sqlite::Statement& st) {
  ProjectRow row;
  row.project_id = st.text(0);
  row.root = st.text(1);
  row.name = st.optional_text(2);
  row.created_at = st.text(3);
  row.updated_at = st.text(4);
  row.archived_at = st.optional_text(5);
  return row;
}

// Latest "message" entry, else latest entry, else creation; compared as text.
constexpr const char* kActivityOrder =
    " ORDER BY COALESCE("
    "(SELECT e.timestamp FROM entries e WHERE e.session_id = s.session_id AND e.type = 'message'"
    " ORDER BY e.seq DESC LIMIT 1),"
    "(SELECT e.timestamp FROM entries e WHERE e.session_id = s.session_id ORDER BY e.seq DESC LIMIT 1),"
    " s.created_at) DESC, s.created_at DESC";

// Expects a statement with its parameters already bound and a session column list selected; the
// order of the rows is the query's.
std::vector<SessionRow> read_sessions(sqlite::Statement& st) {
  std::vector<SessionRow> rows;
  while (st.step()) rows.push_back(detail::read_session_row(st));
  return rows;
}

// No row gives nullopt. A NULL in the first column is not treated as absent: text throws on it.
std::optional<std::string> first_text(sqlite::Statement& st) {
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace

// seq gives the order in which entries were appended, whatever their timestamps say. An unknown
// session yields an empty vector, just like one without entries.
std::vector<EntryRow> get_entries(sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare(std::string("SELECT ") + kEntryColumns + " FROM entries WHERE session_id = ?1 ORDER BY seq");
  st.bind(1, session_id);
  std::vector<EntryRow> rows;
  while (st.step()) rows.push_back(detail::read_entry_row(st));
  return rows;
}

std::optional<EntryRow> get_entry(sqlite::Connection& conn, std::string_view session_id, std::string_view entry_id) {
  auto st = conn.cached(std::string("SELECT ") + kEntryColumns +
                        " FROM entries WHERE session_id = ?1 AND entry_id = ?2 LIMIT 1");
  st.bind(1, session_id).bind(2, entry_id);
  if (!st.step()) return std::nullopt;
  // The row owns copies of its text, so it stays usable after st goes back to the cache.
  return detail::read_entry_row(st);
}

std::optional<SessionRow> get_session(sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.cached(std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE session_id = ?1 LIMIT 1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return detail::read_session_row(st);
}

// Ids that match no session are simply missing from the map. Repeated ids do no harm, since IN
// tests membership: "a", "b", "a" becomes the array ["a","b","a"] and gives at most two rows.
std::map<std::string, SessionRow, std::less<>> get_sessions(sqlite::Connection& conn,
                                                            const std::vector<std::string_view>& session_ids) {
  std::map<std::string, SessionRow, std::less<>> rows;
  // Nothing to look up, so the database is not touched.
  if (session_ids.empty()) return rows;
  // The ids go in as one JSON array: one statement however many there are.
  std::string ids;
  core::json::Writer list(ids);
  list.begin_array();
  for (std::string_view id : session_ids) list.string(id);
  list.end_array();
  auto st = conn.cached(std::string("SELECT ") + kSessionColumns +
                        " FROM sessions WHERE session_id IN (SELECT value FROM json_each(?1))");
  st.bind(1, ids);
  while (st.step()) {
    SessionRow row = detail::read_session_row(st);
    // The key is a separate copy because the row is moved in the same call and must keep its own
    // session_id.
    std::string id = row.session_id;
    rows.emplace(std::move(id), std::move(row));
  }
  return rows;
}

// Finds chat sessions whose cwd matches exactly; project sessions are left out. kActivityOrder
// refers to s.session_id, so a query that uses it must alias sessions as s.
std::vector<SessionRow> list_sessions(sqlite::Connection& conn, std::string_view cwd) {
  auto st = conn.prepare(std::string("SELECT ") + detail::kSessionColumnsOfS +
                         " FROM sessions s WHERE s.cwd = ?1 AND s.session_scope = 'chat'" + kActivityOrder);
  st.bind(1, cwd);
  return read_sessions(st);
}

// Selects the same rows as list_sessions but skips the lookups in entries that the ordering needs
// for each session. SQLite promises no order here, so callers must not rely on one.
std::vector<SessionRow> list_sessions_unordered(sqlite::Connection& conn, std::string_view cwd) {
  auto st = conn.cached(std::string("SELECT ") + detail::kSessionColumnsOfS +
                        " FROM sessions s WHERE s.cwd = ?1 AND s.session_scope = 'chat'");
  st.bind(1, cwd);
  return read_sessions(st);
}

// Applies no scope or cwd filter, so chat and project sessions come back mixed, the latest
// activity first.
std::vector<SessionRow> list_all_sessions(sqlite::Connection& conn) {
  auto st = conn.prepare(std::string("SELECT ") + detail::kSessionColumnsOfS + " FROM sessions s" + kActivityOrder);
  return read_sessions(st);
}

std::vector<SessionRow> list_project_sessions(sqlite::Connection& conn) {
  auto st = conn.cached(std::string("SELECT ") + detail::kSessionColumnsOfS +
                        " FROM sessions s WHERE s.session_scope = 'project'" + kActivityOrder);
  return read_sessions(st);
}

// Archived projects are hidden until upsert_project clears their archived_at.
std::vector<ProjectRow> list_projects(sqlite::Connection& conn) {
  auto st = conn.cached(
      "SELECT project_id, root, name, created_at, updated_at, archived_at FROM projects"
      " WHERE archived_at IS NULL ORDER BY updated_at DESC, created_at DESC");
  std::vector<ProjectRow> rows;
  while (st.step()) rows.push_back(read_project_row(st));
  return rows;
}

// Takes the entry with the highest seq, which need not carry the latest timestamp. A session
// without entries gives nullopt.
std::optional<std::string> get_last_entry_timestamp(sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare("SELECT timestamp FROM entries WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1");
  st.bind(1, session_id);
  return first_text(st);
}

std::optional<std::string> get_last_message_timestamp(sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare(
      "SELECT timestamp FROM entries WHERE session_id = ?1 AND type = 'message' ORDER BY seq DESC LIMIT 1");
  st.bind(1, session_id);
  return first_text(st);
}

// Keeps the cause's kind and position, so handlers of ReadError work as before, and copies both
// ids so the error can outlive the row.
EntryReadError::EntryReadError(const EntryRow& row, const core::json::ReadError& cause)
    : core::json::ReadError(
          cause.kind(),
          "entry " + row.entry_id + " of session " + row.session_id + " does not read: " + cause.message(),
          cause.position()),
      session_id_(row.session_id),
      entry_id_(row.entry_id) {}

namespace {

// The entry in `payload`, errors naming `row`.
SessionEntry parse_payload(const EntryRow& row, std::string_view payload) {
  try {
    return parse_session_entry(payload);
  } catch (const core::json::ReadError& e) {
    // Only JSON read errors are translated; other exceptions pass through unchanged.
    throw EntryReadError(row, e);
  }
}

}  // namespace

SessionEntry parse_entry(const EntryRow& row) { return parse_payload(row, row.payload); }

// The row stays alive until the delegated constructor returns, so its payload can be passed as a
// view without a copy.
StoredEntry::StoredEntry(EntryRow row)
    : StoredEntry(std::make_shared<const std::string>(row.session_id), row, row.payload) {}

// The parsed entry normally replaces the row. kept_ is set only when some column or the payload
// text could not be rebuilt from that entry. The session id is a shared pointer, so entries of one
// session can share a single string.
StoredEntry::StoredEntry(std::shared_ptr<const std::string> session_id, const EntryRow& columns,
                         std::string_view payload)
    : session_id_(std::move(session_id)), seq_(columns.seq), payload_size_(payload.size()) {
  // Copies the columns but not the payload, which is stored separately and only where it is
  // needed.
  auto keep_row = [&] {
    auto kept = std::make_unique<Kept>();
    kept->row.session_id = *session_id_;
    kept->row.seq = columns.seq;
    kept->row.entry_id = columns.entry_id;
    kept->row.parent_id = columns.parent_id;
    kept->row.type = columns.type;
    kept->row.timestamp = columns.timestamp;
    return kept;
  };
  try {
    entry_ = parse_session_entry(payload);
  } catch (const core::json::ReadError& e) {
    // A payload that does not read now never will.
    auto kept = keep_row();
    kept->payload = std::string(payload);
    // The failure is stored, not thrown, so one bad payload does not stop a whole session from
    // loading. entry raises it later, while the columns and raw text stay readable.
    kept->error = std::make_exception_ptr(EntryReadError(kept->row, e));
    kept_ = std::move(kept);
    return;
  }
  const EntryBase& base = entry_.base();
  // Equal means both absent, or both present with the same text; a parent on one side only is a
  // mismatch.
  const bool same_parent =
      columns.parent_id ? base.parent_id && base.parent_id->str() == *columns.parent_id : !base.parent_id;
  const bool same_columns = same_parent && base.id.str() == columns.entry_id && entry_.tag() == columns.type &&
                            core::time::format_rfc3339_offset(base.timestamp) == columns.timestamp;
  // Compares bytes, not meaning: a payload that holds the same values with different spacing still
  // counts as different and is kept as it was.
  const bool same_payload = to_json_text(entry_) == payload;
  // The usual case: the accessors below can rebuild each column and the payload from entry_, so no
  // second copy is held.
  if (same_columns && same_payload) return;
  auto kept = keep_row();
  // When only the columns differ, the payload stays unset and payload serializes entry_ instead.
  if (!same_payload) kept->payload = std::string(payload);
  kept_ = std::move(kept);
}

// A kept row wins over the parsed entry here and in the next accessors, so callers see what the
// database holds even where the payload disagrees.
std::string_view StoredEntry::entry_id() const { return kept_ ? kept_->row.entry_id : entry_.base().id.str(); }

std::optional<std::string_view> StoredEntry::parent_id() const {
  if (kept_) return kept_->row.parent_id;
  const auto& parent = entry_.base().parent_id;
  if (!parent) return std::nullopt;
  return parent->str();
}

std::string_view StoredEntry::type() const { return kept_ ? kept_->row.type : entry_.tag(); }

std::string StoredEntry::timestamp() const {
  return kept_ ? kept_->row.timestamp : core::time::format_rfc3339_offset(entry_.base().timestamp);
}

// Leaves payload empty in both branches; whole_row is the one that fills it in.
EntryRow StoredEntry::row() const {
  if (kept_) return kept_->row;
  EntryRow row;
  row.session_id = *session_id_;
  row.seq = seq_;
  row.entry_id = entry_id();
  if (auto parent = parent_id()) row.parent_id = std::string(*parent);
  row.type = type();
  row.timestamp = timestamp();
  return row;
}

// Without kept text the entry is serialized again on each call. The constructor has checked that
// this gives the stored bytes.
std::string StoredEntry::payload() const { return kept_ && kept_->payload ? *kept_->payload : to_json_text(entry_); }

EntryRow StoredEntry::whole_row() const {
  EntryRow row = this->row();
  row.payload = payload();
  return row;
}

const SessionEntry& StoredEntry::entry() const {
  // Without this check an unreadable payload would pass for a default entry. The same stored
  // exception is thrown on each call.
  if (kept_ && kept_->error) std::rethrow_exception(kept_->error);
  return entry_;
}

bool same_rows(std::span<const EntryRef> a, std::span<const EntryRef> b) {
  // The four-iterator form of std::equal returns false when the lengths differ. Refs that compare
  // equal skip the costly part, which builds both rows and may serialize both payloads.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const EntryRef& x, const EntryRef& y) {
    return x == y || (x->row() == y->row() && x->payload() == y->payload());
  });
}

}  // namespace tamsu::session
