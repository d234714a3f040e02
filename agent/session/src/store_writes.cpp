/*
 * Creates, changes and deletes sessions, their entries and projects. Work that reads before it
 * writes, or touches two tables, runs inside with_write_transaction so that no other writer can
 * slip in between. Entries are appended by taking the next seq, inserting the row and moving the
 * session's leaf. Session titles go through set_session_title, which decides from the stored
 * source and revision whether a new title may replace the old one. Timestamps come from the
 * connection's clock, except that an append uses the entry's own.
 */
#include <uuid/uuid.h>

#include <algorithm>

#include "entry_cache.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session {

std::string store_now(const sqlite::Connection& conn) { return core::time::format_rfc3339_offset(conn.clock().wall()); }

std::string generate_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form has 32 hex digits and 4 hyphens; the 37th byte holds the terminating null, which
  // the returned string leaves out.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::int64_t append_entry(sqlite::Connection& conn, std::string_view session_id, const SessionEntry& entry) {
  // Serialized before the transaction starts, which keeps the write lock short and means a failure
  // here touches nothing.
  const std::string payload = to_json_text(entry);
  const EntryBase& base = entry.base();
  const std::string timestamp = core::time::format_rfc3339_offset(base.timestamp);
  const std::string_view type = entry.tag();
  // Position, insert and leaf move in one write transaction: two writers can
  // never compute the same seq, and the leaf never lags behind its entry.
  return sqlite::with_write_transaction(conn, [&] {
    std::int64_t seq = 1;
    {
      // MAX over no rows is NULL, which COALESCE turns into 0, so a first entry gets seq 1; after
      // 1, 2 and 3 the next is 4. The block ends the statement before the insert begins.
      auto st = conn.cached("SELECT COALESCE(MAX(seq), 0) + 1 FROM entries WHERE session_id = ?1");
      st.bind(1, session_id);
      if (st.step()) seq = st.integer(0);
    }
    {
      auto st = conn.cached(
          "INSERT INTO entries (session_id, seq, entry_id, parent_id, type, timestamp, payload)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      st.bind(1, session_id).bind(2, seq).bind(3, base.id.str());
      // An entry without a parent stores NULL, which read_entry_row turns back into an absent
      // parent_id.
      if (base.parent_id) {
        st.bind(4, base.parent_id->str());
      } else {
        st.bind(4, std::nullopt);
      }
      st.bind(5, type).bind(6, timestamp).bind(7, payload);
      st.run();
    }
    {
      // The count is raised by one instead of recounted, which is right only while it shares a
      // transaction with the insert. updated_at takes the entry's own timestamp, not the current
      // time.
      auto st = conn.cached(
          "UPDATE sessions SET leaf_id = ?1, updated_at = ?2, entry_count = entry_count + 1 WHERE session_id = ?3");
      st.bind(1, base.id.str()).bind(2, timestamp).bind(3, session_id);
      st.run();
    }
    return seq;
  });
}

// The leaf is read under the write lock, so it cannot move before the new entry is attached. build
// runs while that lock is held and should be quick. It has to put the given parent into the entry
// itself, as append_entry stores what it finds.
SessionEntry append_entry_at_leaf(sqlite::Connection& conn, std::string_view session_id,
                                  const std::function<SessionEntry(std::optional<EntryId> parent)>& build) {
  return sqlite::with_write_transaction(conn, [&] {
    std::optional<EntryId> parent;
    {
      auto st = conn.cached("SELECT leaf_id FROM sessions WHERE session_id = ?1");
      st.bind(1, session_id);
      // Parent stays absent both for a session with no leaf yet and for an unknown session.
      if (st.step()) {
        if (auto leaf = st.optional_text(0)) parent = EntryId(std::move(*leaf));
      }
    }
    SessionEntry entry = build(std::move(parent));
    append_entry(conn, session_id, entry);  // a savepoint inside this transaction
    return entry;
  });
}

