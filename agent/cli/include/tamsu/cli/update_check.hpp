#pragma once
// Whether a newer release of the program exists: the configuration from the
// settings and the TAMSU_UPDATE_CHECK_* variables, the `update-check.json`
// cache, one request to the hosted release endpoint or the npm registry, the
// version comparison and the note shown to the user. The background check is
// silent: every failure is a debug-level log line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tamsu/cli/program/cli.hpp"

namespace tamsu::cli::update_check {

// The running program's version, compared with every release.
inline constexpr std::string_view kCurrentVersion = program::kVersion;
inline constexpr std::string_view kDefaultReleaseUrl = "https://releases.tamsu.dev/updates/releases/version";
inline constexpr std::string_view kNpmRegistryOrigin = "https://registry.npmjs.org";
inline constexpr std::chrono::milliseconds kFetchTimeout{1500};

// Where the release sources are; tests point them at fake servers.
struct UpdateSources {
  std::string default_release_url{kDefaultReleaseUrl};
  std::string npm_registry_origin{kNpmRegistryOrigin};
};
UpdateSources sources();
class ScopedUpdateSources {
 public:
  explicit ScopedUpdateSources(UpdateSources replacement);
  ~ScopedUpdateSources();
  ScopedUpdateSources(const ScopedUpdateSources&) = delete;
  ScopedUpdateSources& operator=(const ScopedUpdateSources&) = delete;

 private:
  UpdateSources previous_;
};

struct UpdateCheckConfig {
  std::string package_name;  // npm mode: the package; hosted mode: the release URL
  std::string current_version{kCurrentVersion};
  std::string install_command;
  std::optional<std::string> release_url;  // none exactly in npm mode
  std::optional<std::string> changelog_url;
  std::chrono::seconds ttl{0};
  bool operator==(const UpdateCheckConfig&) const = default;
};

struct UpdateNotice {
  std::string latest_version;
  std::string install_command;
  std::optional<std::string> changelog_url;
  bool operator==(const UpdateNotice&) const = default;
};

struct UpdateCheckOutcome {
  enum class Kind { NotConfigured, UpToDate, Available };
  Kind kind = Kind::NotConfigured;
  std::optional<UpdateNotice> notice;  // set exactly when Available
  bool operator==(const UpdateCheckOutcome&) const = default;
};

struct UpdateCheckCache {
  std::string package_name;
  std::string current_version;
  std::uint64_t checked_at_unix_secs = 0;
  std::optional<UpdateNotice> notice;
  bool operator==(const UpdateCheckCache&) const = default;
};

// Strict: a repeated key or a missing required key fails (core::json::ReadError).
UpdateCheckCache parse_cache(std::string_view text);
// Two-space indentation, keys in record order, no final line feed.
std::string cache_to_text(const UpdateCheckCache& cache);

// None when the merged settings switch the check off.
std::optional<UpdateCheckConfig> load_config(const std::filesystem::path& cwd);
// TAMSU_UPDATE_CHECK_INSTALL when set and not blank.
std::optional<std::string> explicit_install_command_override();
// The npm-mode install command for a program running from `executable`
// (none: unknown).
std::string npm_install_command(std::string_view package, const std::optional<std::filesystem::path>& executable);
std::filesystem::path cache_file_path();

std::optional<UpdateCheckOutcome> load_cached_outcome(const UpdateCheckConfig& config);
void store_cached_outcome(const UpdateCheckConfig& config, const std::optional<UpdateNotice>& notice);

std::string encode_registry_package_name(std::string_view package);

struct ReleaseVersion {
  std::string version;
  std::optional<std::string> install_command;
  std::optional<std::string> changelog_url;
  bool operator==(const ReleaseVersion&) const = default;
};
// Throws std::runtime_error "empty update version response" or "update
// version response did not include a version".
ReleaseVersion parse_release_version_response(std::string_view text);
// Whether `latest` is newer than `current`.
bool is_newer_version(std::string_view latest, std::string_view current);
std::optional<UpdateNotice> update_notice_from_latest_version(const UpdateCheckConfig& config, std::string_view latest,
                                                              const std::optional<std::string>& install_command,
                                                              const std::optional<std::string>& changelog_url);
// Blocking; at most one request of at most kFetchTimeout. Throws on failure.
std::optional<UpdateNotice> fetch_update_notice(const UpdateCheckConfig& config);

// "tamsu update available: 1.2.3 • use <command>" and, with a changelog,
// "\nrelease notes: <url>".
std::string build_update_available_note(const UpdateNotice& notice);

// `force` skips the cache read (the answer is still written).
asio::awaitable<UpdateCheckOutcome> check_for_updates(std::filesystem::path cwd, bool force);

// Runs one check detached on `executor`; a newer release reaches `send_note`
// (the UI's highlighted note) once, anything else nothing.
void spawn_update_check_notice_task(const asio::any_io_executor& executor, std::filesystem::path cwd,
                                    std::function<void(std::string)> send_note);

}  // namespace tamsu::cli::update_check
