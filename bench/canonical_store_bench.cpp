// The desktop's canonical store on a real database file.
//
// Measures initialize_schema on a current file (what every connection the
// store hands out pays), reopening an existing session with an unchanged
// request (title policy included), and 10,000 trivial jobs through the job
// slots against the same jobs straight through the blocking pool.
//
// Run: build/bench/tamsu_bench_canonical_store_bench

#include <benchmark/benchmark.h>

#include <asio/awaitable.hpp>

#include "canonical_store.hpp"
#include "tamsu/desktop/canonical_sessions/database_jobs.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/tools/blocking.hpp"

namespace {

using namespace tamsu::desktop::canonical_sessions;
using tamsu::session::sqlite::Connection;

using Store = tamsu_bench::CanonicalStore;

void BM_InitializeSchemaCurrent(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    auto r = initialize_schema(store.conn);
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_InitializeSchemaCurrent)->Unit(benchmark::kMicrosecond);

void BM_OpenExistingSessionUnchanged(benchmark::State& state) {
  Store store;
  OpenCanonicalSessionRequest request;
  request.kind = "project";
  request.title = "Release notes";
  request.created_by_identity_id = "human:me";
  request.project_id = "p1";
  request.project_name = "Tamsu";
  request.participant_identity_ids = {"agent:writer", "agent:reviewer"};
  if (!persistence::sessions::open_or_create_session_in_db(store.conn, request).ok()) std::abort();
  for (auto _ : state) {
    auto r = persistence::sessions::open_or_create_session_in_db(store.conn, request);
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_OpenExistingSessionUnchanged)->Unit(benchmark::kMicrosecond);

constexpr int kJobs = 10'000;

asio::awaitable<int> through_slots() {
  int sum = 0;
  for (int i = 0; i < kJobs; ++i) {
    auto job = [i]() -> Result<int> { return i; };
    auto r = co_await database_jobs::run(std::move(job));
    sum += r.value();
  }
  co_return sum;
}

asio::awaitable<int> through_pool() {
  int sum = 0;
  for (int i = 0; i < kJobs; ++i) {
    auto job = [i]() -> Result<int> { return i; };
    auto r = co_await tamsu::tools::run_blocking(std::move(job));
    sum += r.value();
  }
  co_return sum;
}

void BM_TenThousandJobsThroughSlots(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tamsu::testing::run_sync(through_slots()));
}
BENCHMARK(BM_TenThousandJobsThroughSlots)->Unit(benchmark::kMillisecond);

void BM_TenThousandJobsThroughRunBlocking(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tamsu::testing::run_sync(through_pool()));
}
BENCHMARK(BM_TenThousandJobsThroughRunBlocking)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
