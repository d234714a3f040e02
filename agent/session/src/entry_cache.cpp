/*
 * Keeps recently used sessions' rows in memory, one cache per connection, and brings a session up
 * to date from the database when it is asked for. A sync checks that the cached rows still match,
 * loads just the rows after the last cached one, and links each to its parent by index. Row data,
 * rowids, facts and parent links are parallel lists, so one index means the same row in all of
 * them.
 */
#include "entry_cache.hpp"

#include "store_rows.hpp"

#include <mutex>

namespace tamsu::session::detail {

namespace {

// Bounds on what one connection keeps.
constexpr std::size_t kMaxSessions = 4;
// 256u << 20 is 268,435,456 bytes. The sum covers payload sizes alone, not the index or the other
// lists.
constexpr std::size_t kMaxPayloadBytes = 256u << 20;

struct EntryCache : sqlite::ConnectionState {
  std::list<CachedSession> sessions;  // most recently used first
};

// The cast gives null both for no state and for state of another type; either way a new cache is
// installed.
EntryCache& cache_of(sqlite::Connection& conn) {
  auto* cache = dynamic_cast<EntryCache*>(conn.state());
  if (!cache) {
    auto made = std::make_unique<EntryCache>();
    cache = made.get();
    conn.set_state(std::move(made));
  }
  return *cache;
}

void reset(CachedSession& s) {
  // What was handed out keeps the old block.
  s.stored = std::make_shared<std::deque<StoredEntry>>();
  s.rowids.clear();
  s.facts.clear();
  s.parents.clear();
  s.by_id.clear();
  s.unresolved.clear();
  s.payload_bytes = 0;
}

// Needs at least one cached row. A single lookup by seq detects a removed or replaced tail: a row
// put back under the same seq is still told apart by its rowid, id or timestamp.
bool last_row_unchanged(sqlite::Connection& conn, const CachedSession& s) {
  const StoredEntry& last = s.stored->back();
  auto st = conn.cached("SELECT rowid, entry_id, timestamp FROM entries WHERE session_id = ?1 AND seq = ?2");
  st.bind(1, s.session_id).bind(2, last.seq());
  if (!st.step()) return false;
  return st.integer(0) == s.rowids.back() && st.text_view(1) == last.entry_id() && st.text_view(2) == last.timestamp();
}

// A missing session and a null created_at both give an empty optional.
std::optional<std::string> created_at_of(sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT created_at FROM sessions WHERE session_id = ?1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return st.optional_text(0);
}

// Drops sessions from the least recently used end, but never the front one, even when it alone
// exceeds the byte limit; synced_session returns that one.
void evict(EntryCache& cache) {
  std::size_t total = 0;
  for (const auto& s : cache.sessions) total += s.payload_bytes;
  while (cache.sessions.size() > 1 && (cache.sessions.size() > kMaxSessions || total > kMaxPayloadBytes)) {
    total -= cache.sessions.back().payload_bytes;
    cache.sessions.pop_back();
  }
}

}  // namespace

// Open addressing with linear probing. A slot holds the row index plus one, so zero means empty.
// The table stays at most half full: with 16 slots the ninth id needs 18, so it grows to 32 first.
// For a duplicate id the first row wins.
void IdIndex::add(const std::deque<StoredEntry>& rows, std::size_t i) {
  if ((count_ + 1) * 2 > slots_.size()) grow(rows);
  const std::string_view id = rows[i].entry_id();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(id)&mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) {
      slots_[at] = static_cast<std::uint32_t>(i + 1);
      ++count_;
      return;
    }
    if (rows[slots_[at] - 1].entry_id() == id) return;
  }
}

std::size_t IdIndex::find(const std::deque<StoredEntry>& rows, std::string_view id) const {
  // With no slots, size() - 1 would wrap around and the probe would read outside the table.
  if (slots_.empty()) return kNoRow;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(id)&mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (rows[slots_[at] - 1].entry_id() == id) return slots_[at] - 1;
  }
  return kNoRow;
}

void IdIndex::clear() {
  slots_.clear();
  count_ = 0;
}

// Sizes start at 16 and double, because the masks need a power of two. Slots hold no hashes, so
// each id is read from rows and hashed again.
void IdIndex::grow(const std::deque<StoredEntry>& rows) {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
  count_ = 0;
  for (std::uint32_t slot : old) {
    if (slot != 0) add(rows, slot - 1);
  }
}

// Inside a transaction already open, the scope does nothing and leaves its end to whoever began
// it.
ReadScope::ReadScope(sqlite::Connection& conn) : conn_(conn), owns_(!conn.in_transaction()) {
  if (owns_) conn_.exec("BEGIN;");
}

ReadScope::~ReadScope() {
  if (!owns_) return;
  // An exception leaving a destructor would end the program, so failures of both statements are
  // swallowed.
  try {
    if (conn_.in_transaction()) conn_.exec("COMMIT;");
  } catch (const sqlite::Error&) {
    try {
      conn_.exec("ROLLBACK;");
    } catch (const sqlite::Error&) {
    }
  }
}

// Facts are worked out on first request. An unreadable entry is recorded as such, so it is not
// tried again on each call.
const EntryFacts& CachedSession::facts_at(std::size_t i) {
  EntryFacts& f = facts[i];
  if (f.kind == EntryFacts::Kind::Unknown) {
    const SessionEntry* entry = row(i).try_entry();
    if (entry) {
      f = facts_of(*entry);
    } else {
      f.kind = EntryFacts::Kind::Unreadable;
    }
  }
  return f;
}

