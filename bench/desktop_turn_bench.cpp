// A desktop turn (begin, run, finish) of one text answer from the fake
// server on loopback, in a session of 1,000 stored entries, repeated 100
// times in the same session. The desktop's own work is begin (persona,
// identity and workspace reads, naming, the stored user message, the turn's
// configuration) plus finish (the session detail with its transcript);
// beside it stands the run of the landed turn runner for the same answer.
//
// Counters (medians over the iterations): desktop_ms per turn (wall) and
// desktop_cpu_ms (the process's CPU time over begin and finish), begin_ms,
// finish_ms, runner_ms, and turn 100's desktop work over turn 10's, each
// taken as the median of the five turns around it (one turn alone is mostly
// scheduling noise on a loaded machine).
//
// Run: build/bench/tamsu_bench_desktop_turn_bench

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "long_session.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop = tamsu::runtime::desktop;
using Clock = std::chrono::steady_clock;

constexpr int kStoredEntries = 1'000;
constexpr int kTurns = 100;

// CPU time of the whole process, so work done on its other threads between two readings is counted
// as well. A reading of 2 s and 500,000,000 ns gives 2,500.
double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy, since sorting would lose the turn order that turns_median depends on. An even
// count gives the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Turns `first` to `last`, counted from 1.
double turns_median(const std::vector<double>& v, int first, int last) {
  // Both ends are included: 8 to 12 takes indexes 7 to 11. The caller must keep first at 1 or more
  // and last within the list, as nothing is checked here.
  return median(std::vector<double>(v.begin() + (first - 1), v.begin() + last));
}

// The blank line ends the event; without it a reader would join it to the next one.
std::string sse_data(const nlohmann::json& value) { return "data: " + value.dump() + "\n\n"; }

// The answer is a stream of three events: the text, an empty delta carrying the finish reason, and
// the end marker. All three go out as one body part.
tamsu::testing::FakeResponse text_answer() {
  std::string body = sse_data({{"choices", {{{"index", 0}, {"delta", {{"content", "Noted."}}}}}}});
  body += sse_data({{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}});
  body += "data: [DONE]\n\n";
  return tamsu::testing::FakeResponse::event_stream({tamsu::testing::BodyPart{std::move(body)}});
}

// One value per turn in each list, in turn order, so the same index means the same turn in all
// five.
struct TurnFigures {
  std::vector<double> begin_ms, finish_ms, runner_ms, desktop_ms, desktop_cpu_ms;
};

