// The chat-sync batch and the local state read, each beside the bare SQL
// it cannot avoid, on a real database file.
//
// (1) An ordinary batch of 1,000 `message.created` events over 50 cached
//     conversations through `apply_on_connection` (stream check, projection,
//     pins, visibility, cursor, heads), beside the same message rows
//     inserted bare in one transaction: at most 3x.
// (2) `load_state` over 200 conversations of 500 cached messages each,
//     beside its recent-message window query alone: at most 2x.
//
// Run: build/bench/tamsu_bench_chat_sync_batch_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_store.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/batch.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/local_state.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/session/sqlite.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using nlohmann::json;

// Passed as the owning account to the chat_sync calls below, and also the sender of the
// even-numbered messages, so each conversation mixes this account's messages with those of acct_b.
constexpr const char* kAccount = "acct_me";
constexpr int kBatchEvents = 1000;
// Keep this a divisor of kBatchEvents: 1000 / 50 gives each conversation the same 20 messages,
// while a remainder would give some conversations one more than others.
constexpr int kBatchConversations = 50;

using Store = tamsu_bench::CanonicalStore;

// Aborts in release builds too, unlike assert, so a failed setup or apply cannot go on to report a
// timing for work that did not happen.
void must(bool ok) {
  if (!ok) std::abort();
}

// Builds the snapshot purely from its two arguments, so the same pair always gives the same ids:
// conversation c3 and sequence 7 give id c3:m7 and client_message_id op-c3-7. Callers that repeat
// a pair therefore get the same message again, not a new one.
json message_snapshot(const std::string& conversation_id, std::int64_t sequence) {
  return {{"id", conversation_id + ":m" + std::to_string(sequence)},
          {"conversation_id", conversation_id},
          {"conversation_sequence", sequence},
          {"version", 1},
          {"client_message_id", "op-" + conversation_id + "-" + std::to_string(sequence)},
          {"kind", "text"},
          {"sender_account_id", sequence % 2 ? "acct_b" : kAccount},
          {"created_at", "2025-01-01T00:00:00Z"},
          {"content",
           {{"blocks", json::array({{{"type", "text"},
                                     {"text", "Message " + std::to_string(sequence) +
                                                  " of a conversation that goes on for a while."}}})}}}};
}

std::string conversation_id(int c) { return "c" + std::to_string(c); }

// Caches conversations c0 to c(n-1), the ids conversation_id gives, so n has to cover the
// conversations that the later messages name. It opens its own transaction and so must not be
// called inside another one, since SQLite does not nest BEGIN.
void cache_conversations(Store& store, int n, const char* kind) {
  store.conn.exec("BEGIN IMMEDIATE;");
  for (int c = 0; c < n; ++c) {
    json snapshot = {{"id", conversation_id(c)},
                     {"version", 1},
                     {"kind", kind},
                     {"members", json::array({{{"account_id", kAccount}, {"last_read_sequence", 0}}})}};
    must(chat_sync::upsert_conversation(store.conn, kAccount, snapshot).ok());
  }
  store.conn.exec("COMMIT;");
}

// The batch's events, 20 per conversation, continuing the stream at `first`.
chat_sync::ChatSyncApplyRequest ordinary_batch(std::int64_t first) {
  chat_sync::ChatSyncApplyRequest request;
  request.account_id = kAccount;
  // Event i goes to conversation i % 50 with sequence i / 50 + 1, so neighbouring events belong to
  // different conversations. For example i = 123 becomes message 3 of c23, and the last event, i =
  // 999, becomes message 20 of c49.
  for (int i = 0; i < kBatchEvents; ++i) {
    // The stream position runs on from batch to batch, while the conversation sequences start at 1
    // again in each batch.
    const std::int64_t seq = first + i;
    json snapshot = message_snapshot(conversation_id(i % kBatchConversations), i / kBatchConversations + 1);
    request.events.emplace_back(json{{"protocol_version", 2},
                                     {"type", "message.created"},
                                     {"stream_seq", seq},
                                     {"conversation_id", conversation_id(i % kBatchConversations)},
                                     {"payload", {{"message", std::move(snapshot)}}}});
  }
  // The cursor and last_stream_seq both name the last event of the batch: with first = 1 they are
  // cursor-1000 and 1000, and the next batch has to start at 1001.
  request.cursor = "cursor-" + std::to_string(first + kBatchEvents - 1);
  request.last_stream_seq = first + kBatchEvents - 1;
  return request;
}

