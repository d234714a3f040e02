#pragma once
// The chat engine over real parts: a temporary storage root with both
// stores on real SQLite, the process's working folder inside it, settings
// whose default provider is a fake chat-completions server on 127.0.0.1,
// local model servers pointed at a port nobody listens on, and a chat
// manager with a multi-threaded runtime to run its commands on.

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_runtime.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/runtime/desktop/model_options.hpp"
#include "tamsu/testing/fake_cloud.hpp"
#include "tamsu/testing/loopback.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat::test {

namespace fs = std::filesystem;

inline const char* const kProviderVariables[] = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_OAUTH_TOKEN",
    "OPENAI_API_KEY",
    "GOOGLE_API_KEY",
    "GEMINI_API_KEY",
    "GROQ_API_KEY",
    "XAI_API_KEY",
    "OPENROUTER_API_KEY",
    "LM_STUDIO_API_KEY",
    "OLLAMA_API_KEY",
    "GITHUB_COPILOT_TOKEN",
    "GH_COPILOT_TOKEN",
    "TAMSU_CLOUD_API_BASE",
    "VITE_TAMSU_CLOUD_API_BASE",
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
};

// A chat-completions stream of one text answer.
inline std::string sse_text_answer(std::string_view text) {
  auto chunk = [](const nlohmann::json& delta, const char* finish) {
    nlohmann::json choice = {{"index", 0}, {"delta", delta}};
    if (finish) choice["finish_reason"] = finish;
    return "data: " + nlohmann::json{{"choices", {choice}}}.dump() + "\n\n";
  };
  return chunk({{"content", text}}, nullptr) + chunk(nlohmann::json::object(), "stop") + "data: [DONE]\n\n";
}

// The model's answers, one per completion request, in order; a request
// beyond them gets a 500.
class FakeProvider {
 public:
  FakeProvider() {
    cloud_.route("POST", "/v1/chat/completions", [this](const tamsu::testing::CloudRequest&, nlohmann::json&) {
      std::lock_guard lock(mutex_);
      if (answers_.empty())
        return tamsu::testing::CloudResponse::json(500, {{"error", {{"message", "no scripted answer"}}}});
      tamsu::testing::CloudResponse r;
      r.body = std::move(answers_.front());
      r.content_type = "text/event-stream";
      answers_.pop_front();
      return r;
    });
    cloud_.route("GET", "/v1/models", [](const tamsu::testing::CloudRequest&, nlohmann::json&) {
      return tamsu::testing::CloudResponse::json(200, {{"data", {{{"id", "m1"}}}}});
    });
  }
  void answer(std::string_view text) {
    std::lock_guard lock(mutex_);
    answers_.push_back(sse_text_answer(text));
  }
  std::size_t completions() const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests()) n += r.path == "/v1/chat/completions";
    return n;
  }
  // The body of the last completion request ("" before any).
  std::string last_completion_body() const {
    std::string body;
    for (const auto& r : cloud_.requests()) {
      if (r.path == "/v1/chat/completions") body = r.body;
    }
    return body;
  }
  std::string base_url() const { return cloud_.base_url(); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
  // Last, so its server threads have stopped before what its routes use goes.
  tamsu::testing::FakeCloud cloud_;
};

class ChatSessionTest : public ::testing::Test {
 protected:
  ChatSessionTest() : saved_lm_(auth::lm_studio::lm_studio_system()), saved_ollama_(auth::ollama::ollama_system()) {
    for (const char* name : kProviderVariables) set_env(name, std::nullopt);
    fs::create_directories(root());
    fs::create_directories(home());
    fs::create_directories(work());
    set_env("TAMSU_STORAGE_ROOT", root().string());
    set_env("TAMSU_AUTH_PATH", (root() / "auth.json").string());
    set_env("APP_DATA_DIR", (dir_.path() / "appdata").string());
    set_env("HOME", home().string());
    set_env("USERPROFILE", std::nullopt);
    write_settings();
    auto& lms = auth::lm_studio::lm_studio_system();
    lms.login_shells = {};
    lms.fixed_programs = {};
    lms.home = home();
    lms.app_locations = std::vector<fs::path>{};
    auto& ollama = auth::ollama::ollama_system();
    ollama.login_shells = {};
    ollama.fixed_programs = {};
    ollama.service_locations = std::vector<fs::path>{};
    previous_cwd_ = fs::current_path();
    fs::current_path(work());
    runtime::desktop::clear_desktop_model_options_cache();
  }
  ~ChatSessionTest() override {
    fs::current_path(previous_cwd_);
    auth::lm_studio::lm_studio_system() = saved_lm_;
    auth::ollama::ollama_system() = saved_ollama_;
    runtime::desktop::clear_desktop_model_options_cache();
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    env_.overrides.push_back(std::make_unique<core::env::ScopedOverride>(name, std::move(value)));
  }

  // Last override first, so a variable set twice ends as it began.
  struct EnvStack {
    std::vector<std::unique_ptr<core::env::ScopedOverride>> overrides;
    ~EnvStack() {
      while (!overrides.empty()) overrides.pop_back();
    }
  };

  // The global settings: the fake provider by default, the local servers
  // where nothing answers, and `more` on top.
  void write_settings(nlohmann::json more = nlohmann::json::object()) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port_) + "/v1";
    nlohmann::json settings = {
        {"default_provider", "local"},
        {"default_model", "m1"},
        {"providers",
         {{{"name", "local"}, {"base_url", provider_.base_url() + "/v1"}},
          {{"name", "lm-studio"}, {"base_url", nowhere}},
          {{"name", "ollama"}, {"base_url", nowhere}}}},
        {"retry", {{"enabled", false}}},
    };
    settings.update(more);
    tamsu::testing::write_text(root() / "settings.json", settings.dump());
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path work() const { return dir_.path() / "work"; }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime_.run(std::move(op));
  }
  void run(asio::awaitable<void> op) { runtime_.run(std::move(op)); }

  tamsu::testing::TempDir dir_{"chat-session"};
  std::uint16_t closed_port_ = tamsu::testing::free_port();
  FakeProvider provider_;
  EnvStack env_;
  auth::lm_studio::LmStudioSystem saved_lm_;
  auth::ollama::OllamaSystem saved_ollama_;
  fs::path previous_cwd_;
  DesktopChatManager manager_;
  ChatRuntime runtime_;
};

}  // namespace tamsu::desktop::chat::test
