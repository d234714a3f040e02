// A 50-round turn against the fake server on loopback, without plugins: each
// answer asks for one `read` of a small file, the 51st answers with text. The
// real OpenAI-family client is wrapped so that every request is timed from
// the moment it is sent to the end of its stream ("provider"); the rest of a
// round, from the end of one stream to the sending of the next request, is
// the runner's overhead: folding and storing the answer (a SQLite commit),
// the tool batch and its stored result (another commit), the compaction
// check, the context of the next round and its request. CPU time is the
// process's over that gap, when neither the client nor the fake server runs.
//
// Prints one line per round, then the medians. Counters: overhead wall and CPU
// per round (median, ms), and round 50's overhead over round 5's, wall and
// CPU, round 5 taken as the median of rounds 3 to 7 and round 50 of rounds 46 to 50 (a single
// round's figure is mostly scheduling noise on a loaded machine).
//
// Run: build/bench/tamsu_bench_turn_rounds_bench

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kToolRounds = 50;

double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// When each request was sent and its stream ended, wall and process CPU.
struct Stamp {
  Clock::time_point sent, ended;
  double cpu_sent = 0, cpu_ended = 0;
};

class TimedProvider : public provider::Provider {
 public:
  explicit TimedProvider(provider::ProviderHandle inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  provider::StreamResult stream(provider::CompletionRequest request, provider::RequestOptions options,
                                provider::EventSender events) const override {
    Stamp stamp;
    stamp.sent = Clock::now();
    stamp.cpu_sent = process_cpu_ms();
    auto result = inner_->stream(std::move(request), std::move(options), std::move(events));
    stamp.ended = Clock::now();
    stamp.cpu_ended = process_cpu_ms();
    std::lock_guard lock(mutex_);
    stamps_.push_back(stamp);
    return result;
  }
  std::vector<Stamp> stamps() const {
    std::lock_guard lock(mutex_);
    return stamps_;
  }

 private:
  provider::ProviderHandle inner_;
  mutable std::mutex mutex_;
  mutable std::vector<Stamp> stamps_;
};

std::string sse_data(const nlohmann::json& value) { return "data: " + value.dump() + "\n\n"; }

testing::FakeResponse read_call_answer(int round) {
  nlohmann::json call = {{"index", 0},
                         {"id", "call_" + std::to_string(round)},
                         {"type", "function"},
                         {"function", {{"name", "read"}, {"arguments", R"({"path":"note.txt"})"}}}};
  std::string body = sse_data({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
  body +=
      sse_data({{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}});
  body += "data: [DONE]\n\n";
  return testing::FakeResponse::event_stream({testing::BodyPart{std::move(body)}});
}

testing::FakeResponse text_answer() {
  std::string body = sse_data({{"choices", {{{"index", 0}, {"delta", {{"content", "All read."}}}}}}});
  body += sse_data({{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}});
  body += "data: [DONE]\n\n";
  return testing::FakeResponse::event_stream({testing::BodyPart{std::move(body)}});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of the rounds from `first` to `last` (counted from 1).
double rounds_median(const std::vector<double>& v, int first, int last) {
  return median(std::vector<double>(v.begin() + (first - 1), v.begin() + last));
}

struct RoundFigures {
  std::vector<double> provider_ms, overhead_ms, overhead_cpu_ms;
};

RoundFigures run_turn_once(bool print) {
  std::string pattern = (fs::temp_directory_path() / "tamsu-bench-turn-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  std::ofstream(root / "note.txt") << "A small file the model reads every round.\n";

  testing::FakeHttpServer server;
  for (int i = 0; i < kToolRounds; ++i) server.enqueue(read_call_answer(i));
  server.enqueue(text_answer());

  auto conn = session::open_db(root / "sessions.db");
  const std::string session_id = "00000000-0000-4000-8000-000000000001";
  session::create_session_with_id(conn, session_id, root.string());
  {
    session::SessionEntry::Message m;
    m.base.id = session::EntryId::generate();
    m.base.timestamp = core::time::Instant::now();
    core::types::UserMessage user;
    user.content.push_back(core::types::ContentBlock::Text{"Read note.txt fifty times."});
    m.message = core::types::AgentMessage(std::move(user));
    session::append_entry(conn, session_id, session::SessionEntry(std::move(m)));
  }

  auto timed = std::make_shared<TimedProvider>(std::make_shared<provider::openai::OpenAiProvider>());
  runtime::turn_runner::TurnConfig config;
  config.conn = runtime::open_sibling_conn(conn);
  config.session_id = session_id;
  config.system_prompt = "You are a benchmark.";
  config.model.id = "bench-model";
  config.model.provider = "openai";
  config.model.context_window = 200000;
  config.model.max_tokens = 1000;
  config.provider = timed;
  config.base_url = server.base_url();
  config.tool_registry = runtime::ToolRegistry::from_builtin_and_extensions(
      {}, runtime::ToolSelection{runtime::ToolSelection::Only{{"read"}}});
  config.tool_context.cwd = root.string();
  config.tool_context.artifacts_dir = (root / "artifacts").string();
  config.request_metrics = std::make_shared<runtime::turn_runner::SharedRequestMetrics>();

  auto [tx, rx] = core::async::make_unbounded_channel<runtime::turn_runner::TurnEvent>();
  auto [back, result] = testing::run_sync(runtime::turn_runner::run_turn(std::move(config), std::move(tx), "go"));
  if (!result.ok()) throw std::runtime_error("turn failed: " + *result.error);

  const auto stamps = timed->stamps();
  if (stamps.size() != kToolRounds + 1) throw std::runtime_error("unexpected number of requests");
  RoundFigures figures;
  if (print) std::printf("round  provider_ms  overhead_ms  overhead_cpu_ms\n");
  for (int i = 0; i < kToolRounds; ++i) {
    const double provider = ms_between(stamps[i].sent, stamps[i].ended);
    const double overhead = ms_between(stamps[i].ended, stamps[i + 1].sent);
    const double cpu = stamps[i + 1].cpu_sent - stamps[i].cpu_ended;
    figures.provider_ms.push_back(provider);
    figures.overhead_ms.push_back(overhead);
    figures.overhead_cpu_ms.push_back(cpu);
    if (print) std::printf("%5d  %11.3f  %11.3f  %15.3f\n", i + 1, provider, overhead, cpu);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return figures;
}

void BM_FiftyToolRounds(benchmark::State& state) {
  bool first = true;
  std::vector<double> overhead, cpu, provider, ratio, cpu_ratio;
  for (auto _ : state) {
    auto figures = run_turn_once(first);
    first = false;
    overhead.push_back(median(figures.overhead_ms));
    cpu.push_back(median(figures.overhead_cpu_ms));
    provider.push_back(median(figures.provider_ms));
    ratio.push_back(rounds_median(figures.overhead_ms, 46, 50) / rounds_median(figures.overhead_ms, 3, 7));
    cpu_ratio.push_back(rounds_median(figures.overhead_cpu_ms, 46, 50) / rounds_median(figures.overhead_cpu_ms, 3, 7));
  }
  state.counters["provider_ms"] = median(provider);
  state.counters["overhead_ms"] = median(overhead);
  state.counters["overhead_cpu_ms"] = median(cpu);
  state.counters["round50_over_round5"] = median(ratio);
  state.counters["cpu_round50_over_round5"] = median(cpu_ratio);
}
BENCHMARK(BM_FiftyToolRounds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