// Each call builds its own directory, server, database and session, so the stored history starts
// again at 1,000 entries and grows only over these 100 turns.
TurnFigures run_turns() {
  std::string pattern = (fs::temp_directory_path() / "tamsu-bench-desktop-turn-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  fs::create_directories(root / "home");
  fs::create_directories(root / "project" / ".git");
  // The overrides come before the first open_sessions_db call, which is given no path, and stay in
  // place until the function returns. A list builds each one in its node and never moves it.
  std::list<tamsu::core::env::ScopedOverride> env;
  env.emplace_back("TAMSU_STORAGE_ROOT", (root / "global").string());
  env.emplace_back("HOME", (root / "home").string());
  env.emplace_back("OPENAI_API_KEY", "sk-bench");

  tamsu::testing::FakeHttpServer server;
  server.set_fallback(text_answer());
  {
    // The scope closes this filling connection before the session's own are opened.
    auto conn = desktop::open_sessions_db();
    tamsu::session::create_session_with_id(conn, tamsu_bench::kSession, (root / "project").string());
    std::optional<std::string> leaf;
    conn.exec("BEGIN;");
    for (int n = 0; n < kStoredEntries; ++n) {
      tamsu::session::append_entry(conn, tamsu_bench::kSession, tamsu_bench::make_entry(n, leaf));
    }
    conn.exec("COMMIT;");
  }

  tamsu::runtime::session_bootstrap::SessionRuntimeSetup setup{.conn = desktop::open_sessions_db()};
  // Opened from setup.conn, so that one has to be in place first.
  setup.sibling_conn = tamsu::runtime::open_sibling_conn(setup.conn);
  setup.session_id = tamsu_bench::kSession;
  setup.tool_context.cwd = (root / "project").string();
  setup.tool_context.artifacts_dir = (root / "artifacts").string();
  setup.tool_registry = tamsu::runtime::ToolRegistry::from_builtin_and_extensions(
      {}, tamsu::runtime::ToolSelection{tamsu::runtime::ToolSelection::Only{{"read"}}});
  setup.system_prompt = "You are a benchmark.";
  setup.thinking_level = "off";
  setup.request_metrics = std::make_shared<tamsu::runtime::turn_runner::SharedRequestMetrics>();
  setup.model.id = "bench-model";
  setup.model.provider = "openai";
  setup.model.context_window = 2'000'000;
  setup.model.max_tokens = 1000;
  // Sends the model's requests to the fake server, which gives the same answer to each.
  setup.model.base_url = server.base_url();
  auto session = desktop::DesktopRuntimeSession::from_setup(std::move(setup), true);

  TurnFigures figures;
  asio::io_context io;
  for (int i = 0; i < kTurns; ++i) {
    // The coroutine reaches its captures through this lambda object, so the lambda has a name and
    // outlives the run below; a temporary could be gone before the coroutine finishes.
    auto one = [&]() -> asio::awaitable<void> {
      // The CPU clock is read just outside the wall clock at both ends of begin and of finish, so
      // each CPU span covers its whole wall span.
      const double cpu_start = process_cpu_ms();
      const auto start = Clock::now();
      auto begun = desktop::begin_message_streaming(session, "Note turn " + std::to_string(i), {},
                                                    tamsu::core::CancellationToken());
      auto turn = co_await std::move(begun);
      const auto begun_at = Clock::now();
      const double cpu_begun = process_cpu_ms();
      auto running = turn.run({});
      auto result = co_await std::move(running);
      const double cpu_ran = process_cpu_ms();
      const auto ran_at = Clock::now();
      auto detail = desktop::finish_message_streaming(session, std::move(result));
      const auto finished_at = Clock::now();
      const double cpu_finished = process_cpu_ms();
      benchmark::DoNotOptimize(detail);
      figures.begin_ms.push_back(ms_between(start, begun_at));
      figures.runner_ms.push_back(ms_between(begun_at, ran_at));
      figures.finish_ms.push_back(ms_between(ran_at, finished_at));
      // The runner's time is left out: begin 3 ms, run 20 ms and finish 2 ms count as 5 ms.
      figures.desktop_ms.push_back(figures.begin_ms.back() + figures.finish_ms.back());
      figures.desktop_cpu_ms.push_back((cpu_begun - cpu_start) + (cpu_finished - cpu_ran));
    };
    tamsu::testing::run_sync_on(io, one());
    // An io_context that has run out of work stays stopped, and without the restart the next
    // turn's run would return at once.
    io.restart();
  }
  std::error_code ec;
  // A failed removal is ignored, so it cannot cost the figures already taken.
  fs::remove_all(root, ec);
  return figures;
}

// The time the library reports for an iteration includes filling the database and all 100 turns;
// the figures for the desktop's own work are in the counters.
void BM_DesktopTurns(benchmark::State& state) {
  std::vector<double> desktop_ms, desktop_cpu_ms, begin_ms, finish_ms, runner_ms, ratio, cpu_ratio;
  for (auto _ : state) {
    const auto figures = run_turns();
    desktop_ms.push_back(median(figures.desktop_ms));
    desktop_cpu_ms.push_back(median(figures.desktop_cpu_ms));
    // The late five turns over the early five: near 1 means the cost stays flat as the session
    // grows, while 6 ms against 3 ms gives 2.
    cpu_ratio.push_back(turns_median(figures.desktop_cpu_ms, 96, 100) / turns_median(figures.desktop_cpu_ms, 8, 12));
    begin_ms.push_back(median(figures.begin_ms));
    finish_ms.push_back(median(figures.finish_ms));
    runner_ms.push_back(median(figures.runner_ms));
    ratio.push_back(turns_median(figures.desktop_ms, 96, 100) / turns_median(figures.desktop_ms, 8, 12));
  }
  state.counters["desktop_ms"] = median(desktop_ms);
  state.counters["desktop_cpu_ms"] = median(desktop_cpu_ms);
  state.counters["cpu_turn100_over_turn10"] = median(cpu_ratio);
  state.counters["begin_ms"] = median(begin_ms);
  state.counters["finish_ms"] = median(finish_ms);
  state.counters["runner_ms"] = median(runner_ms);
  // The median of each iteration's own ratio, not a ratio of the two medians, so a slow iteration
  // is compared only with itself.
  state.counters["turn100_over_turn10"] = median(ratio);
}
// With three iterations each counter is the middle of three values, and one odd run does not set
// it.
BENCHMARK(BM_DesktopTurns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
