/*
 * Gives each storage test its own temporary folder and an environment with the storage variables
 * unset, then undoes both. A derived fixture that replaces SetUp must call this one first, since
 * tmp() is empty until then.
 */
#pragma once
// Temporary folder plus a clean slate of the storage variables for each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/core/env.hpp"

namespace tamsu::core::testing {

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tamsu-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Canonical, so expected paths still equal resolved ones when the system's temporary folder is
    // reached through a link.
    tmp_ = fs::canonical(tmpl);
    for (const char* name : {"TAMSU_STORAGE_ROOT", "APP_DATA_DIR", "HOME", "USERPROFILE", "TAMSU_AUTH_PATH"}) {
      set_env(name, std::nullopt);
    }
  }

  void TearDown() override {
    while (!overrides_.empty()) overrides_.pop_back();  // restore newest first
    std::error_code ec;
    // Owner access is added back in case a test took it away, which would block the removal; ec
    // keeps errors from throwing.
    fs::permissions(tmp_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(tmp_, ec);
  }

  void set_env(const std::string& name, std::optional<std::string> value) {
    // A name set twice gets two entries, so only unwinding from the newest ends at the original
    // value.
    overrides_.push_back(std::make_unique<env::ScopedOverride>(name, std::move(value)));
  }

  const fs::path& tmp() const { return tmp_; }

  // Creates the file with `content`, and its parent folders.
  static void write(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  fs::path tmp_;
  std::vector<std::unique_ptr<env::ScopedOverride>> overrides_;
};

}  // namespace tamsu::core::testing
