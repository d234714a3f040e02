#pragma once
// An updater against a release service on 127.0.0.1, with the release keys
// made once for the suite and an install folder of its own.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/updater/updater.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "updater/release_fixture.hpp"

namespace tamsu::desktop::updater::fixture {

using namespace std::chrono_literals;
using nlohmann::json;
using tamsu::testing::error_of;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::TempDir;

constexpr const char* kRunning = "0.0.2-beta.3";
constexpr const char* kOffered = "0.0.3-beta.1";
const std::string kNewDesktop = "#!/bin/sh\necho new\n";

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir("release-keys");
    key_ = new KeyPair(keys_->path() / "release");
    other_key_ = new KeyPair(keys_->path() / "other");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
    delete keys_;
  }

  UpdaterTest() : program_(make_install(dir_.path())) {}

  Updater make(Limits limits = {}) {
    limits.progress_interval = 0ms;
    return Updater({server_.url("/updates/desktop/{{target}}/{{arch}}/{{current_version}}"), key_->public_key},
                   kRunning, program_, limits);
  }

  // The document of `version` with its package under this platform's entry.
  static std::string document(const std::string& version, const std::string& url, const std::string& signature) {
    const std::string platform = "linux-" + std::string(processor_architecture());
    return json{{"version", version},
                {"notes", "## Fixes\n- Faster."},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }

  // Writes `bytes` as a package file and answers its signature by `key` as
  // the release of `version` for this platform.
  std::string signed_package(const std::string& bytes, const KeyPair& key, const std::string& version = kOffered,
                             bool legacy = false) {
    return key.sign(package_file(bytes), version, legacy);
  }
  static fs::path package_file(const std::string& bytes) {
    const fs::path file = keys_->path() / "package.tar";
    write_text(file, bytes);
    return file;
  }

  std::optional<std::string> install(Updater& updater, std::vector<json>* events = nullptr) {
    const auto found = updater.check();
    if (!found) return "no update";
    return error_of([&] {
      updater.download_and_install(found->rid, [&](const json& e) {
        if (events) events->push_back(e);
      });
    });
  }

  inline static TempDir* keys_ = nullptr;
  inline static KeyPair* key_ = nullptr;
  inline static KeyPair* other_key_ = nullptr;
  TempDir dir_{"update"};
  fs::path program_;
  FakeHttpServer server_;
};

}  // namespace tamsu::desktop::updater::fixture
