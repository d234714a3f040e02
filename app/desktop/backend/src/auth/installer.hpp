#pragma once
// A vendor's install script, fetched whole over verified https into a
// private folder before anything runs, so a cut download never runs half.

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/core/process/child.hpp"

namespace tamsu::desktop::auth::detail {

// A 0700 folder holding the script; removed when dropped.
class FetchedScript {
 public:
  explicit FetchedScript(std::filesystem::path folder) : folder_(std::move(folder)) {}
  FetchedScript(FetchedScript&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  FetchedScript& operator=(FetchedScript&&) = delete;
  ~FetchedScript();
  std::filesystem::path script() const { return folder_ / "install.sh"; }
  // `bash <script>` with standard input from the null device, so a prompt fails instead of waiting.
  core::process::Command command() const;

 private:
  std::filesystem::path folder_;
};

// AuthError "Unable to download {url}: …" for a failed fetch, a status other
// than 2xx, or a script over 1 MiB; `url` must be https.
asio::awaitable<FetchedScript> fetch_install_script(std::string url,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tamsu::desktop::auth::detail
