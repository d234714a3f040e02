#pragma once
// One request at a time per local model server, across every process of the
// user. The lock is an exclusive `flock` on one file per server in a private
// per-user folder, so the kernel frees it when its holder ends, even by a
// crash: a running request is never taken over and no file has to be cleaned
// up. A busy server fails at once; nothing waits.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tamsu/core/fs/unique_fd.hpp"

namespace tamsu::runtime {

namespace turn_runner {
struct TurnConfig;
}

// The text shown to the user when no lock can be had.
class LocalInferenceLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds the lock until dropped.
class LocalInferenceLock {
 public:
  LocalInferenceLock(LocalInferenceLock&& other) noexcept = default;
  LocalInferenceLock& operator=(LocalInferenceLock&&) = delete;
  LocalInferenceLock(const LocalInferenceLock&) = delete;
  // Closing the descriptor releases the lock; the file stays for the next holder.
  ~LocalInferenceLock() = default;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::optional<LocalInferenceLock> acquire_local_inference_lock(std::string_view, std::string_view,
                                                                        std::string_view);
  LocalInferenceLock(std::filesystem::path path, core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  core::UniqueFd fd_;
};

// "<display name> `<model>`" for a loopback base URL, else none.
std::optional<std::string> local_request_label(std::string_view provider, std::string_view model_id,
                                               std::string_view base_url);

// `$XDG_RUNTIME_DIR/tamsu-local-inference-locks`, else
// "tamsu-local-inference-locks-<uid>" in the temporary folder; created 0700,
// refused unless it is a real folder of this user that nobody else can use.
std::filesystem::path local_inference_lock_dir();

// None for a remote server (no lock needed); the lock; or throws
// LocalInferenceLockError with the busy text or the reason it failed.
std::optional<LocalInferenceLock> acquire_local_inference_lock(std::string_view provider, std::string_view model_id,
                                                               std::string_view base_url);
std::optional<LocalInferenceLock> acquire_local_inference_lock(const turn_runner::TurnConfig& config);

// TAMSU_LOCAL_MODEL_OVERLOAD_TIMEOUT_SECS, at least 15; 120 when unset or unreadable.
std::chrono::seconds local_model_overload_timeout();
std::string local_model_overload_message(std::string_view label, std::chrono::seconds silence);

}  // namespace tamsu::runtime