void create_session_with_id(sqlite::Connection& conn, std::string_view session_id, std::string_view cwd) {
  create_session_with_id_parent_and_message(conn, session_id, cwd, std::nullopt, std::nullopt);
}

// A new session starts as an unnamed chat with no leaf, no entries and a placeholder title at
// revision 0. That is the state in which set_session_title accepts an automatic title.
void create_session_with_id_parent_and_message(sqlite::Connection& conn, std::string_view session_id,
                                               std::string_view cwd, OptionalText parent_session_id,
                                               OptionalText parent_message_id) {
  const std::string now = store_now(conn);
  auto st = conn.prepare(
      "INSERT INTO sessions (session_id, cwd, created_at, updated_at, name, leaf_id, entry_count,"
      " parent_session_id, parent_session_message_id, session_scope, project_root, title_source,"
      " title_revision, title_policy_version, title_generated_from_entry_id, title_updated_at)"
      " VALUES (?1, ?2, ?3, ?3, NULL, NULL, 0, ?4, ?5, 'chat', NULL, 'placeholder', 0, 1, NULL, NULL)");
  st.bind(1, session_id).bind(2, cwd).bind(3, now).bind(4, parent_session_id).bind(5, parent_message_id);
  st.run();
}

std::string create_session_with_parent_and_message(sqlite::Connection& conn, std::string_view cwd,
                                                   OptionalText parent_session_id, OptionalText parent_message_id) {
  std::string id = generate_uuid();
  create_session_with_id_parent_and_message(conn, id, cwd, parent_session_id, parent_message_id);
  return id;
}

// Entries and session go in one transaction, so a failure cannot leave one without the other.
void delete_session(sqlite::Connection& conn, std::string_view session_id) {
  sqlite::with_write_transaction(conn, [&] {
    auto entries = conn.prepare("DELETE FROM entries WHERE session_id = ?1");
    entries.bind(1, session_id);
    entries.run();
    auto row = conn.prepare("DELETE FROM sessions WHERE session_id = ?1");
    row.bind(1, session_id);
    row.run();
  });
  // Comes after the transaction, so a deletion that throws leaves the cached session alone.
  detail::forget_cached_session(conn, session_id);
}

// Returns true only when a row was written; an unknown session or a title that may not be replaced
// gives false.
bool set_session_title(sqlite::Connection& conn, std::string_view session_id, OptionalText title,
                       SessionTitleSource source, OptionalText generated_from_entry_id) {
  using S = SessionTitleSource;
  std::optional<std::string> new_name;
  if (title) {
    std::string_view trimmed = core::text::trim(*title);
    if (!trimmed.empty()) new_name = std::string(trimmed);
  }
  // A missing or all-blank title is a request to clear the name, whatever source the caller
  // passed.
  if (!new_name) source = S::Placeholder;

  // Read and write under one lock, so two writers cannot both build on the same revision.
  return sqlite::with_write_transaction(conn, [&]() -> bool {
    std::optional<std::string> stored_name;
    S current;
    std::int64_t revision;
    {
      auto st = conn.prepare("SELECT name, title_source, title_revision FROM sessions WHERE session_id = ?1");
      st.bind(1, session_id);
      if (!st.step()) return false;
      stored_name = st.optional_text(0);
      current = session_title_source_from_db(st.text_view(1));
      revision = st.integer(2);
    }
    // Two absent names count as equal; an absent and a present one do not.
    const bool unchanged = (!new_name && !stored_name) || (new_name && stored_name && *new_name == *stored_name);
    // A legacy title that is recognized as generated gets no protection: a placeholder or an
    // automatic title may replace it.
    const bool weak = current == S::Legacy && stored_name && is_known_legacy_auto_title(*stored_name);

    // Stays empty when the change is refused; otherwise it holds the revision to store.
    std::optional<std::int64_t> next;
    switch (source) {
      case S::Imported:
      case S::External:
      case S::Legacy:
      case S::Manual:
        // A weaker source never overwrites a stronger one. With equal or greater strength the
        // title is written, unless source and text are both the same.
        if (session_title_source_strength(source) < session_title_source_strength(current)) break;
        if (source == current && unchanged) break;
        // Revisions count changes within one source: a second, different manual title goes from 1
        // to 2, while a change of source starts again at 1.
        next = source == current ? revision + 1 : 1;
        break;
      case S::Placeholder:
        // Clearing works on a placeholder that still has a name and on a weak legacy title. Titles
        // from other sources stay as they are.
        if (current == S::Placeholder) {
          if (!unchanged) next = 0;
        } else if (weak) {
          next = 0;
        }
        break;
      case S::Automatic:
        if (current == S::Placeholder) {
          next = 1;
        } else if (current == S::Automatic) {
          // An automatic title may be improved once: revision 1 with new text becomes 2, and from
          // then on the test revision <= 1 refuses more.
          if (revision <= 1 && !unchanged) next = std::min<std::int64_t>(revision + 1, 2);
        } else if (current == S::Legacy && weak) {
          next = 1;
        }
        break;
    }
    if (!next) return false;

    const std::string now = store_now(conn);
    auto st = conn.prepare(
        "UPDATE sessions SET name = ?1, title_source = ?2, title_revision = ?3, title_policy_version = 1,"
        " title_generated_from_entry_id = ?4, title_updated_at = ?5, updated_at = ?5 WHERE session_id = ?6");
    st.bind(1, new_name)
        .bind(2, session_title_source_db_text(source))
        .bind(3, *next)
        .bind(4, generated_from_entry_id)
        .bind(5, now)
        .bind(6, session_id);
    st.run();
    return true;
  });
}

