#pragma once
// A private world for credential tests: a temporary storage root holding
// `auth.json`, no provider variables from the machine running the tests, and
// every remote origin pointed at fake servers on 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/runtime/credentials/endpoints.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::testing {

namespace fs = std::filesystem;

inline const char* const kCredentialVariables[] = {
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
    "GITHUB_COPILOT_CLIENT_SECRET",
    "GH_COPILOT_CLIENT_SECRET",
    "APP_DATA_DIR",
    "http_proxy",
    "HTTP_PROXY",
    "https_proxy",
    "HTTPS_PROXY",
    "all_proxy",
    "ALL_PROXY",
};

using ::tamsu::testing::read_text;
using ::tamsu::testing::TempDir;
using ::tamsu::testing::write_text;

// Fake servers for every remote the credential code talks to.
struct FakeRemotes {
  tamsu::testing::FakeHttpServer claude;
  tamsu::testing::FakeHttpServer chatgpt;
  tamsu::testing::FakeHttpServer github_web;
  tamsu::testing::FakeHttpServer github_api;
  tamsu::testing::FakeHttpServer copilot_api;

  // The answers to one GitHub Copilot device sign-in: user code "ABCD-1234",
  // GitHub token "gho_T", Copilot token "cop_T" and two models.
  void script_copilot_device_sign_in() {
    using tamsu::testing::FakeResponse;
    github_web.enqueue(FakeResponse::json(
        200, R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://github.com/login/device",)"
             R"("expires_in":900,"interval":5})"));
    github_web.enqueue(FakeResponse::json(200, R"({"access_token":"gho_T","scope":"repo"})"));
    github_api.enqueue(FakeResponse::json(200, R"({"login": "octo"})"));
    github_api.enqueue(FakeResponse::json(200, R"({"token": "cop_T", "expires_at": 1900000000})"));
    copilot_api.enqueue(FakeResponse::json(200, R"({"data": [{"id": "m1"}, {"id": "m2"}]})"));
  }

  std::size_t total_requests() const {
    return claude.request_count() + chatgpt.request_count() + github_web.request_count() + github_api.request_count() +
           copilot_api.request_count();
  }
};

class CredentialTest : public ::testing::Test {
 protected:
  CredentialTest()
      : endpoints_(oauth::OAuthEndpoints{remotes_.claude.base_url(), remotes_.chatgpt.base_url(), "github.com",
                                         remotes_.github_web.base_url(), remotes_.github_api.base_url(),
                                         remotes_.copilot_api.base_url()}) {
    for (const char* name : kCredentialVariables) {
      overrides_.push_back(std::make_unique<core::env::ScopedOverride>(name, std::nullopt));
    }
    set_env("TAMSU_STORAGE_ROOT", root_.path().string());
    set_env("TAMSU_AUTH_PATH", auth_file().string());
  }

  ~CredentialTest() override {
    // Last override first, so a variable set twice ends as it began.
    while (!overrides_.empty()) overrides_.pop_back();
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    overrides_.push_back(std::make_unique<core::env::ScopedOverride>(name, std::move(value)));
  }

  fs::path auth_file() const { return root_.path() / "auth.json"; }
  std::string auth_text() const { return read_text(auth_file()); }
  void write_auth(const std::string& text) const { write_text(auth_file(), text); }

  TempDir root_;
  FakeRemotes remotes_;
  oauth::ScopedEndpoints endpoints_;
  std::vector<std::unique_ptr<core::env::ScopedOverride>> overrides_;
};

// Every text in `texts` is free of every secret in `secrets`.
inline void expect_no_secret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret \"" << secret << "\" in: " << text;
  }
}

}  // namespace tamsu::runtime::testing
