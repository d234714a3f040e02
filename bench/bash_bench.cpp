// The shell tool against plain `bash -c` of the same command: `true` (the
// fixed cost of a call), `seq 100000` (many short lines) and 50 MB of output
// (reading, redaction and spooling to the artifacts folder). The baseline
// starts bash with posix_spawn and reads its output to the end; the tool runs
// in yolo mode with a progress sink, as the turn runner calls it. Each is
// measured five times; the ratio of the medians, tool / bash, is printed last.
// The CPU column is the whole process's (the tool reads on the blocking pool,
// the baseline on the caller's thread), the children's not counted: under
// load it moves less than the wall time.
//
// Run: build/bench/tamsu_bench_bash_bench

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "machine_load.hpp"
#include "tamsu/tools/bash/bash_tool.hpp"

extern char** environ;

namespace {

using tamsu::tools::BashTool;
using tamsu::tools::ToolContext;
using tamsu::tools::ToolExecutionPolicy;
using tamsu::tools::ToolResult;

const std::map<std::string, std::string>& commands() {
  static const std::map<std::string, std::string> c = {
      {"true", "true"},
      {"seq100k", "seq 100000"},
      {"out50MB", "yes 'a line of command output, 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c 50000000"},
  };
  return c;
}

std::size_t bash_c(const std::string& command) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string arg0 = "bash", arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out.size();
}

struct ToolRunner {
  BashTool tool;
  ToolContext ctx;
  std::filesystem::path artifacts;

  ToolRunner() {
    auto root = std::filesystem::temp_directory_path() / ("tamsu-bash-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    artifacts = root / "artifacts";
    ctx.cwd = root.string();
    ctx.artifacts_dir = artifacts.string();
    ctx.execution_policy = ToolExecutionPolicy::Yolo;
    ctx.progress = [](std::string_view chunk) { benchmark::DoNotOptimize(chunk.data()); };
  }
  ~ToolRunner() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(ctx.cwd), ec);
  }

  std::size_t run(const std::string& command) {
    asio::io_context io;
    std::size_t size = 0;
    asio::co_spawn(io, tool.execute(nlohmann::json{{"command", command}}, ctx, {}),
                   [&](std::exception_ptr, ToolResult r) { size = r.content.size(); });
    io.run();
    return size;
  }
  // Keeps the disk from filling across iterations; not part of the timing.
  void clean() {
    std::error_code ec;
    std::filesystem::remove_all(artifacts, ec);
  }
};

ToolRunner& runner() {
  static ToolRunner r;
  return r;
}

void BM_Tool(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(runner().run(command));
    state.PauseTiming();
    runner().clean();
    state.ResumeTiming();
  }
}

void BM_Bash(benchmark::State& state, const std::string& command) {
  for (auto _ : state) benchmark::DoNotOptimize(bash_c(command));
}

// Keeps the console table and remembers each run's real time per iteration.

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, command] : commands()) {
    int iterations = name == "out50MB" ? 3 : name == "seq100k" ? 30 : 200;
    benchmark::RegisterBenchmark(("bash_c/" + name).c_str(), BM_Bash, command)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(iterations)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("tool/" + name).c_str(), BM_Tool, command)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Iterations(iterations)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio tool / bash -c (real time), cores %s, load %s:\n", tamsu::bench::cpus().c_str(),
              tamsu::bench::loadavg().c_str());
  for (const auto& [name, command] : commands()) {
    auto tool = reporter.times.find("tool/" + name);
    auto bash = reporter.times.find("bash_c/" + name);
    if (tool == reporter.times.end() || bash == reporter.times.end() || bash->second <= 0) continue;
    std::printf("  %-8s %.2fx  (%.3f ms vs %.3f ms)\n", name.c_str(), tool->second / bash->second, tool->second,
                bash->second);
  }
  std::printf("goal: seq100k at most 1.2x\n");
  benchmark::Shutdown();
  return 0;
}
