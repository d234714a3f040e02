/*
 * Removes, archives and looks up sessions in the local store, and deletes the local copies of
 * cloud messages. The session commands run their statements through with_store on the connection
 * that on_connection lends. The two cloud commands open the account's own database instead and do
 * their reads and deletes inside one immediate transaction. Both collect message row references
 * and end in delete_message_rows_or_throw, which also refreshes the last-message time of the
 * sessions it touched.
 */
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "canonical_sessions/commands/on_connection.hpp"
#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/batch.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/local_state.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::lifecycle {

using session::sqlite::Connection;
namespace store = canonical_sessions::detail;
// The store's chat sync, not the commands' namespace of that name.
namespace chat_sync = canonical_sessions::chat_sync;

namespace {

// The body works with plain values or returns nothing; guarded turns its outcome into the Result
// that the commands hand back.
template <class Body>
auto with_store(Body&& body) {
  return detail::on_connection([&](Connection& conn) { return store::guarded([&] { return body(conn); }); });
}

// The statement must take the session id as ?1 and need no other parameter; ?1 may appear more
// than once.
void run_on_session(Connection& conn, const char* sql, std::string_view session_id) {
  auto st = conn.cached(sql);
  st.bind(1, session_id);
  st.run();
}

// Rows are deleted by message id alone, so each ref must carry the session its message really
// belongs to, or the wrong session gets its time refreshed. The set keeps the refresh to one per
// session: refs (m1, s1), (m2, s1), (m3, s2) give three deletes and two updates.
void delete_message_rows_or_throw(Connection& conn, const std::vector<MessageRowRef>& refs) {
  std::set<std::string> sessions;
  for (const auto& ref : refs) {
    auto st = conn.cached("DELETE FROM session_messages WHERE id = ?1");
    st.bind(1, ref.message_id);
    st.run();
    sessions.insert(ref.session_id);
  }
  for (const auto& session_id : sessions) {
    // This has to follow all the deletes, since the subquery looks at the messages that remain.
    // For a session left without messages MAX gives NULL.
    run_on_session(conn,
                   "UPDATE sessions SET last_message_at_ms = (SELECT MAX(created_at_ms) FROM session_messages "
                   "WHERE session_id = ?1) WHERE id = ?1",
                   session_id);
  }
}

std::vector<std::string> ids_of(const std::vector<MessageRowRef>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) out.push_back(ref.message_id);
  return out;
}

// The local copies of one cloud message. A cloud group copy's event id is
// its transport, ":" and the cloud id, maybe followed by ":" and more; the
// id is compared as text, never as a pattern.
std::vector<MessageRowRef> copies_of(Connection& conn, std::string_view cloud_message_id) {
  // The first 11 characters cover both cloud-group and cloud-group-agent. With transport
  // cloud-group and id m1, the row matches on "cloud-group:m1" or on the 11 + 2 + 2 = 15
  // characters "cloud-group:m1:", so "cloud-group:m1:2" is a copy and "cloud-group:m12" is not.
  // The + 2 counts the two colons.
  auto st = conn.cached(R"sql(
    SELECT id, session_id FROM session_messages
    WHERE (substr(source_transport, 1, 11) = 'cloud-group'
           AND (source_event_id = source_transport || ':' || ?1
                OR substr(source_event_id, 1, length(source_transport) + length(?1) + 2)
                   = source_transport || ':' || ?1 || ':'))
       OR (source_transport IN ('cloud-self-agent', 'canonical-fork-snapshot') AND source_event_id = ?1)
    ORDER BY session_id, sequence_num, id
  )sql");
  st.bind(1, cloud_message_id);
  std::vector<MessageRowRef> out;
  while (st.step()) out.push_back({st.text(0), st.text(1)});
  return out;
}

// Both ends are inclusive.
struct CachedRange {
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};

