// The session store on a long conversation: a generated session of 10,000
// entries (about 10 MB of payload: user prompts, assistant text and tool
// calls, tool results, one compaction) in a real database file.
//
// Measures open_db on the existing file, append_entry, and the active path
// and build_context: the first time on a connection, repeated, and again after
// one more entry is appended (entries already read are neither read, parsed
// nor copied again).
//
// Run: build/bench/tamsu_bench_session_store_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "long_session.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace {

using namespace tamsu::session;
namespace types = tamsu::core::types;

using namespace tamsu_bench;

void BM_OpenDb(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto conn = open_db(f.db);
    benchmark::DoNotOptimize(conn.handle());
  }
}
BENCHMARK(BM_OpenDb)->Unit(benchmark::kMicrosecond);

void BM_AppendEntry(benchmark::State& state) {
  auto& f = fixture();
  auto conn = open_db(f.db);
  for (auto _ : state) {
    state.PauseTiming();
    SessionEntry entry = f.another();
    state.ResumeTiming();
    benchmark::DoNotOptimize(append_entry(conn, kSession, entry));
  }
}
BENCHMARK(BM_AppendEntry)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_ActivePathFirst(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  std::optional<sqlite::Connection> conn;
  for (auto _ : state) {
    state.PauseTiming();
    conn.reset();  // closing, and freeing what it read, is not timed
    conn.emplace(open_db(f.db));
    state.ResumeTiming();
    rows = active_path(*conn, kSession).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["payload_MB"] = static_cast<double>(f.payload_bytes) / 1e6;
}
BENCHMARK(BM_ActivePathFirst)->Unit(benchmark::kMillisecond);

std::size_t path_size(sqlite::Connection& conn) { return active_path(conn, kSession).size(); }
std::size_t context_size(sqlite::Connection& conn) { return build_context(conn, kSession).messages.size(); }

// `read` again on one connection that has read the session once, with one
// more entry appended before each time when `append` is set.
void repeat(benchmark::State& state, std::size_t (*read)(sqlite::Connection&), bool append) {
  auto& f = fixture();
  auto conn = open_db(f.db);
  read(conn);
  for (auto _ : state) {
    if (append) {
      state.PauseTiming();
      append_entry(conn, kSession, f.another());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(read(conn));
  }
}

void BM_ActivePathRepeat(benchmark::State& state) { repeat(state, path_size, false); }
BENCHMARK(BM_ActivePathRepeat)->Unit(benchmark::kMillisecond);

void BM_BuildContextFirst(benchmark::State& state) {
  auto& f = fixture();
  std::size_t messages = 0;
  std::optional<sqlite::Connection> conn;
  for (auto _ : state) {
    state.PauseTiming();
    conn.reset();
    conn.emplace(open_db(f.db));
    state.ResumeTiming();
    messages = build_context(*conn, kSession).messages.size();
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_BuildContextFirst)->Unit(benchmark::kMillisecond);

void BM_BuildContextRepeat(benchmark::State& state) { repeat(state, context_size, false); }
BENCHMARK(BM_BuildContextRepeat)->Unit(benchmark::kMillisecond);

// A fixed count, so the session stays near its size for the ones after.
void BM_ActivePathAfterAppend(benchmark::State& state) { repeat(state, path_size, true); }
BENCHMARK(BM_ActivePathAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_BuildContextAfterAppend(benchmark::State& state) { repeat(state, context_size, true); }
BENCHMARK(BM_BuildContextAfterAppend)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
