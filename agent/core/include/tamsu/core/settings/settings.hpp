#pragma once
// The user's configuration of the agent core, as held in `settings.json`
// (one global file, one per project).
//
// Plain data: every member has its built-in default, so `Settings{}` is the
// record that an empty JSON object reads as and the one used for a missing or
// unreadable file. The JSON form lives in settings/json.hpp; loading, saving
// and merging are the static members below (settings/io.cpp, merge.cpp).
//
// Loading never fails: a missing file gives the defaults silently, a broken
// one the defaults after a warning on standard error. Saving throws IoError,
// and refuses to replace an existing file that does not load, so a typo in a
// hand-edited file is never silently swapped for the defaults.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/settings/packages.hpp"

namespace tamsu::core::settings {

enum class ExecutionMode { Safety, Yolo };

// "safety" / "yolo".
std::string_view execution_mode_name(ExecutionMode mode);

inline constexpr std::uint64_t kDefaultReserveTokens = 16384;
inline constexpr std::uint64_t kDefaultKeepRecentTokens = 20000;
inline constexpr std::uint32_t kDefaultMaxRetries = 3;
inline constexpr std::uint64_t kDefaultBaseDelayMs = 2000;
inline constexpr std::uint64_t kDefaultMaxDelayMs = 60000;
inline constexpr std::uint64_t kDefaultUpdateCheckTtlHours = 24;

// An on/off setting, on by default, that remembers whether it was given:
// named in the file it was read from, or assigned. A project's switch
// overrides the global one only when the project gives it, and a switch not
// given is left out when written, so saving a project record never pins the
// default over what the user chose globally.
class Switch {
 public:
  constexpr Switch() = default;
  constexpr Switch(bool on) : on_(on), given_(true) {}  // NOLINT(google-explicit-constructor): `enabled = false`
  constexpr operator bool() const { return on_; }       // NOLINT(google-explicit-constructor)
  constexpr bool given() const { return given_; }

  bool operator==(const Switch&) const = default;
  friend constexpr bool operator==(Switch s, bool on) { return s.on_ == on; }

 private:
  bool on_ = true;
  bool given_ = false;
};

struct CompactionConfig {
  Switch enabled;
  // Automatic compaction starts once fewer tokens than this are left free.
  std::uint64_t reserve_tokens = kDefaultReserveTokens;
  // Tokens of recent conversation a compaction keeps.
  std::uint64_t keep_recent_tokens = kDefaultKeepRecentTokens;

  bool operator==(const CompactionConfig&) const = default;
};

struct RetryConfig {
  Switch enabled;
  std::uint32_t max_retries = kDefaultMaxRetries;
  std::uint64_t base_delay_ms = kDefaultBaseDelayMs;
  std::uint64_t max_delay_ms = kDefaultMaxDelayMs;

  bool operator==(const RetryConfig&) const = default;
};

struct UpdateCheckSettings {
  Switch enabled;
  std::uint64_t ttl_hours = kDefaultUpdateCheckTtlHours;  // also read as "ttlHours"

  bool operator==(const UpdateCheckSettings&) const = default;
};

// Texts as written; "~" expansion and precedence belong to tamsu/core/storage/config.hpp.
struct StorageSettings {
  std::optional<std::string> root_dir;       // also read as "rootDir"
  std::optional<std::string> db_path;        // also read as "dbPath"
  std::optional<std::string> artifacts_dir;  // also read as "artifactsDir"

  bool operator==(const StorageSettings&) const = default;
};

struct ProjectSharedSource {
  std::string label;  // required
  std::optional<std::string> path;
  std::optional<std::string> detail;

  bool operator==(const ProjectSharedSource&) const = default;
};

// A custom model for the model registry; the values are the registry's to interpret.
struct ModelOverride {
  std::string id;  // required
  std::optional<std::string> name;
  std::string provider;  // required
  std::optional<std::string> api;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> reasoning;
  std::optional<std::vector<std::string>> input;

