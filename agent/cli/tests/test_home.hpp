#pragma once
// A private user for the terminal program's tests: a temporary folder with a
// working folder, a HOME and a storage root (holding settings.json), named to
// a child program by its environment or set in this process while it lives.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::cli::test {

struct TestHome {
  tamsu::testing::TempDir dir;
  std::filesystem::path work = dir.mkdir("work");
  std::filesystem::path store = dir.mkdir("store");
  std::filesystem::path home = dir.mkdir("home");

  // The global settings of the storage root.
  void write_settings(const nlohmann::json& settings) const {
    tamsu::testing::write_text(store / "settings.json", settings.dump());
  }
  // HOME and the storage root as a child's environment names them.
  std::vector<std::pair<std::string, std::string>> variables() const {
    return {{"HOME", home.string()}, {"TAMSU_STORAGE_ROOT", store.string()}};
  }
};

// The home set in this process's environment, without the machine's
// APP_DATA_DIR, until it goes away.
struct ScopedTestHome : TestHome {
  core::env::ScopedOverride storage_root{"TAMSU_STORAGE_ROOT", store.string()};
  core::env::ScopedOverride app_data{"APP_DATA_DIR", std::nullopt};
  core::env::ScopedOverride home_variable{"HOME", home.string()};
};

}  // namespace tamsu::cli::test
