// Canonical session messages on a real database file.
//
// Measures 10,000 appends into one session, reporting the median append of
// the first and of the last hundred (the sequence number and the session
// update must not grow with the session: the last hundred stay within 1.5
// times the first), and an upsert whose values equal the stored message, which writes
// nothing (target: at most 0.5 ms).
//
// Run: build/bench/tamsu_bench_canonical_messages_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "canonical_store.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/session/sqlite.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using Clock = std::chrono::steady_clock;

struct Store : tamsu_bench::CanonicalStore {
  Store() {
    conn.exec(
        "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms) "
        "VALUES ('s1', 'direct-agent', 'Bench', 'active', 'human:me', 1, 1)");
  }
};

AppendCanonicalMessageRequest message(int i) {
  AppendCanonicalMessageRequest r;
  r.session_id = "s1";
  r.sender_identity_id = i % 2 ? "agent:a" : "human:me";
  r.sender_role = i % 2 ? "owned-agent" : "owner";
  r.message_kind = "text";
  r.content_text = "Message number " + std::to_string(i) + " with a few words of text in it.";
  r.source_transport = "desktop-chat";
  r.source_event_id = "event-" + std::to_string(i);
  return r;
}

constexpr int kAppends = 10'000;
constexpr int kWindow = 100;

// The median append of a window, in microseconds: a WAL checkpoint or the
// machine's other disk work lands on single appends, not on the window.
double median_us(std::vector<double> window) {
  std::nth_element(window.begin(), window.begin() + window.size() / 2, window.end());
  return window[window.size() / 2];
}

void BM_TenThousandAppendsIntoOneSession(benchmark::State& state) {
  double first_us = 1e9;
  double last_us = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    std::vector<double> took;
    took.reserve(kAppends);
    state.ResumeTiming();
    for (int i = 0; i < kAppends; ++i) {
      auto request = message(i);
      const auto start = Clock::now();
      if (!persistence::messages::append_message_in_db(store.conn, std::move(request)).ok()) std::abort();
      took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // The quickest of the runs for each window.
    first_us = std::min(first_us, median_us({took.begin(), took.begin() + kWindow}));
    last_us = std::min(last_us, median_us({took.end() - kWindow, took.end()}));
  }
  state.counters["first100_median_us"] = first_us;
  state.counters["last100_median_us"] = last_us;
  state.counters["last_over_first"] = last_us / first_us;
}
BENCHMARK(BM_TenThousandAppendsIntoOneSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedUpsert(benchmark::State& state) {
  Store store;
  for (int i = 0; i < 1000; ++i) {
    if (!persistence::messages::append_message_in_db(store.conn, message(i)).ok()) std::abort();
  }
  auto request = message(500);
  request.id = persistence::messages::select_message_by_source(store.conn, "desktop-chat", "event-500")->value().id;
  request.created_at_ms = persistence::messages::select_message(store.conn, *request.id)->value().created_at_ms;
  for (auto _ : state) {
    auto r = persistence::messages::upsert_message_in_db(store.conn, request);
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_UnchangedUpsert)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