// Drops the result, so a refused change passes silently. A blank name is also treated as a
// placeholder further down.
void set_session_name(sqlite::Connection& conn, std::string_view session_id, OptionalText name) {
  set_session_title(conn, session_id, name, name ? SessionTitleSource::Manual : SessionTitleSource::Placeholder,
                    std::nullopt);
}

bool set_auto_session_name(sqlite::Connection& conn, std::string_view session_id, std::string_view title,
                           OptionalText generated_from_entry_id) {
  return set_session_title(conn, session_id, title, SessionTitleSource::Automatic, generated_from_entry_id);
}

// The listing queries look for the scopes 'chat' and 'project'; other text is stored as given but
// shows up in neither. An absent project_root clears the stored one.
void update_session_scope(sqlite::Connection& conn, std::string_view session_id, std::string_view scope,
                          std::string_view cwd, OptionalText project_root) {
  auto st = conn.prepare(
      "UPDATE sessions SET session_scope = ?2, cwd = ?3, project_root = ?4, updated_at = ?5 WHERE session_id = ?1");
  st.bind(1, session_id).bind(2, scope).bind(3, cwd).bind(4, project_root);
  st.bind(5, core::time::format_sqlite_datetime(conn.clock().wall()));
  st.run();
}

// The root identifies a project: saving a known root replaces its project_id, keeps created_at and
// brings an archived project back. A missing or blank name is bound as NULL, and COALESCE then
// keeps the stored one.
void upsert_project(sqlite::Connection& conn, std::string_view project_id, std::string_view root, OptionalText name) {
  std::optional<std::string_view> trimmed;
  if (name) {
    std::string_view t = core::text::trim(*name);
    if (!t.empty()) trimmed = t;
  }
  auto st = conn.prepare(
      "INSERT INTO projects (project_id, root, name, created_at, updated_at, archived_at)"
      " VALUES (?1, ?2, ?3, ?4, ?4, NULL)"
      " ON CONFLICT(root) DO UPDATE SET project_id = excluded.project_id,"
      " name = COALESCE(excluded.name, projects.name), updated_at = ?4, archived_at = NULL");
  st.bind(1, project_id)
      .bind(2, root)
      .bind(3, trimmed)
      .bind(4, core::time::format_sqlite_datetime(conn.clock().wall()));
  st.run();
}

}  // namespace tamsu::session
