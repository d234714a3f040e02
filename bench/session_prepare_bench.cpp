// Preparing the runtime of a new session in a small project (a git folder with
// instructions, settings and one skill): without plugins, and with one no-op
// plugin whose node host starts and answers session_start, beside `node -e 0`,
// the start of node alone. Each iteration prepares and drops a whole runtime.
//
// Run: build/bench/tamsu_bench_session_prepare_bench

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A storage root, a home folder and a project under one temporary folder; no
// credentials from the machine, so nothing asks the network.
class World {
 public:
  explicit World(bool with_plugin) {
    std::string pattern = (fs::temp_directory_path() / "tamsu-bench-prepare-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    project_ = root_ / "project";
    fs::create_directories(project_ / ".git");
    write(project_ / "AGENTS.md", "Run the tests before you finish.\n");
    write(project_ / ".tamsu/settings.json", R"({"project_name": "Bench", "project_context": "A small project."})");
    write(project_ / ".tamsu/skills/notes/SKILL.md", "---\nname: notes\ndescription: Keeps notes\n---\n# Notes\n");
    if (with_plugin) {
      write(root_ / "global/extensions/noop.js", "module.exports = (api) => { api.on('session_start', () => {}); };\n");
    }
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The environment of this world while the scope lives.
  std::list<core::env::ScopedOverride> scope() const {
    std::list<core::env::ScopedOverride> env;
    env.emplace_back("TAMSU_STORAGE_ROOT", (root_ / "global").string());
    env.emplace_back("HOME", (root_ / "home").string());
    for (const char* name : {"TAMSU_AUTH_PATH", "APP_DATA_DIR", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_OAUTH_TOKEN", "GOOGLE_API_KEY", "GEMINI_API_KEY", "GROQ_API_KEY", "XAI_API_KEY",
                             "OPENROUTER_API_KEY", "GITHUB_COPILOT_TOKEN", "GH_COPILOT_TOKEN"}) {
      env.emplace_back(name, std::nullopt);
    }
    return env;
  }

  const fs::path& project() const { return project_; }

 private:
  fs::path root_;
  fs::path project_;
};

void prepare_new_sessions(benchmark::State& state, bool with_plugin) {
  World world(with_plugin);
  auto env = world.scope();
  asio::io_context io;
  auto once = [&] {
    auto op =
        [](std::string cwd) -> asio::awaitable<std::optional<runtime::session_bootstrap::PreparedSessionRuntime>> {
      runtime::session_bootstrap::SessionBootstrapOptions options;
      options.cwd = std::move(cwd);
      co_return co_await runtime::session_bootstrap::prepare_session_runtime(std::move(options));
    };
    auto prepared = tamsu::testing::run_sync_on(io, op(world.project().string()));
    benchmark::DoNotOptimize(prepared->setup.system_prompt.size());
  };
  once();  // the database schema and the host script are written once
  for (auto _ : state) once();
}

void BM_PrepareNewSessionWithoutPlugins(benchmark::State& state) { prepare_new_sessions(state, false); }
BENCHMARK(BM_PrepareNewSessionWithoutPlugins)->Unit(benchmark::kMillisecond);

void BM_PrepareNewSessionWithOneNoopPlugin(benchmark::State& state) { prepare_new_sessions(state, true); }
BENCHMARK(BM_PrepareNewSessionWithOneNoopPlugin)->Unit(benchmark::kMillisecond);

void BM_NodeStart(benchmark::State& state) {
  core::process::Command command;
  command.program = "node";
  command.args = {"-e", "0"};
  for (auto _ : state) benchmark::DoNotOptimize(core::process::run(command).stdout_bytes.size());
}
BENCHMARK(BM_NodeStart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
