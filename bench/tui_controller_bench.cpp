// The terminal client's controller on the long conversation (10,000 entries)
// with a 50 MB request-metrics file: the transcript rebuild from the active
// path, and the footer composed twice (the second time with nothing new,
// which must neither read the metrics file again nor collect the session's
// figures again).
//
// Run: build/bench/tamsu_bench_tui_controller_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "long_session.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/monitor/record.hpp"

namespace {

using namespace tamsu;
using tamsu_bench::fixture;

// Tool titles and bodies as plain text: the rebuild's own work is measured.
class PlainRenderer : public tui::ContentRenderer {
 public:
  // The whole message comes back as one string and the width is ignored, so no markdown parsing or
  // wrapping enters the rebuild's time.
  std::vector<std::string> render_markdown(std::string_view m, std::size_t) const override { return {std::string(m)}; }
  std::string format_tool_call_title(std::string_view n, std::string_view a) const override {
    // At most 40 bytes of the arguments are copied, and shorter arguments come through whole.
    return std::string(n) + "(" + std::string(a.substr(0, 40)) + ")";
  }
  std::string format_tool_call_content(std::string_view, std::string_view a, bool) const override {
    return std::string(a);
  }
  std::string format_tool_result_content(std::string_view, const std::vector<core::types::ContentBlock>& c,
                                         const nlohmann::json*, const std::optional<std::string>&, bool,
                                         bool) const override {
    return cli::client::text_from_blocks(c, "\n");
  }
  std::string format_bash_visual_result_content(const tui::BashVisualResult&) const override { return {}; }
  std::string format_live_bash_result_content(std::string_view l, bool, std::size_t,
                                              const std::optional<std::string>&) const override {
    return std::string(l);
  }
};

// The static path is set by a lambda that runs once, so the first caller pays for writing the file
// and later calls only return the path. Both callers' setups reach it outside the timed part.
std::filesystem::path metrics_file() {
  static const std::filesystem::path path = [] {
    auto p = fixture().dir / "request-metrics.jsonl";
    std::ofstream out(p, std::ios::binary);
    std::uintmax_t written = 0;
    // The size is checked before each line, so the loop ends with the first line that reaches
    // 52,428,800 bytes. The file runs over by less than one line.
    for (int i = 0; written < 50u * 1024u * 1024u; ++i) {
      monitor::RequestCacheMetrics r;
      r.request_id = "request-" + std::to_string(i);
      // One record in ten (0, 10, 20 and so on) belongs to the measured session. The rest are
      // spread over seven other ids, so record 15 goes to "other-session-1", and a reader has to
      // pick its session's records out of the mix.
      r.session_id = i % 10 == 0 ? tamsu_bench::kSession : "other-session-" + std::to_string(i % 7);
      r.provider = "anthropic";
      r.model = "claude-x";
      r.stable_prefix_hash = std::string(64, 'a');
      r.full_request_hash = std::string(64, 'b');
      r.provider_messages_hash = std::string(64, 'c');
      r.tool_defs_hash = std::string(64, 'd');
      r.system_prompt_hash = std::string(64, 'e');
      r.cache_read_tokens = 1000 + i;
      r.cache_read_hit_rate_pct = 50.0;
      auto line = monitor::to_json_line(r) + "\n";
      written += line.size();
      out << line;
    }
    // The stream is closed as the lambda returns, which flushes the last lines before any caller
    // gets the path.
    return p;
  }();
  return path;
}

// Holds the receiving end of the command channel beside the controller that sends into it. Members
// go in reverse order, so the controller is destroyed before the receiver.
struct Controller {
  std::optional<core::async::UnboundedReceiver<tui::events::TuiCommand>> commands;
  std::unique_ptr<cli::client::TuiController> controller;

  Controller() {
    auto& f = fixture();
    auto [commands_tx, commands_rx] = core::async::make_unbounded_channel<tui::events::TuiCommand>();
    auto [approvals_tx, approvals_rx] = core::async::make_unbounded_channel<cli::client::PendingApprovalRequest>();
    commands.emplace(std::move(commands_rx));
    runtime::session_bootstrap::SessionRuntimeSetup setup{.conn = session::open_db(f.db)};
    setup.session_id = tamsu_bench::kSession;
    setup.model.id = "claude-x";
    setup.model.provider = "anthropic";
    setup.model.context_window = 200000;
    setup.tool_context.cwd = f.dir.string();
    setup.thinking_level = "off";
    setup.request_metrics_path = metrics_file();
    core::agent_session_runtime::AgentSessionRuntimeBootstrap bootstrap;
    // The handle is created from the bootstrap first, because the next statement moves both into
    // the host.
    auto handle = core::agent_session_runtime::create_agent_session_runtime(bootstrap, {f.dir.string(), {}});
    controller = std::make_unique<cli::client::TuiController>(
        core::agent_session_runtime::AgentSessionRuntimeHost{std::move(bootstrap), std::move(handle)},
        runtime::session_bootstrap::SessionUiOptions{}, std::move(setup), std::move(commands_tx),
        std::move(approvals_rx), std::make_shared<PlainRenderer>());
  }
};

// The connection and the renderer are made once outside the loop. Each iteration covers the
// rebuild and also the destruction of its result.
void BM_BuildTuiTranscript(benchmark::State& state) {
  auto& f = fixture();
  auto conn = session::open_db(f.db);
  PlainRenderer renderer;
  for (auto _ : state) {
    auto built = cli::client::build_tui_transcript(conn, tamsu_bench::kSession, renderer);
    benchmark::DoNotOptimize(built.first.roots().size());
  }
}
BENCHMARK(BM_BuildTuiTranscript)->Unit(benchmark::kMillisecond);

// Each iteration gets a new controller, so no figures kept from an earlier publish can shorten the
// timed call. Construction happens with the timer paused.
void BM_PublishFooterFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Controller c;
    state.ResumeTiming();
    c.controller->publish_footer();
    state.PauseTiming();
    while (c.commands->try_receive()) {
    }
    // The controller is torn down explicitly while the timer is still paused. Left to the end of
    // the scope, its destruction would fall after ResumeTiming and be counted.
    c.controller.reset();
    state.ResumeTiming();
  }
}
// The count is fixed because the library picks iterations from timed work alone and would not see
// the cost of the paused setup.
BENCHMARK(BM_PublishFooterFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PublishFooterRepeat(benchmark::State& state) {
  Controller c;
  // This untimed call does the first-time work, so that every timed call below is a repeat.
  c.controller->publish_footer();
  for (auto _ : state) {
    c.controller->publish_footer();
    // The channel is unbounded, so it is emptied in each iteration to keep commands from piling
    // up. This draining is part of the reported time.
    while (c.commands->try_receive()) {
    }
  }
}
BENCHMARK(BM_PublishFooterRepeat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
