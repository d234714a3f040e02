#pragma once
// Storage locations computed from one reading of the environment, so a single
// operation never combines an old and a new TAMSU_STORAGE_ROOT.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tamsu/core/storage/config.hpp"

namespace tamsu::core::config::detail {

struct EnvSnapshot {
  std::optional<std::string> storage_root;  // TAMSU_STORAGE_ROOT
  std::optional<std::string> app_data_dir;  // APP_DATA_DIR
  std::optional<std::string> home;          // HOME
  std::optional<std::string> userprofile;   // USERPROFILE

  static EnvSnapshot read();

  std::optional<Path> root() const;
  // HOME, else USERPROFILE, present even when empty.
  const std::optional<std::string>& home_value() const { return home ? home : userprofile; }
  Path global_folder() const;
  Path legacy_global_folder() const;
  Path expand(std::string_view text) const;
};

// The three optional texts of the settings' storage record.
struct StorageChoice {
  std::optional<std::string> root_dir;
  std::optional<std::string> db_path;
  std::optional<std::string> artifacts_dir;
};

Path storage_folder(const EnvSnapshot& env, const StorageChoice& storage);
Path preferred_session_db(const EnvSnapshot& env, const StorageChoice& storage);
Path preferred_artifacts(const EnvSnapshot& env, const StorageChoice& storage);

// The project root of `dir`, else its normalised form.
Path project_base(const EnvSnapshot& env, const Path& dir);

// Files or folders that make a folder a project's.
inline constexpr std::array<std::string_view, 8> kProjectMarkers = {
    ".git", "Cargo.toml", "package.json", "go.mod", "pyproject.toml", ".hg", "AGENTS.md", "CLAUDE.md"};

inline constexpr std::string_view kSessionsDb = "sessions.db";
inline constexpr std::string_view kArtifacts = "artifacts";
inline constexpr std::string_view kAuthJson = "auth.json";
inline constexpr std::string_view kRequestMetrics = "request-metrics.jsonl";
inline constexpr std::string_view kUpdateCheck = "update-check.json";
inline constexpr std::string_view kTuiDebugLog = "tui-debug.log";

}  // namespace tamsu::core::config::detail

namespace tamsu::core::config::detail {

// The global storage migration on the plain storage texts.
std::error_code migrate_global_storage(const EnvSnapshot& env, const StorageChoice& storage);

}  // namespace tamsu::core::config::detail
