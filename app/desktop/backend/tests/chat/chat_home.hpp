#pragma once
// A private user for chat engine tests: a temporary storage root whose
// settings name a custom OpenAI-compatible provider answered by the fake
// server on 127.0.0.1, a working folder the process runs in, an application
// data folder, and a Secret Service in memory for the cloud account.

#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_secret_service.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "turn_runner/fake_provider.hpp"

namespace tamsu::desktop::chat::test {

namespace fs = std::filesystem;

using runtime::turn_runner::test::sse;
using runtime::turn_runner::test::sse_chunk;
using runtime::turn_runner::test::sse_done;
using runtime::turn_runner::test::sse_text;
using runtime::turn_runner::test::sse_tool_call;
using runtime::turn_runner::test::text_answer;
using runtime::turn_runner::test::tool_answer;

class ChatHome {
 public:
  ChatHome() {
    for (const char* name : runtime::testing::kCredentialVariables) set_env(name, std::nullopt);
    set_env("TAMSU_STORAGE_ROOT", store.string());
    set_env("TAMSU_AUTH_PATH", (store / "auth.json").string());
    set_env("HOME", home.string());
    set_env("APP_DATA_DIR", app.string());
    set_env("TAMSU_CLOUD_API_BASE", std::nullopt);
    set_env("VITE_TAMSU_CLOUD_API_BASE", std::nullopt);
    set_env("NO_PROXY", "127.0.0.1");
    previous_cwd_ = fs::current_path();
    fs::current_path(work);
    write_settings();
  }
  ~ChatHome() {
    std::error_code ec;
    fs::current_path(previous_cwd_, ec);
    while (!env_.empty()) env_.pop_back();
  }
  ChatHome(const ChatHome&) = delete;
  ChatHome& operator=(const ChatHome&) = delete;

  // The provider "local" on the fake server as the default, with quick retries.
  void write_settings(nlohmann::json more = nlohmann::json::object()) const {
    nlohmann::json settings = {
        {"default_provider", "local"},
        {"default_model", "m1"},
        {"providers", {{{"name", "local"}, {"base_url", provider.base_url() + "/v1"}}}},
        {"retry", {{"enabled", true}, {"max_retries", 2}, {"base_delay_ms", 1}, {"max_delay_ms", 5}}}};
    settings.update(more);
    tamsu::testing::write_text(store / "settings.json", settings.dump());
  }

  void set_env(const std::string& name, std::optional<std::string> value) { env_.emplace_back(name, std::move(value)); }

  void sign_in(const std::string& account_id, const std::string& token = "tok-1") const {
    cloud_account::cloud_session_store(token, account_id, "2099-01-01T00:00:00Z", std::nullopt);
  }
  void sign_out() const { cloud_account::cloud_session_clear(); }

  tamsu::testing::TempDir dir;
  fs::path work = dir.mkdir("work");
  fs::path store = dir.mkdir("store");
  fs::path home = dir.mkdir("home");
  fs::path app = dir.mkdir("app");
  tamsu::testing::FakeHttpServer provider;

 private:
  std::list<core::env::ScopedOverride> env_;
  FakeSecretService secrets_;
  platform::ScopedSecretService scoped_secrets_{secrets_};
  fs::path previous_cwd_;
};

}  // namespace tamsu::desktop::chat::test
