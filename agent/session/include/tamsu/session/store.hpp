#pragma once
// Rows of `sessions.db`: appending entries, session rows with their titles,
// projects, and the queries over them.
//
// Every operation takes an open connection (see schema.hpp). Failures throw:
// `sqlite::Error` with SQLite's text, `EntryReadError` (a
// `core::json::ReadError` naming the session and entry) for a payload that
// does not read, `StoreError` for the store's own sentences. "Not found" is an
// empty result, never an error. Writes that take several statements run in one
// write transaction, retried while another connection holds the lock.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/titles.hpp"

namespace tamsu::session {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EntryRow {
  std::string session_id;
  std::int64_t seq = 0;
  std::string entry_id;
  std::optional<std::string> parent_id;
  std::string type;
  std::string timestamp;
  std::string payload;
  bool operator==(const EntryRow&) const = default;
};

// A row whose payload does not read: the reader's error, naming the row.
class EntryReadError : public core::json::ReadError {
 public:
  EntryReadError(const EntryRow& row, const core::json::ReadError& cause);
  const std::string& session_id() const { return session_id_; }
  const std::string& entry_id() const { return entry_id_; }

 private:
  std::string session_id_;
  std::string entry_id_;
};

// A stored entry as the path reads hand it out: the row and the entry its
// payload holds. Entries never change once appended, so one immutable copy is
// shared by the connection's entry cache and every caller, on any thread.
//
// The payload is read when the entry is made. A long session is held once, as
// entries: the row's columns are those the entry gives (its ids, type and time
// stamp, as the store writes them), and the session id is one text shared by
// the session's entries. Only a row the entry would not give again keeps its
// own copy: a payload that does not read, members this program does not know,
// or columns that say otherwise than the payload.
class StoredEntry {
 public:
  // Throws what reading throws, except EntryReadError (kept for `entry`).
  explicit StoredEntry(EntryRow row);
  // The row of `session_id` with `columns` (their session id and payload are
  // not read) and the payload's text.
  StoredEntry(std::shared_ptr<const std::string> session_id, const EntryRow& columns, std::string_view payload);
  StoredEntry(const StoredEntry&) = delete;
  StoredEntry& operator=(const StoredEntry&) = delete;

  const std::string& session_id() const { return *session_id_; }
  std::int64_t seq() const { return seq_; }
  std::string_view entry_id() const;
  std::optional<std::string_view> parent_id() const;
  std::string_view type() const;
  std::string timestamp() const;
  // The row's columns; its payload is empty (see `payload`).
  EntryRow row() const;
  // The payload's text as stored.
  std::string payload() const;
  std::size_t payload_size() const { return payload_size_; }
  // The row with its payload.
  EntryRow whole_row() const;
  // The entry; throws EntryReadError (again on every call) when the payload does not read.
  const SessionEntry& entry() const;
  // Null when the payload does not read.
  const SessionEntry* try_entry() const { return kept_ && kept_->error ? nullptr : &entry_; }

