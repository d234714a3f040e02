#pragma once
// The entries of recently walked sessions, kept per connection.
//
// Entries never change once appended; a session's rows only grow, or vanish
// all at once when the session is deleted. So a cached session is brought up
// to date by reading the rows after the last cached seq, after checking that
// the session was not deleted and made again in the meantime (same creation
// time of its row) and that the last cached row is still the same row (same
// rowid, entry id and time stamp); if not, the session is read afresh. Rowids
// alone do not tell: a deleted session's rowids are handed out again.
// Payloads are parsed once, on first use.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamsu/session/store.hpp"

namespace tamsu::session::detail {

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

struct CachedRow {
  EntryRow row;
  std::int64_t rowid = 0;
  mutable std::shared_ptr<const SessionEntry> parsed;
};

struct CachedSession {
  std::string session_id;
  std::optional<std::string> created_at;  // of the session row; none without a row
  std::vector<CachedRow> rows;  // seq ascending
  // Per row: index of its parent row once that is known, else kNoRow. Kept
  // apart from the rows so a walk touches little memory.
  std::vector<std::size_t> parents;
  std::unordered_map<std::string, std::size_t> by_id;
  // Rows whose parent id names no row read so far.
  std::vector<std::size_t> unresolved;
  std::size_t payload_bytes = 0;
};

// Runs the reads of its scope in one read transaction (one snapshot), unless
// the connection already has a transaction open.
class ReadScope {
 public:
  explicit ReadScope(sqlite::Connection& conn);
  ReadScope(const ReadScope&) = delete;
  ~ReadScope();

 private:
  sqlite::Connection& conn_;
  bool owns_;
};

// The session's rows as they are now. Valid until the next cache call on the connection.
const CachedSession& synced_session(sqlite::Connection& conn, std::string_view session_id);
// Root-first indexes into `session.rows` of the walk from `entry_id` to its root.
// The walk stops at a missing parent and at an entry it has already visited.
std::vector<std::size_t> path_to(const CachedSession& session, std::string_view entry_id);
// The parsed payload; parsed on first use. Throws the reader's error.
const SessionEntry& parsed_entry(const CachedRow& row);
// Parses when possible; null when the payload does not read.
const SessionEntry* try_parsed_entry(const CachedRow& row);

void forget_cached_session(sqlite::Connection& conn, std::string_view session_id);

}  // namespace tamsu::session::detail
