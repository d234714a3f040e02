// The canonical store's read models on a generated store.
//
// The store: N sessions (N = 1,000 or 10,000) with 10 messages and 3
// participants each, 2,000 identities and 200 cloud groups with cached
// snapshots. Measures load_state_from_db and the catalog (and its summary
// statement alone) beside a reference that reads the same rows with one
// statement per table through the row readers; a reused open_db handout
// beside a new one; and a 200-message page with read receipts on sessions of
// 1,000 and 100,000 messages.
//
// Run: build/bench/tamsu_bench_canonical_read_models_bench

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_page.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/session_catalog.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using namespace tamsu::desktop::canonical_sessions::commands::catalog;
using tamsu::session::sqlite::Connection;

// Generates databases with recursive SQL and times the read models against plain reads of the same
// tables. A Store joins a temporary directory, the storage root override that makes open_db use
// it, and the connection; open must run before db. store_of builds one store per session count and
// keeps it, so the state and catalog benchmarks read the same rows, while the open_db and message
// page benchmarks make their own. Building always happens outside the timed loops.
struct Store {
  // The order of the members matters: root reads dir.path() while being constructed, and on
  // destruction conn goes first, before the override ends and the directory is removed.
  tamsu::testing::TempDir dir{"canonical-read-bench"};
  tamsu::core::env::ScopedOverride root{"TAMSU_STORAGE_ROOT", dir.path().string()};
  std::optional<DatabaseConnection> conn;

  // Dereferences the optional unchecked, so it is valid only between open and a reset of conn.
  Connection& db() { return conn->get(); }
  void open() {
    auto r = open_db();
    if (!r.ok()) std::abort();
    conn.emplace(std::move(r).value());
  }
};

// N sessions, 10 messages and 3 participants each, 2,000 identities, 200 cloud groups.
std::unique_ptr<Store> generated(int sessions) {
  auto store = std::make_unique<Store>();
  // The script creates no tables, so the database has to be opened, with its schema in place,
  // before it runs.
  store->open();
  const std::string count = std::to_string(sessions);
  // Every row is derived from a counter. Message 57 belongs to session 5 with sequence 7, and
  // session 5 has the participants 5, 12 and 19: the steps of 7 keep the three apart. Every fourth
  // identity is an agent, so human:0, the local profile, is set back to human afterwards. The
  // first 200 sessions are the groups with snapshots, so the count must be at least 200. WHERE
  // true is there for SQLite's parser, which would otherwise take ON CONFLICT for a join
  // condition.
  std::string script = R"sql(
    BEGIN;
    UPDATE local_profile SET human_identity_id = 'human:0';
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 2000)
    INSERT INTO identities (id, kind, display_name, source, human_id, avatar_key, metadata_json, created_at_ms,
      updated_at_ms)
    SELECT 'human:' || i, CASE WHEN i % 4 = 0 THEN 'agent' ELSE 'human' END, 'Name ' || i, 'local', 'acct_' || i,
      'a', '{"n":' || i || '}', i, i FROM n;
    UPDATE identities SET kind = 'human' WHERE id = 'human:0';
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < @COUNT@)
    INSERT INTO sessions (id, kind, title, status, created_by_identity_id, metadata_json, created_at_ms,
      updated_at_ms, last_message_at_ms)
    SELECT 'session:' || i, CASE WHEN i < 200 THEN 'group' ELSE 'direct' END, 'Title ' || i, 'active', 'human:0',
      '{"k":' || i || '}', i, i * 7 % 1000, i * 7 % 1000 FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < @COUNT@ * 3)
    INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms)
    SELECT 'session:' || (i / 3), 'human:' || ((i % 3) * 7 + (i / 3) % 1990), CASE WHEN i % 3 = 0 THEN 'admin'
      ELSE 'person' END, 'active', i FROM n WHERE true ON CONFLICT DO NOTHING;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < @COUNT@ * 10)
    INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text,
      content_json, status, sequence_num, created_at_ms, updated_at_ms)
    SELECT 'msg:' || i, 'session:' || (i / 10), 'human:1', 'user', 'text', 'Message text number ' || i,
      '{"blocks":[{"type":"text"}]}', 'sent', i % 10, i, i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 200)
    INSERT INTO chat_sync_conversations SELECT 'acct_0', 'conv-' || i, 'session:' || i, 1,
      '{"kind":"group","created_by_account_id":"acct_0","members":[' ||
      '{"account_id":"acct_0","membership_state":"active","role":"owner"},' ||
      '{"account_id":"acct_7","membership_state":"active","role":"member"}]}', 1 FROM n;
    COMMIT;
  )sql";
  // exec takes no bound parameters, so the count is put into the text. 7 is the length of the
  // placeholder, and the loop ends because the digits never bring it back.
  for (std::size_t at; (at = script.find("@COUNT@")) != std::string::npos;) script.replace(at, 7, count);
  store->db().exec(script.c_str());
  return store;
}