void BM_ApplyOrdinaryBatch(benchmark::State& state) {
  Store store;
  cache_conversations(store, kBatchConversations, "group");
  // Lives outside the loop because the store does too: the stream position that one iteration
  // leaves in the database is the one the next batch must continue.
  std::int64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Each batch carries the same message ids, c0:m1 onwards, so the rows of the previous
    // iteration must go first or the batch would meet messages that are already cached. The cached
    // conversations stay. This and the building of the request are kept out of the measured time.
    store.conn.exec("DELETE FROM chat_sync_messages;");
    auto request = ordinary_batch(next);
    next += kBatchEvents;
    state.ResumeTiming();
    auto result = chat_sync::apply_on_connection(store.conn, request);
    must(result.ok());
    benchmark::DoNotOptimize(result.value().changed_conversation_heads.size());
  }
}
BENCHMARK(BM_ApplyOrdinaryBatch)->Unit(benchmark::kMillisecond);

void BM_BareInsertOfTheBatchRows(benchmark::State& state) {
  Store store;
  cache_conversations(store, kBatchConversations, "group");
  // Holds the same 1,000 conversation and sequence pairs as ordinary_batch, in the same order, so
  // both benchmarks write the same messages. The JSON objects are built once up front, but turning
  // them into text with dump() happens inside the measured loop.
  std::vector<json> snapshots;
  for (int i = 0; i < kBatchEvents; ++i) {
    snapshots.push_back(message_snapshot(conversation_id(i % kBatchConversations), i / kBatchConversations + 1));
  }
  for (auto _ : state) {
    state.PauseTiming();
    store.conn.exec("DELETE FROM chat_sync_messages;");
    state.ResumeTiming();
    store.conn.exec("BEGIN IMMEDIATE;");
    // The statement is fetched once per iteration and reused for all the rows, so the SQL is not
    // prepared again for each message. Version and update time are constants in the SQL, which
    // leaves seven values to bind.
    auto insert = store.conn.cached(R"sql(
INSERT INTO chat_sync_messages (account_id, message_id, client_message_id, message_kind, conversation_id,
                                conversation_sequence, version, snapshot_json, updated_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, 0))sql");
    for (const json& s : snapshots) {
      insert.bind(1, kAccount).bind(2, s["id"].get<std::string>()).bind(3, s["client_message_id"].get<std::string>());
      insert.bind(4, "text").bind(5, s["conversation_id"].get<std::string>());
      insert.bind(6, s["conversation_sequence"].get<std::int64_t>()).bind(7, s.dump()).run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before the next row's bind calls.
      insert.reset();
    }
    // The commit is inside the measured time, so its write to the log counts towards the baseline.
    store.conn.exec("COMMIT;");
  }
}
BENCHMARK(BM_BareInsertOfTheBatchRows)->Unit(benchmark::kMillisecond);

// Together with kStateMessages this gives 200 * 500 = 100,000 cached messages, all written by
// fill_state before measuring starts.
constexpr int kStateConversations = 200;
constexpr int kStateMessages = 500;

// 200 conversations (every tenth direct) of 500 cached messages, every
// hundredth a model change.
void fill_state(Store& store) {
  store.conn.exec("BEGIN IMMEDIATE;");
  for (int c = 0; c < kStateConversations; ++c) {
    // The remainder is zero for c = 0, 10, ... 190, which makes 20 direct conversations and 180
    // groups.
    json snapshot = {{"id", conversation_id(c)}, {"version", 1}, {"kind", c % 10 ? "group" : "direct"}};
    must(chat_sync::upsert_conversation(store.conn, kAccount, snapshot).ok());
    for (int seq = 1; seq <= kStateMessages; ++seq) {
      json m = message_snapshot(conversation_id(c), seq);
      // Applies to sequences 100, 200, 300, 400 and 500, so each conversation has five such
      // messages, the newest one included.
      if (seq % 100 == 0) m["kind"] = "agent-model-change";
      must(chat_sync::upsert_message(store.conn, kAccount, m).ok());
    }
  }
  store.conn.exec("COMMIT;");
}

void BM_LoadState(benchmark::State& state) {
  Store store;
  fill_state(store);
  // The loop does not write to the cache itself, so one fill serves all iterations.
  for (auto _ : state) {
    auto loaded = chat_sync::load_state(store.conn, kAccount);
    must(loaded.ok());
    benchmark::DoNotOptimize(loaded.value().messages.size());
  }
}
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond);

void BM_RecentMessageWindowQueryAlone(benchmark::State& state) {
  Store store;
  fill_state(store);
  for (auto _ : state) {
    auto st = store.conn.cached(chat_sync::detail::kRecentMessagesSql);
    // Binds the library's own window constant with the library's own SQL text, so a change to
    // either one moves this baseline along with it.
    st.bind(1, kAccount).bind(2, chat_sync::kRecentMessageWindow);
    // Summing the length of the first column makes the loop fetch that text for each row, and
    // handing the sum to DoNotOptimize keeps the reads from being dropped.
    std::size_t bytes = 0;
    while (st.step()) bytes += st.text_view(0).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RecentMessageWindowQueryAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
