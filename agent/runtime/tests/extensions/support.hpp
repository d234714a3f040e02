#pragma once
// Temporary trees for the extension tests: a storage root for the global
// folders, a home folder and a project, each under one temp folder.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace ext_test {

namespace fs = std::filesystem;

using ::tamsu::testing::mode_of;
using ::tamsu::testing::read_text;
using ::tamsu::testing::write_text;

inline void make_executable(const fs::path& p, const std::string& script) {
  write_text(p, script);
  ::chmod(p.c_str(), 0755);
}

// <tmp>/global (TAMSU_STORAGE_ROOT), <tmp>/home (HOME), <tmp>/project (a git project).
class Sandbox {
 public:
  Sandbox()
      : root_(dir_.path()),
        storage_("TAMSU_STORAGE_ROOT", (root_ / "global").string()),
        app_data_("APP_DATA_DIR", std::nullopt),
        home_("HOME", (root_ / "home").string()),
        userprofile_("USERPROFILE", std::nullopt) {
    fs::create_directories(global());
    fs::create_directories(home());
    fs::create_directories(project() / ".git");
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path global() const { return root_ / "global"; }
  fs::path legacy_global() const { return global() / ".ovra-agent"; }
  fs::path home() const { return root_ / "home"; }
  fs::path project() const { return root_ / "project"; }
  fs::path project_folder() const { return project() / ".tamsu"; }
  fs::path legacy_project_folder() const { return project() / ".ovra-agent"; }

 private:
  tamsu::testing::TempDir dir_{"ext"};
  fs::path root_;
  tamsu::core::env::ScopedOverride storage_;
  tamsu::core::env::ScopedOverride app_data_;
  tamsu::core::env::ScopedOverride home_;
  tamsu::core::env::ScopedOverride userprofile_;
};

// Messages of the extensions logger while the object lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    spdlog::drop("tamsu_runtime::extensions");
    auto logger = std::make_shared<spdlog::logger>("tamsu_runtime::extensions", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop("tamsu_runtime::extensions"); }

  std::string text() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line;
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace ext_test