// Lives until the program exits. The library may call a benchmark function several times while it
// settles on an iteration count, and without this each call would generate the store again.
std::map<int, std::unique_ptr<Store>>& stores() {
  static std::map<int, std::unique_ptr<Store>> all;
  return all;
}
Store& store_of(int sessions) {
  // operator[] adds an empty pointer for a new count, which is then filled. Map entries do not
  // move, so the reference stays valid when another size is added.
  auto& slot = stores()[sessions];
  if (!slot) slot = generated(sessions);
  return *slot;
}

// The table text goes in as it stands and may carry an alias, as "session_participants p" does for
// its columns.
std::string all_of(std::string_view columns, std::string_view table) {
  return "SELECT " + std::string(columns) + " FROM " + std::string(table);
}

// One statement per table through the row readers: the floor the read models are measured against.
std::size_t reference(Connection& conn, bool with_messages) {
  // Each query builds its full list of rows before the size is added, so the reference pays for
  // decoding as the read models do. The sum gives the caller a result that the optimizer cannot
  // drop.
  std::size_t rows_read = 0;
  rows_read += rows::query_all(conn, all_of(rows::kIdentityColumns, "identities"), rows::canonical_identity_from_row)
                   .value()
                   .size();
  rows_read +=
      rows::query_all(conn, all_of(rows::kSessionColumns, "sessions"), rows::canonical_session_from_row).value().size();
  rows_read += rows::query_all(conn, all_of(rows::kParticipantColumns, "session_participants p"),
                               rows::canonical_participant_from_row)
                   .value()
                   .size();
  rows_read += rows::query_all(conn, all_of(rows::kDelegatedExchangeColumns, "delegated_exchanges"),
                               rows::canonical_delegated_exchange_from_row)
                   .value()
                   .size();
  rows_read += rows::query_all(conn, all_of(rows::kPresenceColumns, "presence"), rows::canonical_presence_from_row)
                   .value()
                   .size();
  // Messages far outnumber the other rows, 100,000 of them at 10,000 sessions. The catalog is
  // compared without them, the full state with them.
  if (with_messages) {
    rows_read +=
        rows::query_all(conn, all_of(rows::kMessageColumns, "session_messages"), rows::canonical_message_from_row)
            .value()
            .size();
    rows_read += rows::query_all(conn, all_of(rows::kContextSnapshotColumns, "context_snapshots"),
                                 rows::canonical_context_snapshot_from_row)
                     .value()
                     .size();
  }
  return rows_read;
}