  bool operator==(const ModelOverride&) const = default;
};

struct ProviderOverride {
  std::string name;  // required: the provider id
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;
  std::optional<std::string> api;
  // Header name to value; a name given twice in the file keeps the later value.
  std::optional<std::map<std::string, std::string>> headers;

  bool operator==(const ProviderOverride&) const = default;
};

struct Settings {
  // Field order is the order of the JSON form. Second spellings accepted on
  // read are noted; writing always uses the snake_case key.
  std::optional<ExecutionMode> execution_mode;              // "executionMode"
  std::optional<std::string> project_name;                  // "projectName"
  std::optional<std::string> project_context;               // "projectContext"
  std::optional<std::string> project_system_prompt;         // "projectSystemPrompt"
  std::optional<std::string> agent_name;                    // "agentName"
  std::vector<ProjectSharedSource> project_shared_sources;  // "projectSharedSources"
  CompactionConfig compaction;
  RetryConfig retry;
  std::optional<std::string> default_provider;
  std::optional<std::string> default_model;
  // Kept as written; readers use parse_thinking_level, which passes over junk.
  std::optional<std::string> default_thinking;
  // Unset leaves the caller's built-in selection; an empty list is a selection.
  std::optional<std::vector<std::string>> tools;
  std::vector<std::string> extensions;
  std::vector<std::string> skills;
  std::vector<std::string> disabled_skills;  // "disabledSkills"
  std::vector<std::string> prompts;
  std::vector<PackageEntry> packages;
  bool enable_skill_commands = true;  // "enableSkillCommands"
  std::optional<std::vector<ModelOverride>> models;
  std::optional<std::vector<ProviderOverride>> providers;
  std::optional<std::string> color_theme;
  bool compatibility_mode = false;   // "compatibilityMode"
  UpdateCheckSettings update_check;  // "updateCheck"
  StorageSettings storage;

  bool operator==(const Settings&) const = default;

  // Loading -------------------------------------------------------------
  // Global settings: legacy config migration, the global settings file (the
  // defaults after a warning when it is broken), then the legacy storage
  // migration steered by the `storage` record just read.
  static Settings load_global();
  // Project settings of `dir` (legacy project migration first).
  static Settings load_project(const std::filesystem::path& dir);
  // The same for a project base already found (`config::project_base`).
  static Settings load_project_at(const std::filesystem::path& base);
  // load_global() merged with load_project(dir).
  static Settings load_merged(const std::filesystem::path& dir);
  // One exact file; never fails (defaults, with a warning for a broken file).
  static Settings load_from_file(const std::filesystem::path& path);
  // A missing file gives the defaults; any other failure throws IoError.
  static Settings load_from_file_result(const std::filesystem::path& path);
  // The whole text as one settings object; throws IoError (kind InvalidData,
  // "Failed to parse settings JSON: <reader message>").
  static Settings parse_result(std::string_view text);

  // Merging: the project's record over the global one (see merge.hpp).
  static Settings merge(const Settings& global, const Settings& project);

  // Saving (throws IoError) ---------------------------------------------
  // Always to settings.json in the preferred global folder, never the legacy file.
  void save_global() const;
  // settings.json in the preferred project folder of `dir`.
  void save_project(const std::filesystem::path& dir) const;
  // Creates missing parent folders and replaces the file atomically with the
  // two-space indented JSON form. A new file is private (0600); an existing
  // file keeps its mode. An existing file that fails to load is left alone:
  // a warning is printed and IoError (InvalidData) thrown.
  void save_to_file(const std::filesystem::path& path) const;
};

// While one lives on a thread, load_global and load_project(_at) on that
// thread read each file once and answer again with what they read, until a
// save through this thread: a preparation whose helpers each ask for the
// settings sees one reading of them (and pays for one). A scope inside
// another changes nothing. The read-modify-write updates (update.hpp) always
// read the file.
class SettingsReadScope {
 public:
  SettingsReadScope();
  ~SettingsReadScope();
  SettingsReadScope(const SettingsReadScope&) = delete;
  SettingsReadScope& operator=(const SettingsReadScope&) = delete;

 private:
  bool owner_ = false;
};

}  // namespace tamsu::core::settings