// The cached range of every conversation of the account, under each session
// id the conversation binds (as the append's cloud numbering binds them).
std::multimap<std::string, CachedRange> cached_ranges_by_session(Connection& conn, std::string_view account_id) {
  // Coverage is keyed by conversation first, then spread over session ids below. A conversation
  // without coverage adds no entry, so its messages can never count as covered.
  std::map<std::string, CachedRange> by_conversation;
  for (const auto& coverage : store::unwrap(chat_sync::load_coverage(conn, account_id))) {
    by_conversation[coverage.conversation_id] = {coverage.earliest_sequence, coverage.latest_sequence};
  }
  // A multimap, because two conversations may bind the same session id and each keeps its own
  // range.
  std::multimap<std::string, CachedRange> out;
  // A snapshot that is not valid JSON, or whose legacy_session_id is not text, yields NULL for the
  // third column, and the conversation then binds at most its own id and the client session id.
  auto st = conn.cached(R"sql(
    SELECT conversation_id, client_session_id,
           CASE WHEN json_valid(snapshot_json) AND json_type(snapshot_json, '$.legacy_session_id') = 'text'
                THEN json_extract(snapshot_json, '$.legacy_session_id') END
    FROM chat_sync_conversations WHERE account_id = ?1
  )sql");
  st.bind(1, account_id);
  while (st.step()) {
    const std::string conversation = st.text(0);
    auto range = by_conversation.find(conversation);
    if (range == by_conversation.end()) continue;
    // The set drops repeats: when the client session id equals the conversation id, the range is
    // entered once under it.
    std::set<std::string> sessions{conversation};
    if (auto client = st.optional_text(1)) sessions.insert(*client);
    if (auto legacy = st.optional_text(2)) sessions.insert(*legacy);
    for (const auto& session : sessions) out.emplace(session, range->second);
  }
  return out;
}

}  // namespace

Result<void> delete_session(std::string_view session_id) {
  return with_store([&](Connection& conn) {
    // Rows that refer to the session go first and the sessions row last, so no statement leaves
    // them pointing at a session already removed. An unknown id matches nothing and is not an
    // error.
    for (const char* sql :
         {"DELETE FROM kv_cache_entries WHERE session_id = ?1", "DELETE FROM context_snapshots WHERE session_id = ?1",
          "DELETE FROM presence WHERE session_id = ?1", "DELETE FROM delegated_exchanges WHERE session_id = ?1",
          "DELETE FROM session_messages WHERE session_id = ?1",
          "DELETE FROM session_participants WHERE session_id = ?1", "DELETE FROM sessions WHERE id = ?1"}) {
      run_on_session(conn, sql, session_id);
    }
  });
}

// SELECT EXISTS yields exactly one row holding 0 or 1, so the result of the step needs no check.
Result<bool> session_exists(std::string_view session_id) {
  return with_store([&](Connection& conn) {
    auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)");
    st.bind(1, session_id);
    st.step();
    return st.integer(0) != 0;
  });
}

// Changes only the status and the update time; messages and participants stay. An unknown id
// updates no row and still succeeds.
Result<void> archive_session(std::string_view session_id) {
  return with_store([&](Connection& conn) {
    auto st = conn.cached("UPDATE sessions SET status = 'archived', updated_at_ms = ?2 WHERE id = ?1");
    st.bind(1, session_id).bind(2, now_ms(conn));
    st.run();
  });
}

// For callers that already hold a connection, such as the mirror merge inside its own transaction.
// The returned ids are those passed in, in the same order, whether or not a row was found for
// them.
Result<std::vector<std::string>> delete_message_rows(Connection& conn, const std::vector<MessageRowRef>& refs) {
  return store::guarded([&] {
    delete_message_rows_or_throw(conn, refs);
    return ids_of(refs);
  });
}