// The session is moved to the front before any query, and both the error path and evict rely on
// that. Use the returned reference only until the next sync or forget on this connection, which
// may drop or reset the session.
CachedSession& synced_session(sqlite::Connection& conn, std::string_view session_id) {
  EntryCache& cache = cache_of(conn);
  auto it = cache.sessions.begin();
  while (it != cache.sessions.end() && it->session_id != session_id) ++it;
  if (it == cache.sessions.end()) {
    cache.sessions.emplace_front();
    cache.sessions.front().session_id = std::string(session_id);
    cache.sessions.front().shared_id = std::make_shared<const std::string>(session_id);
  } else if (it != cache.sessions.begin()) {
    cache.sessions.splice(cache.sessions.begin(), cache.sessions, it);
  }
  CachedSession& s = cache.sessions.front();

  try {
    std::optional<std::string> created_at = created_at_of(conn, session_id);
    if (created_at != s.created_at || (s.size() > 0 && !last_row_unchanged(conn, s))) reset(s);
    s.created_at = std::move(created_at);
    // With 7 as the last cached seq, the query starts at the next higher one; an empty session
    // reads from above 0.
    std::int64_t after = s.size() == 0 ? 0 : s.stored->back().seq();
    const std::size_t first_new = s.size();
    auto st = conn.cached(
        "SELECT seq, entry_id, parent_id, type, timestamp, payload, rowid FROM entries"
        " WHERE session_id = ?1 AND seq > ?2 ORDER BY seq");
    st.bind(1, session_id).bind(2, after);
    EntryRow columns;
    while (st.step()) {
      columns.seq = st.integer(0);
      columns.entry_id = st.text_view(1);
      columns.parent_id = st.optional_text(2);
      columns.type = st.text_view(3);
      columns.timestamp = st.text_view(4);
      const StoredEntry& stored = s.stored->emplace_back(s.shared_id, columns, st.text_view(5));
      s.payload_bytes += stored.payload_size();
      // The index passed must be that of the row just appended to stored, so this call has to stay
      // ahead of the pushes below.
      s.by_id.add(*s.stored, s.size());
      s.rowids.push_back(st.integer(6));
      s.parents.push_back(kNoRow);
      s.facts.emplace_back();
    }
    if (s.size() > first_new) {
      // Link parents by index; a parent may also arrive after its child.
      std::vector<std::size_t> pending;
      // Rows still waiting for a parent are tried again with the new ones. If row 2 names a parent
      // that only arrives later as row 5, it waits in unresolved until that sync sets parents[2]
      // to 5.
      pending.swap(s.unresolved);
      for (std::size_t i = first_new; i < s.size(); ++i) pending.push_back(i);
      for (std::size_t i : pending) {
        const std::optional<std::string_view> parent_id = s.row(i).parent_id();
        if (!parent_id) continue;
        const std::size_t found = s.find(*parent_id);
        if (found == kNoRow) {
          s.unresolved.push_back(i);
        } else {
          s.parents[i] = found;
        }
      }
    }
  } catch (...) {
    // A half-read session is not kept.
    cache.sessions.pop_front();
    throw;
  }
  evict(cache);
  return cache.sessions.front();
}

// Walks from the entry up to its root, then reverses: with row 2 under 1 and 1 under 0, the result
// is 0, 1, 2. An unknown id gives an empty path, and visited stops the walk if parent links form a
// loop.
std::vector<std::size_t> path_to(const CachedSession& session, std::string_view entry_id) {
  std::vector<std::size_t> path;
  const std::size_t start = session.find(entry_id);
  if (start == kNoRow) return path;
  std::vector<bool> visited(session.size(), false);
  for (std::size_t i = start; i != kNoRow && !visited[i]; i = session.parents[i]) {
    visited[i] = true;
    path.push_back(i);
  }
  return {path.rbegin(), path.rend()};
}

std::vector<EntryRef> refs_of(const CachedSession& session, const std::vector<std::size_t>& path) {
  std::vector<EntryRef> refs;
  refs.reserve(path.size());
  for (std::size_t i : path) refs.push_back(session.ref(i));
  return refs;
}

void forget_cached_session(sqlite::Connection& conn, std::string_view session_id) {
  auto* cache = dynamic_cast<EntryCache*>(conn.state());
  if (!cache) return;
  cache->sessions.remove_if([&](const CachedSession& s) { return s.session_id == session_id; });
}

}  // namespace tamsu::session::detail

namespace tamsu::session {

// Moves the cached sessions to a list that is never freed, so their destructors do not run and the
// memory goes back when the process ends. The mutex is needed because that list is shared by all
// connections. The connection's own cache is left empty and can be filled again.
void leave_cached_entries_to_exit(sqlite::Connection& conn) {
  auto* cache = dynamic_cast<detail::EntryCache*>(conn.state());
  if (!cache) return;
  // Held from a global, so a leak check does not count them.
  static std::mutex mutex;
  static auto* left = new std::list<std::list<detail::CachedSession>>();
  std::lock_guard lock(mutex);
  left->push_back(std::move(cache->sessions));
  cache->sessions.clear();
}

}  // namespace tamsu::session
