// Expanding "@" references in a long paste: a 100 KB log with 100 at-words
// that name nothing and a 1 MB log with 1,000 of them, in a working folder of
// 1,000 files. The cost per at sign must stay flat (linear in the paste, not
// quadratic): reports the time and the metadata lookups per at sign.
//
// Run: build/bench/tamsu_bench_input_files_bench

#include <benchmark/benchmark.h>

#include <string>

#include "tamsu/runtime/input_files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace {

using namespace tamsu::runtime::input_files;

const tamsu::testing::TempDir& project() {
  static const tamsu::testing::TempDir* dir = [] {
    auto* d = new tamsu::testing::TempDir();
    for (int i = 0; i < 1000; ++i) d->write("src/file" + std::to_string(i) + ".txt", "x");
    for (int i = 0; i < 1000; ++i) d->write("note" + std::to_string(i) + ".md", "y");
    return d;
  }();
  return *dir;
}

// Log lines of about 100 bytes; every `every`-th line carries an at-word
// such as a user handle that names no file.
std::string make_paste(std::size_t bytes, std::size_t at_words) {
  std::string out;
  std::size_t lines = 0;
  const std::size_t line_bytes = 100;
  const std::size_t every = bytes / line_bytes / at_words;
  std::size_t placed = 0;
  while (out.size() < bytes) {
    std::string line = "2026-03-10 12:00:" + std::to_string(10 + lines % 50) + " INFO worker-" +
                       std::to_string(lines % 8) + " handled GET /api/v1/items?id=" + std::to_string(lines);
    if (placed < at_words && lines % every == 0) {
      line += " by @user" + std::to_string(lines);
      ++placed;
    }
    line.resize(line_bytes - 1, ' ');
    line.back() = '.';
    out += line;
    out += '\n';
    ++lines;
  }
  return out;
}

void BM_ExpandPaste(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t at_words = static_cast<std::size_t>(state.range(1));
  const std::string paste = make_paste(bytes, at_words);
  const auto cwd = project().path();
  std::size_t stat_calls = 0;
  std::size_t at_signs = 0;
  for (auto _ : state) {
    ExpansionCounters counters;
    ExpandedInputFiles out =
        expand_at_file_references(paste, cwd, tamsu::tools::ToolExecutionPolicy::Safety, &counters);
    if (out.text != paste || !out.referenced_files.empty()) {
      state.SkipWithError("a reference was expanded");
      return;
    }
    stat_calls += counters.stat_calls;
    at_signs += at_words;
    benchmark::DoNotOptimize(out);
  }
  state.counters["at_words"] = static_cast<double>(at_words);
  state.counters["stat_calls_per_at"] = static_cast<double>(stat_calls) / static_cast<double>(at_signs);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(paste.size()));
}
BENCHMARK(BM_ExpandPaste)->Args({100 * 1024, 100})->Args({1024 * 1024, 1000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
