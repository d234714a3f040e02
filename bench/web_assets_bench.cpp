// The interface's pages as the application's scheme serves them: each
// request decompresses (or copies) its entry (bytes processed give the time per MiB),
// and the bridge's side of a command round trip with 20 KB of arguments.
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/asset_table.hpp"
#include "tamsu/desktop/shell/bridge.hpp"

namespace {

using namespace tamsu::desktop::shell;

void BM_ServeLargestEntry(benchmark::State& state) {
  const AssetTable& table = web_asset_table();
  const auto largest = std::max_element(table.entries.begin(), table.entries.end(),
                                        [](const auto& a, const auto& b) { return a.size < b.size; });
  const EmbeddedAssets assets(table);
  const std::string path(largest->key);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto asset = assets.find(path);
    bytes = asset->bytes.size();
    benchmark::DoNotOptimize(asset);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestEntry);

// The largest entry stored compressed: the decode's cost per MiB.
void BM_ServeLargestCompressedEntry(benchmark::State& state) {
  const AssetTable& table = web_asset_table();
  const AssetTableEntry* largest = nullptr;
  for (const auto& e : table.entries)
    if (e.compressed && (largest == nullptr || e.size > largest->size)) largest = &e;
  const EmbeddedAssets assets(table);
  const std::string path(largest->key);
  for (auto _ : state) benchmark::DoNotOptimize(assets.find(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largest->size));
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestCompressedEntry);

void BM_ServeIndexPage(benchmark::State& state) {
  const EmbeddedAssets assets(web_asset_table());
  for (auto _ : state) benchmark::DoNotOptimize(assets.find("/"));
}
BENCHMARK(BM_ServeIndexPage);

void BM_BridgeMessageOf20KB(benchmark::State& state) {
  const std::string token = bridge_token();
  nlohmann::json args = {{"sessionId", "s"}, {"text", std::string(20 * 1024, 'x')}};
  const std::string message =
      nlohmann::json({{"token", token}, {"name", "desktop_chat_start_message"}, {"args", args}}).dump();
  const CommandOutcome outcome{true, nlohmann::json({{"text", std::string(20 * 1024, 'y')}}).dump()};
  for (auto _ : state) {
    auto read = read_bridge_message(message, token);
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(bridge_reply_text(outcome));
  }
}
BENCHMARK(BM_BridgeMessageOf20KB);

}  // namespace

BENCHMARK_MAIN();
