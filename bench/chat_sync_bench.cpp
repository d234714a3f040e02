// The chat-sync cache of the canonical store on a real database file.
//
// Measures one batch of 1,000 `message.created` events with their message
// snapshots through the projection in one transaction (budget 150 ms), the
// unread counts of 50 conversations of 200 cached messages carrying
// envelopes (budget 50 ms), and one page of 200 messages (budget 5 ms).
//
// Run: build/bench/tamsu_bench_chat_sync_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "canonical_store.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"
#include "tamsu/session/sqlite.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using nlohmann::json;
using tamsu::session::sqlite::Connection;

constexpr const char* kAccount = "acct_me";

using Store = tamsu_bench::CanonicalStore;

// Takes the whole result instead of a bool, so the chat_sync calls that return Result<void> can be
// wrapped directly. The first failure ends the process.
void must(const Result<void>& r) {
  if (!r.ok()) std::abort();
}

// A cached cloud message as the stream carries it: sender, times and one
// text block, every third one a group envelope.
json message_snapshot(const std::string& conversation_id, std::int64_t sequence) {
  std::string text = "Message " + std::to_string(sequence) + " of a conversation that goes on for a while.";
  // Sequences 3, 6, 9 and so on take this branch. The group id is sequence / 6 in whole numbers,
  // so 3 gives g0, 6 and 9 both give g1, and 12 and 15 both give g2: from 6 on, two envelopes in a
  // row share one id.
  if (sequence % 3 == 0) {
    json group = {{"kind", "group-message"},
                  {"message", {{"id", "g" + std::to_string(sequence / 6)}, {"senderKind", "agent"}, {"text", text}}}};
    // The envelope replaces the plain text in the same text block, as a prefix followed by
    // base64url of the JSON. The message kind stays "text", so an envelope can be told from plain
    // text only by its content.
    text = std::string(chat_sync::kGroupMessagePrefix) + tamsu::core::text::encode_base64url(group.dump());
  }
  return {{"id", conversation_id + ":m" + std::to_string(sequence)},
          {"conversation_id", conversation_id},
          {"conversation_sequence", sequence},
          {"version", 1},
          {"client_message_id", "op-" + conversation_id + "-" + std::to_string(sequence)},
          {"kind", "text"},
          {"sender_account_id", sequence % 2 ? "acct_b" : kAccount},
          {"created_at", "2025-01-01T00:00:00Z"},
          {"content", {{"blocks", json::array({{{"type", "text"}, {"text", text}}})}}}};
}

void BM_ApplyThousandMessageEvents(benchmark::State& state) {
  Store store;
  must(chat_sync::upsert_conversation(store.conn, kAccount, {{"id", "c1"}, {"version", 1}}));
  // Serves as both stream position and conversation sequence, and is not reset between iterations.
  // The second iteration therefore adds messages 1001 to 2000 to c1, and the cache grows for as
  // long as the benchmark runs.
  std::int64_t next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Events are built while the timer is paused, so the measured part is the projection and its
    // transaction, without the cost of making the snapshots and their base64 text.
    std::vector<json> events;
    events.reserve(1000);
    for (int i = 0; i < 1000; ++i, ++next) {
      events.push_back({{"protocol_version", 2},
                        {"type", "message.created"},
                        {"stream_seq", next},
                        {"payload", {{"message", message_snapshot("c1", next)}}}});
    }
    state.ResumeTiming();
    // One transaction surrounds all 1,000 events. Without it SQLite would commit after each
    // writing statement, and the commits would be measured along with the projection.
    store.conn.exec("BEGIN IMMEDIATE;");
    for (const json& e : events) must(chat_sync::apply_event(store.conn, kAccount, e));
    store.conn.exec("COMMIT;");
  }
}
BENCHMARK(BM_ApplyThousandMessageEvents)->Unit(benchmark::kMillisecond);

void BM_UnreadCountsOfFiftyConversations(benchmark::State& state) {
  Store store;
  // Fills 50 * 200 = 10,000 messages in one transaction, of which 66 per conversation are
  // envelopes (sequences 3 to 198).
  store.conn.exec("BEGIN IMMEDIATE;");
  for (int c = 0; c < 50; ++c) {
    const std::string id = "c" + std::to_string(c);
    for (int seq = 1; seq <= 200; ++seq)
      must(chat_sync::upsert_message(store.conn, kAccount, message_snapshot(id, seq)));
  }
  store.conn.exec("COMMIT;");
  for (auto _ : state) {
    // Adds up the 50 counts so that each result is used. One iteration covers all 50
    // conversations, and the reported time is for the whole set, not for one count.
    std::int64_t total = 0;
    for (int c = 0; c < 50; ++c) {
      total += chat_sync::count_unread(store.conn, kAccount, "c" + std::to_string(c), 20).value();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_UnreadCountsOfFiftyConversations)->Unit(benchmark::kMillisecond);

void BM_MessagePageOfTwoHundred(benchmark::State& state) {
  Store store;
  store.conn.exec("BEGIN IMMEDIATE;");
  // Caches five times as many messages as one page returns, so the query has to pick its page out
  // of a longer conversation.
  for (int seq = 1; seq <= 1000; ++seq)
    must(chat_sync::upsert_message(store.conn, kAccount, message_snapshot("c1", seq)));
  store.conn.exec("COMMIT;");
  for (auto _ : state) {
    auto page = chat_sync::load_message_page(store.conn, kAccount, "c1", 400, 200);
    benchmark::DoNotOptimize(page.value().messages.size());
  }
}
BENCHMARK(BM_MessagePageOfTwoHundred)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