void BM_LoadState(benchmark::State& state) {
  // Generates the store on first use, before the loop, so only loading is timed.
  Store& store = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = full_state::load_state_from_db(store.db());
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->messages.size());
  }
}
// The arguments are session counts, read through state.range(0). The same two are used by the
// references, so the rows can be compared pair by pair.
BENCHMARK(BM_LoadState)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor for BM_LoadState: the same store, with messages and context snapshots included.
void BM_StateReference(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(reference(store.db(), true));
}
BENCHMARK(BM_StateReference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Read this beside BM_CatalogReferenceWithoutMessages and BM_CatalogSummaries, which time the
// plain table reads and the summary statement separately.
void BM_Catalog(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = session_catalog::load_catalog_from_db(store.db());
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->summaries.size());
  }
}
BENCHMARK(BM_Catalog)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The summary statement alone: the window over every message that the catalog adds to the reference.
void BM_CatalogSummaries(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Runs the catalog's own statement text, so a change to kSummarySql shows here as well.
    auto r = rows::query_all(store.db(), session_catalog::kSummarySql, rows::canonical_session_summary_from_row);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->size());
  }
}
BENCHMARK(BM_CatalogSummaries)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor for BM_Catalog, with messages and context snapshots left out.
void BM_CatalogReferenceWithoutMessages(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(reference(store.db(), false));
}
BENCHMARK(BM_CatalogReferenceWithoutMessages)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OpenDbReused(benchmark::State& state) {
  Store store;
  store.open();
  // Gives the handout back, so that the first timed open_db finds an idle connection. In the loop
  // r ends with each iteration and returns it for the next; that return is timed too.
  store.conn.reset();
  for (auto _ : state) {
    auto r = open_db();
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_OpenDbReused)->Unit(benchmark::kMicrosecond);

void BM_OpenDbNew(benchmark::State& state) {
  Store store;
  store.open();
  store.conn.reset();
  for (auto _ : state) {
    // Closes the connection the previous iteration gave back, so open_db cannot reuse it. The
    // closing is part of the measured time, while the database file itself was already created
    // before the loop.
    connection_cache::close_idle();
    auto r = open_db();
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_OpenDbNew)->Unit(benchmark::kMicrosecond);

// One session of N local cloud group messages, every one cached in the chat stream.
std::unique_ptr<Store> long_group(int messages) {
  auto store = std::make_unique<Store>();
  store->open();
  // Counts from 1 to N, unlike the generator above, which starts at 0. Message i is stored under
  // the source event cloud-group:w followed by i, and its cached copy has the id w followed by i,
  // so the two can be matched. The other member's last read sequence lies far above every sequence
  // used, so that member has read each message on the page.
  std::string script = R"sql(
    BEGIN;
    INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms)
      VALUES ('g', 'group', 'G', 'active', 'human:me', 1, 1);
    INSERT INTO chat_sync_conversations VALUES ('acct_me', 'c', 'g', 1,
      '{"preferences":{"account_id":"acct_me"},"members":[{"account_id":"acct_me","membership_state":"active"},' ||
      '{"account_id":"acct_b","membership_state":"active","last_read_sequence":999999999}]}', 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @COUNT@)
    INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text,
      status, sequence_num, created_at_ms, updated_at_ms, source_transport, source_event_id)
    SELECT 'msg:' || i, 'g', 'human:me', 'user', 'text', 'text ' || i, 'sent', i, i, i, 'cloud-group',
      'cloud-group:w' || i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @COUNT@)
    INSERT INTO chat_sync_messages (account_id, message_id, conversation_id, conversation_sequence, version,
      snapshot_json, updated_at_ms)
    SELECT 'acct_me', 'w' || i, 'c', i, 1, '{"version":1,"sender_account_id":"acct_me"}', 1 FROM n;
    COMMIT;
  )sql";
  const std::string count = std::to_string(messages);
  for (std::size_t at; (at = script.find("@COUNT@")) != std::string::npos;) script.replace(at, 7, count);
  store->db().exec(script.c_str());
  return store;
}

// The session is built anew on every call of this function but outside the loop, so the 100,000
// inserts cost waiting time and not measured time.
void BM_MessagePageWithReceipts(benchmark::State& state) {
  auto store = long_group(static_cast<int>(state.range(0)));
  // Names no position in the session, only a limit of 200 and timeline order, so each iteration
  // asks for the same page.
  message_page::MessagePageQuery query{.session_id = "g", .limit = 200, .timeline_order = true};
  for (auto _ : state) {
    auto r = message_page::message_page_in_db(store->db(), query);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->messages.size());
  }
}
// Both sizes return at most 200 messages, so a gap between the two times shows work that grows
// with the session and not with the page.
BENCHMARK(BM_MessagePageWithReceipts)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
