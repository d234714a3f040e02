/*
 * Keeps requests to a model server on this machine from running side by side, by means of one lock
 * file per server. A request first gets a label, which exists only when its base URL is a loopback
 * address; without one, no lock is taken and nothing on disk is touched. Otherwise a folder
 * private to the user is prepared, a file named by a hash of provider and URL is opened and locked
 * without waiting, and the descriptor passes to the caller in the returned object. The last two
 * functions supply the silence limit and the message for a local server that stops answering.
 */
#include "tamsu/runtime/local_inference_lock.hpp"
#include "tamsu/core/text/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/file_lock.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/runtime/turn_config.hpp"

namespace tamsu::runtime {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_reserve(const std::string& reason) {
  throw LocalInferenceLockError(fmt::format("Unable to reserve the local model server before inference: {}", reason));
}

// The key names the server, not the model, so two models on one server compete for the same lock.
// Trailing slashes are dropped first: a URL ending in "/v1/" and one ending in "/v1" give one key.
std::string lock_key(std::string_view provider, std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return login::normalize_provider_for_model_selection(provider) + "|" + std::string(base_url);
}

// Turns an IoError into the lock's own error type, so a caller has a single exception to handle
// for a failed reservation.
void write_all(int fd, const std::string& text) {
  try {
    core::fs::write_all(fd, text);
  } catch (const core::IoError& e) {
    fail_reserve(e.message());
  }
}

}  // namespace

std::optional<std::string> local_request_label(std::string_view provider, std::string_view model_id,
                                               std::string_view base_url) {
  if (!login::is_loopback_base_url(base_url)) return std::nullopt;
  const std::string name = login::provider_display_name(login::normalize_provider_for_model_selection(provider));
  // A provider without a display name is still described, by its model id alone, since this label
  // is placed in the busy message.
  if (core::text::trim(name).empty()) return fmt::format("local model `{}`", model_id);
  return fmt::format("{} `{}`", name, model_id);
}

fs::path local_inference_lock_dir() {
  fs::path dir;
  // An unset, empty or relative runtime folder is passed over in favour of the temporary folder.
  // That one is shared between users, so the uid becomes part of the folder name there.
  if (auto runtime = core::env::get("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    dir = fs::path(*runtime) / "tamsu-local-inference-locks";
  } else {
    dir = fs::temp_directory_path() / fmt::format("tamsu-local-inference-locks-{}", ::getuid());
  }
  // A folder that already exists is fine at this point, because the checks below decide whether it
  // may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw LocalInferenceLockError(std::strerror(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place shows up as a link and
  // fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) throw LocalInferenceLockError(std::strerror(errno));
  // Someone else's folder (or a link to one) could read or hold our locks.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw LocalInferenceLockError(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return dir;
}

std::optional<LocalInferenceLock> acquire_local_inference_lock(std::string_view provider, std::string_view model_id,
                                                               std::string_view base_url) {
  auto label = local_request_label(provider, model_id, base_url);
  if (!label) return std::nullopt;
  const fs::path path = local_inference_lock_dir() / (core::text::sha256_hex(lock_key(provider, base_url)) + ".lock");
  // The file is reused if present and is not deleted here. O_NOFOLLOW makes the open fail when the
  // last path component is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs
  // started later.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail_reserve(std::strerror(errno));
  bool locked = false;
  try {
    locked = core::fs::try_lock_file(fd, core::fs::LockMode::Exclusive);
  } catch (const core::IoError& e) {
    fail_reserve(e.message());
  }
  // A lock held elsewhere is not an I/O error: the attempt returns false at once, and the user is
  // told which model is busy instead of being left to wait.
  if (!locked) {
    throw LocalInferenceLockError(fmt::format(
        "Local model is busy: {} is already running another Tamsu request. To avoid overloading this machine, "
        "Tamsu only allows one local inference per local server at a time. Wait for the other response to finish "
        "or stop it, then try again.",
        *label));
  }
  // Informational only: who holds it. Written over the last holder's text and
  // cut only when that was longer: emptying the file first costs the file
  // system a truncation (about 0.1 ms) on every request.
  const std::string holder =
      fmt::format("pid={}\nprovider={}\nmodel={}\nbase_url={}\n", ::getpid(), provider, model_id, base_url);
  write_all(fd.get(), holder);
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) fail_reserve(std::strerror(errno));
  // Size is compared after the write. If the last holder left 120 bytes and this one wrote 90, the
  // file still has 120 and is cut to 90; if the new text is as long or longer, no cut is needed.
  if (written.st_size > static_cast<off_t>(holder.size()) &&
      ::ftruncate(fd.get(), static_cast<off_t>(holder.size())) != 0) {
    fail_reserve(std::strerror(errno));
  }
  LocalInferenceLock lock(path, std::move(fd));
  return lock;
}

std::optional<LocalInferenceLock> acquire_local_inference_lock(const turn_runner::TurnConfig& config) {
  return acquire_local_inference_lock(config.model.provider, config.model.id, config.base_url);
}

std::chrono::seconds local_model_overload_timeout() {
  constexpr std::chrono::seconds kDefault{120};
  auto raw = core::env::get("TAMSU_LOCAL_MODEL_OVERLOAD_TIMEOUT_SECS");
  if (!raw || !core::text::is_valid_utf8(*raw)) return kDefault;
  std::string_view text = core::text::trim(*raw);
  // One leading plus is accepted, as from_chars takes none itself. "+30" gives 30 seconds, while
  // "++30" and "-30" give the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return kDefault;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number of at least 15. "20s" stops before the end, "14" is too small
  // and a number beyond 64 bits sets ec, so each of them yields 120 seconds.
  if (ec != std::errc{} || end != text.data() + text.size() || value < 15) return kDefault;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(value));
}

std::string local_model_overload_message(std::string_view label, std::chrono::seconds silence) {
  return fmt::format(
      "Local model overloaded or unresponsive: {} did not produce response data for {} seconds. Tamsu stopped this "
      "request to keep the app responsive. Try a smaller model, shorter context, fewer concurrent local requests, or "
      "restart the local model server.",
      label, std::max<std::int64_t>(1, silence.count()));
}

}  // namespace tamsu::runtime
