// The model picker's list with the running models of fake LM Studio and
// Ollama servers on 127.0.0.1: one answering, one refusing, one too slow.

#include "tamsu/desktop/chat/local_model_options.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "chat_session_fixture.hpp"
#include "tamsu/testing/fake_http_server.hpp"

namespace tamsu::desktop::chat {
namespace {

using namespace std::chrono_literals;
using testing::CloudResponse;

// Adds two fake model servers to the chat fixture. Their routes are set in the constructor, but
// the settings written by the base class still name a closed port, so a test must call
// point_servers before it asks for options.
class LocalModelOptions : public test::ChatSessionTest {
 protected:
  LocalModelOptions() {
    // A model counts as running when it has a loaded instance: "qwen/qwen3-8b" has one,
    // "idle/model" has an empty list.
    lm_studio_.route("GET", "/api/v1/models", [](const auto&, auto&) {
      return CloudResponse::json(200, {{"models",
                                        {{{"key", "qwen/qwen3-8b"}, {"loaded_instances", {{{"id", "a"}}}}},
                                         {{"key", "idle/model"}, {"loaded_instances", nlohmann::json::array()}}}}});
    });
    // The running names are matched against the installed ones from /api/tags. "llama3" has no tag
    // and is matched as "llama3:latest"; "ghost:1b" finds no match and is left out.
    ollama_.route("GET", "/api/ps", [](const auto&, auto&) {
      return CloudResponse::json(200, {{"models", {{{"model", "llama3"}}, {{"model", "ghost:1b"}}}}});
    });
    ollama_.route("GET", "/api/tags", [](const auto&, auto&) {
      return CloudResponse::json(200, {{"models", {{{"name", "llama3:latest"}}, {{"name", "mistral:latest"}}}}});
    });
  }
  void point_servers(const std::string& lm_studio, const std::string& ollama) {
    // The update replaces the "providers" array as a whole, so the "local" provider has to be
    // repeated here or the catalogue would lose its model.
    write_settings({{"providers",
                     {{{"name", "local"}, {"base_url", provider_.base_url() + "/v1"}},
                      {{"name", "lm-studio"}, {"base_url", lm_studio + "/v1"}},
                      {{"name", "ollama"}, {"base_url", ollama + "/v1"}}}}});
  }
  runtime::desktop::ModelOptionList options(std::chrono::milliseconds limit = 2000ms) {
    runtime::live_models::LiveModelOrigins origins;
    // The limit bounds the wait for servers on this machine; the default is generous so that only
    // the slow-server test depends on it.
    origins.loopback_limit = limit;
    return run(model_options::authenticated_model_options_with_local_runtime(work(), origins));
  }
  static std::vector<std::string> values(const runtime::desktop::ModelOptionList& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(o.value);
    return out;
  }
  std::string nowhere() const { return "http://127.0.0.1:" + std::to_string(closed_port_); }

  testing::FakeCloud lm_studio_, ollama_;
};

TEST_F(LocalModelOptions, RunningModelsFollowTheCatalogueLmStudioFirst) {
  point_servers(lm_studio_.base_url(), ollama_.base_url());
  const auto list = options();
  const auto v = values(list);
  ASSERT_GE(v.size(), 2u);
  // Only the tail is compared, because the catalogue's own entries, such as "local/m1", come
  // before the running models.
  EXPECT_EQ(std::vector<std::string>(v.end() - 2, v.end()),
            (std::vector<std::string>{"lm-studio/qwen/qwen3-8b", "ollama/llama3:latest"}))
      << "ghost is running but not installed, mistral installed but not running";
  EXPECT_NE(std::find(v.begin(), v.end(), "local/m1"), v.end());
  const auto& lms = list[list.size() - 2];
  EXPECT_EQ(lms.provider_label, "LM Studio");
  EXPECT_EQ(lms.label, "qwen/qwen3-8b");
  EXPECT_EQ(lms.detail, "LM Studio \u2022 running local model");
  EXPECT_EQ(list.back().detail, "Ollama \u2022 running local model");
  EXPECT_EQ(list.back().provider_label, "Ollama");

  // Read on every call: a model unloaded meanwhile is gone at once.
  ollama_.route("GET", "/api/ps", [](const auto&, auto&) {
    return CloudResponse::json(200, {{"models", nlohmann::json::array()}});
  });
  // With no model running on Ollama, its entry disappears and the LM Studio model becomes the last
  // one.
  EXPECT_EQ(values(options()).back(), "lm-studio/qwen/qwen3-8b");

  // The requests share their client: a server gone since the last one adds nothing.
  point_servers(nowhere(), ollama_.base_url());
  const auto gone = values(options());
  // Checks the whole list and not just its end, so a stale entry in any position would be found.
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(), [](const auto& v) { return v.starts_with("lm-studio/"); }), 0);
}

TEST_F(LocalModelOptions, ARefusingOrSlowServerAddsNothingAndFailsNothing) {
  point_servers(nowhere(), ollama_.base_url());
  auto v = values(options());
  EXPECT_EQ(v.back(), "ollama/llama3:latest");
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const auto& x) { return x.starts_with("lm-studio/qwen"); }), 0);

  tamsu::testing::FakeHttpServer slow;
  tamsu::testing::FakeResponse stall;
  // The server accepts the request but sends not even a response head, so the call can end only
  // through the limit.
  stall.stall_before_head = true;
  slow.set_fallback(stall);
  point_servers(lm_studio_.base_url(), slow.base_url());
  const auto started = std::chrono::steady_clock::now();
  v = values(options(300ms));
  // The 300 ms limit leaves 1200 ms of slack for a busy machine, yet the bound stays below the
  // default limit of 2000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the loopback limit cuts the slow server off";
  EXPECT_EQ(v.back(), "lm-studio/qwen/qwen3-8b");
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const auto& x) { return x.starts_with("ollama/"); }), 0);
}

}  // namespace
}  // namespace tamsu::desktop::chat
