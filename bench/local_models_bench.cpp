// The LM Studio readiness check before a turn (the REST list from a fake
// server and a fake `lms ps --json`) beside one bare loopback GET plus one
// run of the same fake program, and the readers over a 12 MB `lms ls --json`:
// the models read through the scan and through the parsed tree, and the
// core's two readers over the text alone.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/scan.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace lm = tamsu::desktop::auth::lm_studio;
using tamsu::testing::FakeResponse;

namespace {

struct Machine {
  tamsu::testing::TempDir home{"lms-bench"};
  tamsu::testing::FakeHttpServer server;
  std::string lms;
  Machine() {
    lms = tamsu::testing::FakeBin(home.path() / ".lmstudio" / "bin")
              .script("lms", "echo '[{\"modelKey\":\"p/loaded\",\"identifier\":\"p/loaded\"}]'")
              .string();
    lm::lm_studio_system().home = home.path();
    lm::lm_studio_system().login_shells = {};
    server.set_fallback(FakeResponse::json(200, R"({"models":[{"key":"p/loaded","loaded_instances":[{"id":"x"}]}]})"));
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_ReadinessCheck(benchmark::State& state) {
  auto& m = machine();
  const std::string base = m.server.url("/v1");
  for (auto _ : state) {
    auto ids = tamsu::testing::run_sync(lm::loaded_model_ids_for_base_url(base));
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_ReadinessCheck)->Unit(benchmark::kMillisecond);

void BM_BareGetAndRun(benchmark::State& state) {
  auto& m = machine();
  tamsu::core::http::HttpClient client;
  tamsu::core::CancellationToken never;
  for (auto _ : state) {
    tamsu::core::http::HttpRequest request;
    request.url = m.server.url("/api/v1/models");
    request.no_proxy = true;
    auto sent = client.send(std::move(request), never);
    std::string body;
    sent.response().read_body([&](std::string_view piece) {
      body.append(piece);
      return true;
    });
    tamsu::core::process::Command command;
    command.program = m.lms;
    command.args = {"ps", "--json"};
    auto out = tamsu::core::process::run(command);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareGetAndRun)->Unit(benchmark::kMillisecond);

// About 12 MB of pretty `lms ls --json` output.
const std::string& big_listing() {
  static const std::string text = [] {
    std::string out = "[\n";
    for (int i = 0; out.size() < 12'000'000; ++i) {
      if (i) out += ",\n";
      out += "  {\n    \"modelKey\": \"publisher/model-" + std::to_string(i) + "\",\n    \"displayName\": \"Model " +
             std::to_string(i) + "\",\n    \"sizeBytes\": 4370000000,\n    \"path\": \"publisher/model-" +
             std::to_string(i) +
             "/model.gguf\",\n    \"architecture\": \"llama\",\n    \"maxContextLength\": 131072\n  }";
    }
    return out + "\n]\n";
  }();
  return text;
}

// Times `read` over the listing, its result kept from the optimiser.
template <class Read>
void time_listing_read(benchmark::State& state, const Read& read) {
  const std::string& text = big_listing();
  for (auto _ : state) {
    auto got = read(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadLmsLs(benchmark::State& state) { time_listing_read(state, lm::parsing::parse_installed_models); }
BENCHMARK(BM_ReadLmsLs)->Unit(benchmark::kMillisecond);

// The same listing read through a parsed tree, as the reader does for what the scan gives up on: the cost the
// scan saves, and the reason the core keeps a second JSON reader.
void BM_ReadLmsLsThroughTheTree(benchmark::State& state) {
  time_listing_read(state, [](const std::string& text) {
    std::vector<lm::DesktopLmStudioInstalledModel> models;
    lm::parsing::collect_installed_models(nlohmann::json::parse(text), models);
    return models;
  });
}
BENCHMARK(BM_ReadLmsLsThroughTheTree)->Unit(benchmark::kMillisecond);

// The core's two readers over the listing alone, no model read from it: the scan handing each object's members to
// a visitor, and the record reader building its value.
void BM_ScanLmsLs(benchmark::State& state) {
  time_listing_read(state, [](const std::string& text) {
    std::size_t members = 0;
    tamsu::core::json::scan_objects(
        text, [&](const tamsu::core::json::ScannedObject& object) { members += object.members.size(); });
    return members;
  });
}
BENCHMARK(BM_ScanLmsLs)->Unit(benchmark::kMillisecond);

void BM_ParseLmsLsWithTheRecordReader(benchmark::State& state) {
  time_listing_read(state, [](const std::string& text) { return tamsu::core::json::parse(text); });
}
BENCHMARK(BM_ParseLmsLsWithTheRecordReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
