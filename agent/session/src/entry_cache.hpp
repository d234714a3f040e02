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
//
// A session's rows live in one shared block: every `EntryRef` and context
// message handed out shares its ownership, so handing out a long path counts
// references on one control block. Rows are appended to the block in place
// (a deque never moves its elements); a session read afresh gets a new block,
// and an old one lives on while anything handed out from it does.

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry_facts.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::session::detail {

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// Row indexes by entry id. It holds indexes only: the ids are read from the
// rows themselves, which never move.
class IdIndex {
 public:
  // Adds row `i`, unless an earlier row has the same id (that one is kept).
  void add(const std::deque<StoredEntry>& rows, std::size_t i);
  // kNoRow when no row has the id.
  std::size_t find(const std::deque<StoredEntry>& rows, std::string_view id) const;
  void clear();

 private:
  void grow(const std::deque<StoredEntry>& rows);
  std::vector<std::uint32_t> slots_;  // row index + 1; 0 is free
  std::size_t count_ = 0;
};

struct CachedSession {
  std::string session_id;
  std::shared_ptr<const std::string> shared_id;  // the text every row of the session refers to
  std::optional<std::string> created_at;         // of the session row; none without a row
  std::shared_ptr<std::deque<StoredEntry>> stored = std::make_shared<std::deque<StoredEntry>>();  // seq ascending
  // Per row, kept apart from the rows so a walk touches little memory:
  std::vector<std::int64_t> rowids;
  std::vector<std::size_t> parents;  // index of the parent row once that is known, else kNoRow
  std::vector<EntryFacts> facts;     // worked out on first use (`facts_at`)
  IdIndex by_id;
  // Rows whose parent id names no row read so far.
  std::vector<std::size_t> unresolved;
  std::size_t payload_bytes = 0;

  std::size_t size() const { return rowids.size(); }
  const StoredEntry& row(std::size_t i) const { return (*stored)[i]; }
  EntryRef ref(std::size_t i) const { return EntryRef(stored, &(*stored)[i]); }
  std::size_t find(std::string_view entry_id) const { return by_id.find(*stored, entry_id); }
  // Parses the row on first use; Kind::Unreadable when it does not read.
  const EntryFacts& facts_at(std::size_t i);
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
CachedSession& synced_session(sqlite::Connection& conn, std::string_view session_id);
// Root-first row indexes of the walk from `entry_id` to its root. The walk
// stops at a missing parent and at an entry it has already visited.
std::vector<std::size_t> path_to(const CachedSession& session, std::string_view entry_id);
std::vector<EntryRef> refs_of(const CachedSession& session, const std::vector<std::size_t>& path);

void forget_cached_session(sqlite::Connection& conn, std::string_view session_id);

}  // namespace tamsu::session::detail
