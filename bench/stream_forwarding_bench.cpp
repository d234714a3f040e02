// The per-event path of a streamed answer inside a turn: the blank-argument
// watchdog, forwarding each event to the turn-event channel and collecting it;
// beside the answer's own path without it (the 1 MB stream of the SSE
// benchmark read from loopback, parsed by the OpenAI-family client and folded
// into one answer). Both are timed inside the same iteration, so "added_pct"
// (what the per-event path adds to the answer's path) holds under load. The
// in-memory pair sets the per-event path beside the fold alone.
//
// Run: build/bench/tamsu_bench_stream_forwarding_bench

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/runtime/request_options.hpp"
#include "tamsu/runtime/tool_calls.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/testing/fake_http_server.hpp"

#include "sse_stream.hpp"

namespace {

using namespace tamsu;
using provider::StreamEvent;

const std::vector<StreamEvent>& parsed_events() {
  static const std::vector<StreamEvent> events = [] {
    testing::FakeHttpServer server;
    server.set_fallback(testing::FakeResponse::event_stream(testing::split_every(bench::make_sse_stream(), 16384)));
    provider::openai::OpenAiProvider client;
    provider::CompletionRequest request;
    request.model = "bench";
    provider::RequestOptions options;
    options.provider = "bench";
    options.base_url = server.base_url() + "/v1";
    auto result = client.complete(std::move(request), std::move(options));
    auto* list = std::get_if<std::vector<StreamEvent>>(&result);
    return list ? *list : std::vector<StreamEvent>{};
  }();
  return events;
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One attempt's events as they arrive: watchdog, forwarding, collecting.
std::vector<StreamEvent> forward_and_collect(std::vector<StreamEvent> arriving,
                                             const runtime::turn_runner::TurnEventSender& sender) {
  runtime::ToolArgumentProgress progress;
  runtime::StreamForwardState forward;
  std::vector<StreamEvent> collected;
  for (StreamEvent& event : arriving) {
    if (progress.observe(event)) break;
    runtime::forward_stream_event(sender, event, forward);
    collected.push_back(std::move(event));
  }
  return collected;
}

void BM_FoldAlone(benchmark::State& state) {
  const auto& events = parsed_events();
  if (events.empty()) {
    state.SkipWithError("the stream did not parse");
    return;
  }
  for (auto _ : state) {
    auto folded = provider::CollectedResponse::from_events(events);
    benchmark::DoNotOptimize(folded);
  }
  state.counters["events"] = static_cast<double>(events.size());
}
BENCHMARK(BM_FoldAlone)->Unit(benchmark::kMillisecond);

void BM_PerEventPathThenFold(benchmark::State& state) {
  const auto& events = parsed_events();
  if (events.empty()) {
    state.SkipWithError("the stream did not parse");
    return;
  }
  auto [sender, receiver] = core::async::make_unbounded_channel<runtime::turn_runner::TurnEvent>();
  double fold_cpu = 0, path_cpu = 0;
  std::size_t forwarded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<StreamEvent> arriving = events;
    state.ResumeTiming();

    const double t0 = thread_cpu_seconds();
    std::vector<StreamEvent> collected = forward_and_collect(std::move(arriving), sender);
    const double t1 = thread_cpu_seconds();
    auto folded = provider::CollectedResponse::from_events(collected);
    const double t2 = thread_cpu_seconds();
    benchmark::DoNotOptimize(folded);
    path_cpu += t1 - t0;
    fold_cpu += t2 - t1;

    state.PauseTiming();
    while (receiver.try_receive()) ++forwarded;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["forwarded_per_iteration"] = static_cast<double>(forwarded) / n;
  state.counters["fold_cpu_ms"] = fold_cpu / n * 1e3;
  state.counters["path_cpu_ms"] = path_cpu / n * 1e3;
  state.counters["path_ns_per_event"] = path_cpu / n / static_cast<double>(events.size()) * 1e9;
  state.counters["path_vs_fold_pct"] = fold_cpu > 0 ? path_cpu / fold_cpu * 100.0 : 0.0;
}
BENCHMARK(BM_PerEventPathThenFold)->Unit(benchmark::kMillisecond);

// The whole answer over loopback: read, parse and fold, then the per-event
// path over the same events, each timed on its own.
void BM_LoopbackAnswerWithPerEventPath(benchmark::State& state) {
  testing::FakeHttpServer server;
  server.set_fallback(testing::FakeResponse::event_stream(testing::split_every(bench::make_sse_stream(), 16384)));
  provider::openai::OpenAiProvider client;
  auto [sender, receiver] = core::async::make_unbounded_channel<runtime::turn_runner::TurnEvent>();
  using Clock = std::chrono::steady_clock;
  Clock::duration answer{}, path{};
  for (auto _ : state) {
    provider::CompletionRequest request;
    request.model = "bench";
    provider::RequestOptions options;
    options.provider = "bench";
    options.base_url = server.base_url() + "/v1";
    const auto t0 = Clock::now();
    auto result = client.complete(std::move(request), std::move(options));
    auto* list = std::get_if<std::vector<StreamEvent>>(&result);
    if (list == nullptr) {
      state.SkipWithError("stream failed");
      return;
    }
    auto folded = provider::CollectedResponse::from_events(*list);
    const auto t1 = Clock::now();
    std::vector<StreamEvent> collected = forward_and_collect(std::move(*list), sender);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(folded);
    benchmark::DoNotOptimize(collected);
    answer += t1 - t0;
    path += t2 - t1;
    while (receiver.try_receive()) {
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double answer_ms = std::chrono::duration<double, std::milli>(answer).count() / n;
  const double path_ms = std::chrono::duration<double, std::milli>(path).count() / n;
  state.counters["answer_ms"] = answer_ms;
  state.counters["path_ms"] = path_ms;
  state.counters["added_pct"] = answer_ms > 0 ? path_ms / answer_ms * 100.0 : 0.0;
}
BENCHMARK(BM_LoopbackAnswerWithPerEventPath)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
