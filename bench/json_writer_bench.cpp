// Quoting a 1 MiB string as JSON: plain ASCII prose, text with a few accented
// letters, all-CJK text, emoji, and prose with a broken byte now and then.
// Reports bytes per second of input.
//
// Run: build/bench/tamsu_bench_json_writer_bench

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "tamsu/core/json/writer.hpp"

namespace {

// `piece` repeated to 1 MiB.
std::string repeated(std::string_view piece) {
  std::string out;
  while (out.size() < (1u << 20)) out += piece;
  return out;
}

const std::string& sample(int kind) {
  static const std::string samples[] = {
      repeated("The quick brown fox jumps over the lazy dog, then reads the log again.\n"),
      repeated("Der Bär läuft über die Straße; café crème à la française, naïve façade.\n"),
      repeated("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3\x81\x99"),
      repeated("\xF0\x9F\x98\x80\xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x9A\x80 "),
      repeated("plain words of a tool's output with one stray \xFF byte and a cut \xE2\x82 sequence\n"),
  };
  return samples[kind];
}

void BM_AppendQuoted(benchmark::State& state) {
  const std::string& text = sample(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    tamsu::core::json::append_quoted(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendQuoted)->ArgName("ascii_accented_cjk_emoji_broken")->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