 private:
  // What the entry does not give again, for the few rows that need it.
  struct Kept {
    EntryRow row;  // payload empty
    std::optional<std::string> payload;
    std::exception_ptr error;
  };
  std::shared_ptr<const std::string> session_id_;
  std::int64_t seq_ = 0;
  std::size_t payload_size_ = 0;
  std::unique_ptr<const Kept> kept_;
  SessionEntry entry_;  // default when the payload does not read
};

using EntryRef = std::shared_ptr<const StoredEntry>;

// Compares what the entries hold, not which copies they are.
bool same_rows(std::span<const EntryRef> a, std::span<const EntryRef> b);

struct SessionRow {
  std::string session_id;
  std::string cwd;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> name;
  std::optional<std::string> leaf_id;
  std::int64_t entry_count = 0;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> parent_session_message_id;
  std::string session_scope;
  std::optional<std::string> project_root;
  SessionTitleSource title_source = SessionTitleSource::Placeholder;
  std::int64_t title_revision = 0;
  std::int64_t title_policy_version = 1;
  std::optional<std::string> title_generated_from_entry_id;
  std::optional<std::string> title_updated_at;
  bool operator==(const SessionRow&) const = default;
};

struct ProjectRow {
  std::string project_id;
  std::string root;
  std::optional<std::string> name;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  bool operator==(const ProjectRow&) const = default;
};

using OptionalText = std::optional<std::string_view>;

// The connection's clock as the store writes it: RFC 3339, UTC, "+00:00".
std::string store_now(const sqlite::Connection& conn);
// A random version-4 UUID, lower-case and hyphenated.
std::string generate_uuid();

// Writes ---------------------------------------------------------------------

// Stores the entry at the session's next position and makes it the leaf;
// returns its seq. A session without a row still gets the entry.
std::int64_t append_entry(sqlite::Connection& conn, std::string_view session_id, const SessionEntry& entry);

// Appends the entry `build` makes for the session's current leaf (none: a
// root entry) and makes it the leaf. The leaf is read inside the append's own
// write transaction, so entries written through different connections chain
// one after another; a failed read fails the append rather than starting a
// new root. Returns the entry stored.
SessionEntry append_entry_at_leaf(sqlite::Connection& conn, std::string_view session_id,
                                  const std::function<SessionEntry(std::optional<EntryId> parent)>& build);

void create_session_with_id(sqlite::Connection& conn, std::string_view session_id, std::string_view cwd);
void create_session_with_id_parent_and_message(sqlite::Connection& conn, std::string_view session_id,
                                               std::string_view cwd, OptionalText parent_session_id,
                                               OptionalText parent_message_id);
// Generates the session id and returns it.
std::string create_session_with_parent_and_message(sqlite::Connection& conn, std::string_view cwd,
                                                   OptionalText parent_session_id, OptionalText parent_message_id);

// Deletes the session's entries and its row together.
void delete_session(sqlite::Connection& conn, std::string_view session_id);

// Applies the title rules; true when the row was changed.
bool set_session_title(sqlite::Connection& conn, std::string_view session_id, OptionalText title,
                       SessionTitleSource source, OptionalText generated_from_entry_id);
// A name typed by the user (manual), or none (placeholder).
void set_session_name(sqlite::Connection& conn, std::string_view session_id, OptionalText name);
// An automatically derived title; true when the row was changed.
bool set_auto_session_name(sqlite::Connection& conn, std::string_view session_id, std::string_view title,
                           OptionalText generated_from_entry_id);

void update_session_scope(sqlite::Connection& conn, std::string_view session_id, std::string_view scope,
                          std::string_view cwd, OptionalText project_root);

// Inserts the project, or updates (and un-archives) the one with the same root.
void upsert_project(sqlite::Connection& conn, std::string_view project_id, std::string_view root, OptionalText name);

// Queries --------------------------------------------------------------------

std::vector<EntryRow> get_entries(sqlite::Connection& conn, std::string_view session_id);
std::optional<EntryRow> get_entry(sqlite::Connection& conn, std::string_view session_id, std::string_view entry_id);
std::optional<SessionRow> get_session(sqlite::Connection& conn, std::string_view session_id);
// "chat" sessions of the directory, most recently active first.
std::vector<SessionRow> list_sessions(sqlite::Connection& conn, std::string_view cwd);
std::vector<SessionRow> list_all_sessions(sqlite::Connection& conn);
// Projects not archived, most recently updated first.
std::vector<ProjectRow> list_projects(sqlite::Connection& conn);
std::optional<std::string> get_last_entry_timestamp(sqlite::Connection& conn, std::string_view session_id);
std::optional<std::string> get_last_message_timestamp(sqlite::Connection& conn, std::string_view session_id);

// The entry in the row's payload (the payload is the authority, not the
// columns). Throws EntryReadError.
SessionEntry parse_entry(const EntryRow& row);

// For a program about to exit: the entries the connection keeps for its
// sessions are left to the system instead of freed one allocation at a time
// (a long session's hundreds of thousands of pieces); what was handed out
// stays valid. The connection works on and reads the sessions afresh.
void leave_cached_entries_to_exit(sqlite::Connection& conn);

}  // namespace tamsu::session
