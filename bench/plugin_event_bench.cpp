// A hook event's round trip through the plugin runtime: the session context
// read and written, sent to a real node host with one no-op plugin, and its
// answer read back. On an empty session and on the 10,000-entry session of
// the session-store benchmark (after a first event, so each entry's JSON is
// already made), beside node parsing the same context text from a file,
// which every event costs node at least once.
//
// Run: build/bench/tamsu_bench_plugin_event_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "long_session.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/plugin_host/context.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;

constexpr const char* kEmptySession = "bench-empty";

struct PluginFixture {
  asio::io_context io;
  fs::path dir;
  runtime::extensions::PluginRuntime runtime;
  session::SessionConnection connection;

  PluginFixture() {
    auto& sessions = tamsu_bench::fixture();
    dir = sessions.dir / "plugins";
    fs::create_directories(dir);
    std::ofstream(dir / "noop.js") << "module.exports = (api) => { api.on('turn_start', () => {}); };\n";
    auto build = runtime::extensions::build_plugin_runtime(dir, {dir / "noop.js"}, false);
    runtime = tamsu::testing::run_sync_on(io, std::move(build));
    auto conn = session::open_db(sessions.db);
    session::create_session_with_id(conn, kEmptySession, "/bench");
    connection = session::SharedConnection::make(std::move(conn));
  }

  void bind(const char* session_id) { runtime.registry->bind_session_context(connection, session_id, std::nullopt); }

  void send_event() {
    auto op = runtime.registry->send_event(hooks::Event::TurnStart{1});
    benchmark::DoNotOptimize(tamsu::testing::run_sync_on(io, std::move(op)));
  }

  // The context object as the host writes it into the event message.
  std::string context_text() {
    auto op = runtime.registry->build_context();
    auto context = tamsu::testing::run_sync_on(io, std::move(op));
    std::string out;
    plugin_host::append_context_json(out, context);
    return out;
  }
};

PluginFixture& plugins() {
  static PluginFixture f;
  return f;
}

void BM_EventRoundTripEmptySession(benchmark::State& state) {
  auto& f = plugins();
  f.bind(kEmptySession);
  f.send_event();
  for (auto _ : state) f.send_event();
}
BENCHMARK(BM_EventRoundTripEmptySession)->Unit(benchmark::kMillisecond);

void BM_EventRoundTripLongSession(benchmark::State& state) {
  auto& f = plugins();
  f.bind(tamsu_bench::kSession);
  f.send_event();
  for (auto _ : state) f.send_event();
  state.counters["context_MB"] = static_cast<double>(f.context_text().size()) / 1e6;
}
BENCHMARK(BM_EventRoundTripLongSession)->Unit(benchmark::kMillisecond);

// node reads the file once, then times JSON.parse of its text; the time of
// one parse is the iteration's time.
void BM_NodeParseLongSessionContext(benchmark::State& state) {
  auto& f = plugins();
  f.bind(tamsu_bench::kSession);
  auto file = f.dir / "context.json";
  std::ofstream(file, std::ios::binary) << f.context_text();
  core::process::Command command;
  command.program = "node";
  command.args = {"-e",
                  "const t = require('fs').readFileSync(process.argv[1], 'utf8'); JSON.parse(t);"
                  "const s = process.hrtime.bigint(); JSON.parse(t);"
                  "console.log(Number(process.hrtime.bigint() - s) / 1e9);",
                  file.string()};
  for (auto _ : state) {
    auto out = core::process::run(command);
    state.SetIterationTime(std::stod(out.stdout_bytes));
  }
}
BENCHMARK(BM_NodeParseLongSessionContext)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
