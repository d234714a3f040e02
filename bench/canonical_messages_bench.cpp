// Canonical session messages on a real database file.
//
// Measures 10,000 appends into one session, reporting the time of the first
// and of the last hundred (the sequence number and the session update must
// not grow with the session: the last hundred stay within 1.5 times the
// first), and an upsert whose values equal the stored message, which writes
// nothing (target: at most 0.5 ms).
//
// Run: build/bench/tamsu_bench_canonical_messages_bench

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using tamsu::session::sqlite::Connection;
using Clock = std::chrono::steady_clock;

struct Store {
  tamsu::testing::TempDir dir{"canonical-messages-bench"};
  tamsu::core::env::ScopedOverride root{"TAMSU_STORAGE_ROOT", dir.path().string()};
  Connection conn = [this] {
    auto c = Connection::open((dir.path() / "canonical-sessions.sqlite3").string(),
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    if (!initialize_schema(c).ok()) std::abort();
    c.exec(
        "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms) "
        "VALUES ('s1', 'direct-agent', 'Bench', 'active', 'human:me', 1, 1)");
    return c;
  }();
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

void BM_TenThousandAppendsIntoOneSession(benchmark::State& state) {
  // The quickest of the runs for each window: each append commits alone, so
  // one run's windows also carry the machine's other disk work.
  double first_ms = 1e9;
  double last_ms = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    state.ResumeTiming();
    Clock::time_point window_start = Clock::now();
    for (int i = 0; i < kAppends; ++i) {
      if (!persistence::messages::append_message_in_db(store.conn, message(i)).ok()) std::abort();
      if (i + 1 == kWindow) {
        first_ms = std::min(first_ms, std::chrono::duration<double, std::milli>(Clock::now() - window_start).count());
      }
      if (i + 1 == kAppends - kWindow) window_start = Clock::now();
    }
    last_ms = std::min(last_ms, std::chrono::duration<double, std::milli>(Clock::now() - window_start).count());
  }
  state.counters["first100_ms"] = first_ms;
  state.counters["last100_ms"] = last_ms;
  state.counters["last_over_first"] = last_ms / first_ms;
}
BENCHMARK(BM_TenThousandAppendsIntoOneSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnchangedUpsert(benchmark::State& state) {
  Store store;
  for (int i = 0; i < 1000; ++i) {
    if (!persistence::messages::append_message_in_db(store.conn, message(i)).ok()) std::abort();
  }
  auto request = message(500);
  request.id = persistence::messages::select_message_by_source(store.conn, "desktop-chat", "event-500")->value().id;
  request.created_at_ms =
      persistence::messages::select_message(store.conn, *request.id)->value().created_at_ms;
  for (auto _ : state) {
    auto r = persistence::messages::upsert_message_in_db(store.conn, request);
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_UnchangedUpsert)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
