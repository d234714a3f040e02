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
// turn runner calls it. Beside them, in the same process on the same two
// files, the floor of the read's whole pass: read() into a 128 KiB buffer
// and the tool's line count over it (read_pass), and the same count over
// the file mapped into memory (map_pass), where no copy is made but every
// page is mapped and unmapped. A read of a 2 KB file beside `head` of it
// shows what a call costs whatever the file. Five repetitions; the ratio of
// the medians, tool / bare, is printed last.
//
// Run: build/bench/tamsu_bench_tools_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include "tamsu/core/text/utf8.hpp"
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
  fs::path small;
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
    small = root / "small.txt";
    std::ofstream small_out(small);
    for (int n = 0; n < 40; ++n) small_out << "line " << n << " of a small source file, about fifty bytes\n";
    small_out.close();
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
void read_file(benchmark::State& state, const fs::path& path) {
  tamsu::tools::ReadTool tool;
  nlohmann::json args = {{"path", path.string()}};
  for (auto _ : state) benchmark::DoNotOptimize(run_tool(tool, args));
}
void head_file(benchmark::State& state, const fs::path& path) {
  std::vector<std::string> args = {"head", "-n", "2000", path.string()};
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(args));
}
void BM_ReadTool(benchmark::State& state) { read_file(state, fixture().big); }
void BM_ReadSettled(benchmark::State& state) { read_file(state, fixture().settled); }
void BM_Head(benchmark::State& state) { head_file(state, fixture().big); }
void BM_ReadSmall(benchmark::State& state) { read_file(state, fixture().small); }
void BM_HeadSmall(benchmark::State& state) { head_file(state, fixture().small); }
// The read also counts every line of the file and checks it is UTF-8: a whole pass, as `wc -l` makes.
void BM_WcL(benchmark::State& state) {
  std::vector<std::string> args = {"wc", "-l", fixture().big.string()};
  for (auto _ : state) benchmark::DoNotOptimize(run_bare(args));
}

// The lines of a file counted as the read counts them past its window (an
// ASCII file checked in the same pass), from a buffer read() fills.
std::uint64_t read_pass(const fs::path& path) {
  struct alignas(64) Buffer {
    char bytes[128 * 1024];
  };
  static Buffer buffer;
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  std::uint64_t lines = 0;
  for (ssize_t n; (n = read(file, buffer.bytes, sizeof buffer.bytes)) > 0;) {
    lines += tamsu::core::text::count_ascii_line_feeds(std::string_view(buffer.bytes, static_cast<std::size_t>(n)))
                 .line_feeds;
  }
  close(file);
  return lines;
}

// The same count over the file mapped read-only.
std::uint64_t map_pass(const fs::path& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  struct stat st;
  if (fstat(file, &st) != 0 || st.st_size <= 0) {
    close(file);
    return 0;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
  close(file);
  if (map == MAP_FAILED) return 0;
  madvise(map, size, MADV_SEQUENTIAL);
  const std::uint64_t lines =
      tamsu::core::text::count_ascii_line_feeds(std::string_view(static_cast<const char*>(map), size)).line_feeds;
  munmap(map, size);
  return lines;
}

void BM_ReadPass(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_pass(fixture().big));
}
void BM_ReadPassSettled(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_pass(fixture().settled));
}
void BM_MapPass(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_pass(fixture().big));
}
void BM_MapPassSettled(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(map_pass(fixture().settled));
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
  const std::vector<std::pair<std::string, std::string>> pairs = {{"grep_tool", "rg"},
                                                                  {"find_tool", "fd"},
                                                                  {"read_tool", "head"},
                                                                  {"read_settled", "head"},
                                                                  {"read_tool", "wc_l"},
                                                                  {"read_settled", "wc_l"},
                                                                  {"read_small", "head_small"},
                                                                  {"read_tool", "read_pass"},
                                                                  {"read_settled", "read_pass_settled"},
                                                                  {"map_pass", "read_pass"},
                                                                  {"map_pass_settled", "read_pass_settled"}};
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
  add("head_small", BM_HeadSmall, 200);
  add("read_small", BM_ReadSmall, 2000);
  add("read_pass", BM_ReadPass, 50);
  add("read_pass_settled", BM_ReadPassSettled, 50);
  add("map_pass", BM_MapPass, 50);
  add("map_pass_settled", BM_MapPassSettled, 50);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio tool / bare program (real time, medians), cores %s, load %s:\n", tamsu::bench::cpus().c_str(),
              tamsu::bench::loadavg().c_str());
  for (const auto& [tool, bare] : pairs) {
    auto t = reporter.times.find(tool);
    auto b = reporter.times.find(bare);
    if (t == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
    std::printf("  %-16s / %-17s %.2fx  (%.3f ms vs %.3f ms)\n", tool.c_str(), bare.c_str(), t->second / b->second,
                t->second, b->second);
  }
  std::printf(
      "goal: read at most 3x head (read_tool: the file just written; read_settled: the same file as read from disk;"
      " wc_l: the whole pass over the file the read makes; read_pass: the floor of that pass in this process)\n");
  benchmark::Shutdown();
  return 0;
}
