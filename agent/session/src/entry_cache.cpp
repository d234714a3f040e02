#include "entry_cache.hpp"

#include "store_rows.hpp"

namespace tamsu::session::detail {

namespace {

// Bounds on what one connection keeps.
constexpr std::size_t kMaxSessions = 4;
constexpr std::size_t kMaxPayloadBytes = 256u << 20;

struct EntryCache : sqlite::ConnectionState {
  std::list<CachedSession> sessions;  // most recently used first
};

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
  s.rows.clear();
  s.parents.clear();
  s.by_id.clear();
  s.unresolved.clear();
  s.payload_bytes = 0;
}

bool last_row_unchanged(sqlite::Connection& conn, const CachedSession& s) {
  const CachedRow& last = s.rows.back();
  auto st = conn.cached("SELECT rowid, entry_id, timestamp FROM entries WHERE session_id = ?1 AND seq = ?2");
  st.bind(1, s.session_id).bind(2, last.row.seq);
  if (!st.step()) return false;
  return st.integer(0) == last.rowid && st.text_view(1) == last.row.entry_id && st.text_view(2) == last.row.timestamp;
}

std::optional<std::string> created_at_of(sqlite::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT created_at FROM sessions WHERE session_id = ?1");
  st.bind(1, session_id);
  if (!st.step()) return std::nullopt;
  return st.optional_text(0);
}

void evict(EntryCache& cache) {
  std::size_t total = 0;
  for (const auto& s : cache.sessions) total += s.payload_bytes;
  while (cache.sessions.size() > 1 && (cache.sessions.size() > kMaxSessions || total > kMaxPayloadBytes)) {
    total -= cache.sessions.back().payload_bytes;
    cache.sessions.pop_back();
  }
}

}  // namespace

ReadScope::ReadScope(sqlite::Connection& conn) : conn_(conn), owns_(!conn.in_transaction()) {
  if (owns_) conn_.exec("BEGIN;");
}

ReadScope::~ReadScope() {
  if (!owns_) return;
  try {
    if (conn_.in_transaction()) conn_.exec("COMMIT;");
  } catch (const sqlite::Error&) {
    try {
      conn_.exec("ROLLBACK;");
    } catch (const sqlite::Error&) {
    }
  }
}

const CachedSession& synced_session(sqlite::Connection& conn, std::string_view session_id) {
  EntryCache& cache = cache_of(conn);
  auto it = cache.sessions.begin();
  while (it != cache.sessions.end() && it->session_id != session_id) ++it;
  if (it == cache.sessions.end()) {
    cache.sessions.emplace_front();
    cache.sessions.front().session_id = std::string(session_id);
  } else if (it != cache.sessions.begin()) {
    cache.sessions.splice(cache.sessions.begin(), cache.sessions, it);
  }
  CachedSession& s = cache.sessions.front();

  try {
    std::optional<std::string> created_at = created_at_of(conn, session_id);
    if (created_at != s.created_at || (!s.rows.empty() && !last_row_unchanged(conn, s))) reset(s);
    s.created_at = std::move(created_at);
    std::int64_t after = s.rows.empty() ? 0 : s.rows.back().row.seq;
    const std::size_t first_new = s.rows.size();
    auto st = conn.cached(std::string("SELECT ") + kEntryColumns +
                          ", rowid FROM entries WHERE session_id = ?1 AND seq > ?2 ORDER BY seq");
    st.bind(1, session_id).bind(2, after);
    while (st.step()) {
      CachedRow cached;
      cached.row = read_entry_row(st);
      cached.rowid = st.integer(7);
      s.payload_bytes += cached.row.payload.size();
      s.by_id.emplace(cached.row.entry_id, s.rows.size());
      s.rows.push_back(std::move(cached));
      s.parents.push_back(kNoRow);
    }
    if (s.rows.size() > first_new) {
      // Link parents by index; a parent may also arrive after its child.
      std::vector<std::size_t> pending;
      pending.swap(s.unresolved);
      for (std::size_t i = first_new; i < s.rows.size(); ++i) pending.push_back(i);
      for (std::size_t i : pending) {
        const auto& parent_id = s.rows[i].row.parent_id;
        if (!parent_id) continue;
        auto found = s.by_id.find(*parent_id);
        if (found == s.by_id.end()) {
          s.unresolved.push_back(i);
        } else {
          s.parents[i] = found->second;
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

std::vector<std::size_t> path_to(const CachedSession& session, std::string_view entry_id) {
  std::vector<std::size_t> path;
  auto start = session.by_id.find(std::string(entry_id));
  if (start == session.by_id.end()) return path;
  std::vector<bool> visited(session.rows.size(), false);
  for (std::size_t i = start->second; i != kNoRow && !visited[i]; i = session.parents[i]) {
    visited[i] = true;
    path.push_back(i);
  }
  return {path.rbegin(), path.rend()};
}

const SessionEntry& parsed_entry(const CachedRow& row) {
  if (!row.parsed) row.parsed = std::make_shared<const SessionEntry>(parse_entry(row.row));
  return *row.parsed;
}

const SessionEntry* try_parsed_entry(const CachedRow& row) {
  try {
    return &parsed_entry(row);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void forget_cached_session(sqlite::Connection& conn, std::string_view session_id) {
  auto* cache = dynamic_cast<EntryCache*>(conn.state());
  if (!cache) return;
  cache->sessions.remove_if([&](const CachedSession& s) { return s.session_id == session_id; });
}

}  // namespace tamsu::session::detail
