#pragma once
// The update facility the interface calls as "plugin:updater|check" and
// "plugin:updater|download_and_install" (or "download" then "install"): it
// asks the release service for a
// newer version, downloads its package into a staging folder beside the
// install folder (bounded in size and time, reporting Started, Progress and
// Finished), verifies the package's minisign signature with the build's
// release key, unpacks it and swaps it in by renames. Nothing of the install
// changes before the whole package has verified and unpacked; every failure
// before the swap leaves the running version as it was.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/desktop/app_config/app_config.hpp"
#include "tamsu/desktop/updater/release.hpp"

namespace tamsu::desktop::updater {

struct ReleaseSettings {
  // The endpoint with its {{target}}, {{arch}} and {{current_version}} places.
  std::string endpoint;
  // The standard Base64 of a minisign public-key file.
  std::string public_key;
};

// The build's release endpoint and key (the configuration's first endpoint).
ReleaseSettings release_settings(const app_config::Config& config);

struct Limits {
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_document_bytes = std::uint64_t{1} << 20;
  std::chrono::milliseconds check_time{std::chrono::seconds(30)};
  std::chrono::milliseconds download_time{std::chrono::minutes(30)};
  // The longest wait for the next piece of the package.
  std::chrono::milliseconds stall_time{std::chrono::seconds(60)};
  // Progress events are gathered for this long, so a fast download does
  // not send one per network read.
  std::chrono::milliseconds progress_interval{std::chrono::milliseconds(100)};
};

struct FoundUpdate {
  std::uint32_t rid = 0;
  std::string current_version;
  Release release;
};

class Updater {
 public:
  // {"event": "Started", "data": {"contentLength": n or null}}, {"event":
  // "Progress", "data": {"chunkLength": n}} or {"event": "Finished"}.
  using EventSink = std::function<void(const nlohmann::json& event)>;

  Updater(ReleaseSettings settings, std::string current_version, std::filesystem::path program, Limits limits = {},
          core::http::HttpClientOptions options = {});
  // Cancels an install that is running and waits for its end.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Blocking. A release newer than the running version, kept under its id
  // until the next check or close(); nothing for 204 or a release that is
  // not newer. Throws UpdateError.
  std::optional<FoundUpdate> check();
  // False for a build without a release service, whose every check fails with
  // kNoReleaseService: its callers answer so without a throw.
  bool names_release_service() const { return !settings_.endpoint.empty(); }

  // Blocking: installs the checked update `rid`. Throws UpdateError.
  void download_and_install(std::uint32_t rid, const EventSink& events);
  // Blocking: downloads and verifies the checked update `rid` and keeps the
  // verified package, staged, under the id it returns (one at a time: a later
  // download or check drops it). Throws UpdateError.
  std::uint32_t download(std::uint32_t rid, const EventSink& events);
  // Blocking: installs the package `package_rid` downloaded for the checked
  // update `rid`. Throws UpdateError.
  void install(std::uint32_t rid, std::uint32_t package_rid);

  // The same three on a thread of their own; `done` gets the error text or
  // the answer (the downloaded package's id, else null).
  using Done = std::function<void(std::optional<std::string> error, const nlohmann::json& answer)>;
  void start_download_and_install(std::uint32_t rid, EventSink events, Done done);
  void start_download(std::uint32_t rid, EventSink events, Done done);
  void start_install(std::uint32_t rid, std::uint32_t package_rid, Done done);

  // Releases a checked update or a downloaded package (whose staging folder
  // then goes).
  void close(std::uint32_t rid);

  // Cancels a running install and waits for its end; later installs fail.
  void stop();

 private:
  struct Downloaded;

  Release take_checked(std::uint32_t rid);
  // A staging folder holding the verified package of `release`.
  std::unique_ptr<Downloaded> fetch(const Release& release, const EventSink& events);
  void unpack_and_swap(Downloaded& package);
  // The blocking operations once the install slot is held.
  void download_and_install_held(std::uint32_t rid, const EventSink& events);
  std::uint32_t download_held(std::uint32_t rid, const EventSink& events);
  void install_held(std::uint32_t rid, std::uint32_t package_rid);
  void fetch_file(const Release& release, const std::filesystem::path& file, const EventSink& events);
  // Runs `job` on the worker thread while it holds the install slot.
  void start(std::function<nlohmann::json()> job, Done done);

  ReleaseSettings settings_;
  std::string current_version_;
  std::filesystem::path program_;
  Limits limits_;
  core::http::HttpClient client_;
  core::CancellationToken cancel_;

  std::mutex mutex_;
  std::optional<FoundUpdate> found_;
  std::unique_ptr<Downloaded> downloaded_;
  std::uint32_t next_rid_ = 1;
  std::atomic<bool> installing_{false};
  std::mutex worker_mutex_;  // never held while mutex_ is wanted by the worker
  std::thread worker_;
};

inline constexpr const char* kNoReleaseService = "This build names no release service.";
inline constexpr const char* kAlreadyInstalling = "An update is already being installed.";
inline constexpr const char* kNoCheckedUpdate = "No checked Tamsu update is available.";
inline constexpr const char* kNoDownloadedUpdate = "No downloaded Tamsu update is available.";

}  // namespace tamsu::desktop::updater