// The reverse of the match in copies_of: "cloud-group:m1:2" under cloud-group gives m1. When no
// second colon follows, find returns npos and substr takes the whole rest.
std::optional<std::string> canonical_cloud_message_id(std::string_view source_transport,
                                                      std::string_view source_event_id) {
  std::string id;
  if (source_transport == "cloud-group" || source_transport == "cloud-group-agent") {
    // The colon belongs to the prefix so that an event id starting "cloud-group-agent:" is not
    // accepted under the shorter transport cloud-group.
    const std::string prefix = std::string(source_transport) + ":";
    if (!source_event_id.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = source_event_id.substr(prefix.size());
    id = std::string(rest.substr(0, rest.find(':')));
  } else if (source_transport == "cloud-self-agent" || source_transport == "canonical-fork-snapshot") {
    // A local fork's own copy ("fork-snapshot:<fork>:<source>:<message>")
    // shares the transport with the cloud's snapshot of a forked chat, but
    // copies no cloud message.
    if (source_transport == "canonical-fork-snapshot" && source_event_id.starts_with("fork-snapshot:")) {
      return std::nullopt;
    }
    id = std::string(source_event_id);
  }
  // Reached with an empty id by every other transport, by an empty event id and by a bare
  // "cloud-group:".
  if (id.empty()) return std::nullopt;
  return id;
}

// An account id passed in wins over the active one; the active account only fills the gap. Success
// with an empty list means that no local copy existed.
Result<std::vector<std::string>> desktop_canonical_delete_cloud_message(std::string cloud_message_id,
                                                                        std::optional<std::string> account_id) {
  const std::string cloud_id(core::text::trim(cloud_message_id));
  if (cloud_id.empty()) return Failure{"Cloud message id is required"};
  std::optional<cloud_account::CloudAccountStorageActivation> active;
  // A lookup that throws ends the command even if the caller named an account, while an empty
  // result matters only when none was named.
  try {
    active = cloud_account::cloud_account_storage_current();
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  if (!account_id && active) account_id = active->account_id;
  if (!account_id) return Failure{"Cloud account identity is unavailable"};
  const std::string account(core::text::trim(*account_id));
  auto conn = chat_sync::open_account_db(account);
  if (!conn.ok()) return Failure{conn.error()};
  // The deletion mark and the removal of the copies share one transaction, so the cache and the
  // session messages change together.
  return store::in_immediate_transaction(conn->get(), [&] {
    store::unwrap(chat_sync::mark_message_deleted(conn->get(), account, cloud_id));
    const auto copies = copies_of(conn->get(), cloud_id);
    delete_message_rows_or_throw(conn->get(), copies);
    return ids_of(copies);
  });
}

// A copy is removed when its cloud id is absent from the cache and its sequence lies in a cached
// range. With range 10 to 20, an uncached message at 15 goes, while one at 25 stays.
Result<std::vector<std::string>> desktop_canonical_prune_missing_cloud_messages(std::string account_id) {
  const std::string account(core::text::trim(account_id));
  if (account.empty()) return Failure{"Cloud account id is required"};
  // The account's own file, refused when another account is signed in.
  auto conn = chat_sync::open_account_db(account);
  if (!conn.ok()) return Failure{conn.error()};
  Connection& c = conn->get();
  // Cache, ranges and messages are read in the same transaction as the delete, so no other writer
  // can cache a message between the check and its removal.
  return store::in_immediate_transaction(c, [&] {
    std::unordered_set<std::string> cached;
    {
      auto st = c.cached("SELECT message_id FROM chat_sync_messages WHERE account_id = ?1");
      st.bind(1, account);
      while (st.step()) cached.insert(st.text(0));
    }
    const auto ranges = cached_ranges_by_session(c, account);
    std::vector<MessageRowRef> missing;
    // Without any range nothing can be covered, so the scan is skipped.
    if (!ranges.empty()) {
      auto st = c.cached(R"sql(
        SELECT id, session_id, source_transport, source_event_id, sequence_num FROM session_messages
        WHERE source_transport IN ('cloud-group', 'cloud-group-agent', 'cloud-self-agent', 'canonical-fork-snapshot')
          AND source_event_id IS NOT NULL
        ORDER BY session_id, sequence_num, id
      )sql");
      while (st.step()) {
        // The views are used before the next step, which may invalidate the column text; the
        // returned id is a string of its own.
        const auto cloud_id = canonical_cloud_message_id(st.text_view(2), st.text_view(3));
        // No id means the row copies no cloud message, such as a local fork's own copy, and it is
        // kept.
        if (!cloud_id || cached.contains(*cloud_id)) continue;
        // Only where the cache covers this part of the conversation: what it
        // never held is not missing from it.
        const std::int64_t sequence = st.integer(4);
        // One range must hold the sequence by itself: ranges 1 to 5 and 10 to 15 under the same
        // session do not cover 7.
        auto [from, to] = ranges.equal_range(st.text(1));
        const bool covered = std::any_of(from, to, [&](const auto& entry) {
          return entry.second.earliest <= sequence && sequence <= entry.second.latest;
        });
        if (covered) missing.push_back({st.text(0), st.text(1)});
      }
    }
    // Deletion waits until the scan has ended, so the rows do not change under the open select.
    delete_message_rows_or_throw(c, missing);
    return ids_of(missing);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::lifecycle
