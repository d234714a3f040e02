// The LM Studio readiness check before a turn (the REST list from a fake
// server and a fake `lms ps --json`) beside one bare loopback GET plus one
// run of the same fake program, and the readers over a 12 MB `lms ls --json`.

#include <benchmark/benchmark.h>

#include <string>

#include "tamsu/core/http/client.hpp"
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

void BM_ReadLmsLs(benchmark::State& state) {
  const std::string& text = big_listing();
  for (auto _ : state) {
    auto models = lm::parsing::parse_installed_models(text);
    benchmark::DoNotOptimize(models);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLmsLs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
