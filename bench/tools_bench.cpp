// The file tools against the bare programs on the same input: grep beside
// `rg` and find beside `fd` (Debian: fdfind) on a generated tree of 20,000
// files, with the very arguments the tools pass, and read of a 50 MB file
// beside `head -n 2000` of it and beside `wc -l` of it (the whole pass the
// read makes to count the lines and check the text). The read runs on two
// copies of the file that differ only in how the kernel holds them: one just
// written line by line (its cache in small scattered pages, which the kernel
// copies out up to 2.5x slower) and one dropped from the cache and read back
// once, as a file read from disk sits there. Each baseline starts its program with
// posix_spawn and reads its output to the end; each tool call runs as the
// turn runner calls it. Five repetitions; the ratio of the medians,
// tool / bare, is printed last.
//
// Run: build/bench/tamsu_bench_tools_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "machine_load.hpp"
#include "tamsu/tools/find.hpp"
#include "tamsu/tools/grep.hpp"
#include "tamsu/tools/read.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tamsu::tools::Tool;
using tamsu::tools::ToolContext;
using tamsu::tools::ToolExecutionPolicy;
using tamsu::tools::ToolResult;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kBigFileBytes = 50'000'000;
constexpr std::uint64_t kLimit = 100000;

struct Fixture {
  fs::path root;
  fs::path tree;
  fs::path big;
  fs::path settled;
  std::string fd;

  // Drops the file's pages from the cache and reads it back in, as readahead
  // brings a file in from disk.
  static void settle(const fs::path& path) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    fdatasync(file);
    posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    char buffer[65536];
    while (read(file, buffer, sizeof buffer) > 0) {
    }
    close(file);
  }

  Fixture() {
    root = fs::temp_directory_path() / ("tamsu-tools-bench-" + std::to_string(getpid()));
    tree = root / "tree";
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = tree / ("pkg" + std::to_string(d)) / "src";
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream out(folder / ("file" + std::to_string(f) + (f % 2 ? ".txt" : ".rs")));
        for (int line = 0; line < 20; ++line) {
          out << "line " << line << " of file " << f << ((line + f) % 10 == 0 ? " needle" : " hay") << "\n";
        }
      }
    }
    big = root / "big.txt";
    std::ofstream out(big);
    std::string line = "a line of a large text file, 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ\n";
    for (std::size_t written = 0; written < kBigFileBytes; written += line.size()) out << line;
    out.close();
    settled = root / "settled.txt";
    fs::copy_file(big, settled);
    settle(settled);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      for (const char* name : {"fd", "fdfind"}) {
        if (fd.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) fd = (fs::path(dir) / name).string();
      }
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs a program to its end and returns the bytes it printed.
std::size_t run_bare(const std::vector<std::string>& argv, const fs::path* cwd = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::size_t size = 0;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) size += static_cast<std::size_t>(n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return size;
}

std::vector<std::string> rg_args() {
  std::vector<std::string> a = {"rg",          "--line-number",        "--no-heading",
                                "--max-count", std::to_string(kLimit), "--max-columns",
                                "2000",        "--max-filesize",       "1M"};
  for (const char* d : {".git", ".multi-instance-data", ".multi-instance-logs", "node_modules", "target"}) {
    a.insert(a.end(), {"--glob", std::string("!") + d + "/**", "--glob", std::string("!**/") + d + "/**"});
  }
  a.insert(a.end(), {"--", "needle", fixture().tree.string()});
  return a;
}

std::vector<std::string> fd_args() {
  return {fixture().fd, "--glob", "--max-results", std::to_string(kLimit), "--type", "f", "--", "*.txt"};
}

std::size_t run_tool(const Tool& tool, const nlohmann::json& args) {
  ToolContext ctx;
  ctx.cwd = fixture().tree.string();
  ctx.execution_policy = ToolExecutionPolicy::Yolo;
  asio::io_context io;
  std::size_t size = 0;
  asio::co_spawn(io, tool.execute(args, ctx, {}), [&](std::exception_ptr e, ToolResult r) {
    if (e) std::rethrow_exception(e);
    size = r.content.size();
  });
  io.run();
  return size;
}

void BM_GrepTool(benchmark::State& state) {
  tamsu::tools::GrepTool tool;
  nlohmann::json args = {{"pattern", "needle"}, {"limit", kLimit}};
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(tool, args));
}
void BM_Rg(benchmark::State& state) {
  auto args = rg_args();
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(args));
}
void BM_FindTool(benchmark::State& state) {
  tamsu::tools::FindTool tool;
  nlohmann::json args = {{"pattern", "*.txt"}, {"limit", kLimit}};
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(tool, args));
}
void BM_Fd(benchmark::State& state) {
  auto args = fd_args();
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(args, &fixture().tree));
}
void BM_ReadTool(benchmark::State& state) {
  tamsu::tools::ReadTool tool;
  nlohmann::json args = {{"path", fixture().big.string()}};
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(tool, args));
}
void BM_ReadSettled(benchmark::State& state) {
  tamsu::tools::ReadTool tool;
  nlohmann::json args = {{"path", fixture().settled.string()}};
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(tool, args));
}
void BM_Head(benchmark::State& state) {
  std::vector<std::string> args = {"head", "-n", "2000", fixture().big.string()};
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(args));
}
// The read also counts every line of the file and checks it is UTF-8: a whole pass, as `wc -l` makes.
void BM_WcL(benchmark::State& state) {
  std::vector<std::string> args = {"wc", "-l", fixture().big.string()};
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(args));
}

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
  fixture();  // the tree and the big file are made before any timing
  const std::vector<std::pair<std::string, std::string>> pairs = {{"grep_tool", "rg"},   {"find_tool", "fd"},
                                                                  {"read_tool", "head"}, {"read_settled", "head"},
                                                                  {"read_tool", "wc_l"}, {"read_settled", "wc_l"}};
  auto add = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  };
  add("rg", BM_Rg, 20);
  add("grep_tool", BM_GrepTool, 20);
  if (!fixture().fd.empty()) {
    add("fd", BM_Fd, 20);
    add("find_tool", BM_FindTool, 20);
  }
  add("head", BM_Head, 50);
  add("wc_l", BM_WcL, 50);
  add("read_tool", BM_ReadTool, 50);
  add("read_settled", BM_ReadSettled, 50);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio tool / bare program (real time, medians), cores %s, load %s:\n", tamsu::bench::cpus().c_str(),
              tamsu::bench::loadavg().c_str());
  for (const auto& [tool, bare] : pairs) {
    auto t = reporter.times.find(tool);
    auto b = reporter.times.find(bare);
    if (t == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("  %-12s / %-5s %.2fx  (%.3f ms vs %.3f ms)\n", tool.c_str(), bare.c_str(), t->second / b->second,
                t->second, b->second);
  }
  std::printf(
      "goal: read at most 3x head (read_tool: the file just written; read_settled: the same file as read from disk;"
      " wc_l: the whole pass over the file the read makes)\n");
  benchmark::Shutdown();
  return 0;
}
