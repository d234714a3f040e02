/*
 * Finds a newer release, downloads its package, verifies it and swaps it in. check() stores the
 * offer under an id, and the later steps must present that id, so a newer check makes older ids
 * useless. The work is either one step, download_and_install, or download followed by install,
 * with the verified package kept in between. mutex_ guards the stored offer and package, while
 * installing_ admits one download or install at a time. The start_ methods run the same work on
 * worker_ and answer through a callback.
 */
#include "tamsu/desktop/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/desktop/updater/error.hpp"
#include "tamsu/desktop/updater/install.hpp"
#include "tamsu/desktop/updater/minisign.hpp"
#include "tamsu/desktop/updater/package.hpp"

namespace tamsu::desktop::updater {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCheckStatus = "update endpoint did not respond with a successful status code";

// Never returns, so callers can go on to use the response or chunk right after it without an else.
[[noreturn]] void download_failed(const core::http::HttpError& error) {
  switch (error.kind()) {
    case core::http::HttpErrorKind::Cancelled: throw UpdateError("The update was cancelled.");
    case core::http::HttpErrorKind::Timeout: throw UpdateError("The update download took too long.");
    case core::http::HttpErrorKind::ResponseBody: throw UpdateError("The update download was cut short.");
    default: throw UpdateError("Unable to download the update: " + error.message());
  }
}

// Whole megabytes, rounded down: a limit of 1572864 bytes reads as 1 MB.
std::string too_large(std::uint64_t limit) {
  return "The update package is larger than the " + std::to_string(limit / (1024 * 1024)) + " MB allowed.";
}

// Holds the one install slot for as long as it lives.
class InstallSlot {
 public:
  // With `claimed` the caller has already set the flag and this object only takes over its
  // release. When the claim fails the constructor throws, so the destructor does not run and the
  // holder's flag stays set.
  explicit InstallSlot(std::atomic<bool>& flag, bool claimed = false) : flag_(flag) {
    bool expected = false;
    if (!claimed && !flag_.compare_exchange_strong(expected, true)) throw UpdateError(kAlreadyInstalling);
  }
  ~InstallSlot() { flag_.store(false); }
  // A copy would clear the flag while the other object still counts on it.
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// A verified package in its staging folder.
struct Updater::Downloaded {
  explicit Downloaded(const std::filesystem::path& install) : staging(install) {}
  // Stays 0 until download_held stores the package; the one-step path never stores it and needs no
  // id.
  std::uint32_t id = 0;
  std::uint32_t update = 0;  // the checked update it was downloaded for
  Staging staging;
};

// Only the first configured endpoint is used; an empty list gives an empty endpoint.
ReleaseSettings release_settings(const app_config::Config& config) {
  return {config.update_endpoints.empty() ? std::string() : config.update_endpoints.front(), config.update_public_key};
}

Updater::Updater(ReleaseSettings settings, std::string current_version, std::filesystem::path program, Limits limits,
                 core::http::HttpClientOptions options)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      program_(std::move(program)),
      limits_(limits),
      client_(options) {}

Updater::~Updater() { stop(); }

// Cancelling comes before the join, because the job passes cancel_ to its requests and to
// unpacking; without it the join could wait for a whole download. A second call finds nothing to
// join, so the destructor may follow an explicit stop.
void Updater::stop() {
  cancel_.cancel();
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();
}

std::optional<FoundUpdate> Updater::check() {
  if (!names_release_service()) throw UpdateError(kNoReleaseService);
  {
    // The last check's update and its downloaded package go first.
    std::unique_ptr<Downloaded> dropped;
    // Locked after `dropped` is declared, so the lock is released first and the old package is
    // destroyed without holding up other calls.
    std::lock_guard lock(mutex_);
    found_.reset();
    dropped = std::move(downloaded_);
  }
  core::http::HttpRequest request;
  request.url = release_endpoint(settings_.endpoint, processor_architecture(), current_version_);
  request.headers.add("Accept", "application/json");
  request.total_timeout = limits_.check_time;
  auto sent = client_.send(std::move(request), cancel_);
  if (!sent) throw UpdateError("Unable to reach the update server: " + sent.error().message());
  auto& response = sent.response();
  // No content is the service's way of saying there is no update, so it is not an error.
  if (response.status() == 204) return std::nullopt;
  if (response.status() < 200 || response.status() > 299) throw UpdateError(kCheckStatus);
  std::string document;
  bool over = false;
  const auto failed = response.read_body([&](std::string_view piece) {
    // Tested before appending, so the document never grows past the limit, whatever length the
    // server announced.
    if (document.size() + piece.size() > limits_.max_document_bytes) {
      over = true;
      return false;
    }
    document.append(piece);
    return true;
  });
  // Tested before `failed`, so a read stopped by the size limit is reported as such.
  if (over) throw UpdateError("The release document is too large.");
  if (failed) throw UpdateError("Unable to reach the update server: " + failed->message());
  Release release = parse_release(document, processor_architecture());
  const auto newer = compare_versions(release.version, current_version_);
  // parse_release has already accepted the release's version, so an empty result can only come
  // from the running one.
  if (!newer) throw UpdateError("The running version " + current_version_ + " is not a version.");
  if (*newer <= 0) return std::nullopt;  // never back to an older release
  // The lock is taken only now, so the request and the reading did not block close() or
  // take_checked().
  std::lock_guard lock(mutex_);
  found_ = FoundUpdate{next_rid_++, current_version_, std::move(release)};
  return found_;
}

// Returns a copy, so a download can work from it without the lock while another check replaces
// found_.
Release Updater::take_checked(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  if (!found_ || found_->rid != rid) throw UpdateError(kNoCheckedUpdate);
  return found_->release;
}

// The id may name the update or the downloaded package, since both are drawn from next_rid_. An id
// that matches neither is ignored.
void Updater::close(std::uint32_t rid) {
  std::unique_ptr<Downloaded> dropped;  // its folder is removed outside the lock
  std::lock_guard lock(mutex_);
  if (found_ && found_->rid == rid) found_.reset();
  if (downloaded_ && downloaded_->id == rid) dropped = std::move(downloaded_);
}

void Updater::download_and_install(std::uint32_t rid, const EventSink& events) {
  InstallSlot slot(installing_);
  download_and_install_held(rid, events);
}

std::uint32_t Updater::download(std::uint32_t rid, const EventSink& events) {
  InstallSlot slot(installing_);
  return download_held(rid, events);
}

void Updater::install(std::uint32_t rid, std::uint32_t package_rid) {
  InstallSlot slot(installing_);
  install_held(rid, package_rid);
}

// The _held methods expect the caller to own the install slot. The update is closed only after the
// swap, so after a failure the same id can be tried again.
void Updater::download_and_install_held(std::uint32_t rid, const EventSink& events) {
  auto package = fetch(take_checked(rid), events);
  unpack_and_swap(*package);
  close(rid);
}

std::uint32_t Updater::download_held(std::uint32_t rid, const EventSink& events) {
  std::unique_ptr<Downloaded> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::move(downloaded_);
  }
  // Reset here and not at return, so the old package is gone before the new one is written.
  dropped.reset();
  auto package = fetch(take_checked(rid), events);
  std::lock_guard lock(mutex_);
  // A check while it downloaded replaced the update it belongs to.
  if (!found_ || found_->rid != rid) throw UpdateError(kNoCheckedUpdate);
  package->id = next_rid_++;
  package->update = rid;
  downloaded_ = std::move(package);
  return downloaded_->id;
}

void Updater::install_held(std::uint32_t rid, std::uint32_t package_rid) {
  std::unique_ptr<Downloaded> package;
  {
    std::lock_guard lock(mutex_);
    if (!found_ || found_->rid != rid) throw UpdateError(kNoCheckedUpdate);
    // The package must also belong to this update, so an id from one update cannot install the
    // package of another.
    if (!downloaded_ || downloaded_->id != package_rid || downloaded_->update != rid)
      throw UpdateError(kNoDownloadedUpdate);
    // Taken whatever the outcome: a failed unpack leaves nothing to try again.
    package = std::move(downloaded_);
  }
  unpack_and_swap(*package);
  close(rid);
}

void Updater::start_download_and_install(std::uint32_t rid, EventSink events, Done done) {
  start(
      [this, rid, events = std::move(events)] {
        download_and_install_held(rid, events);
        return json(nullptr);
      },
      std::move(done));
}

// The job's answer is the id of the stored package, which start_install needs as `package_rid`.
void Updater::start_download(std::uint32_t rid, EventSink events, Done done) {
  start([this, rid, events = std::move(events)] { return json(download_held(rid, events)); }, std::move(done));
}

void Updater::start_install(std::uint32_t rid, std::uint32_t package_rid, Done done) {
  start(
      [this, rid, package_rid] {
        install_held(rid, package_rid);
        return json(nullptr);
      },
      std::move(done));
}

// Claims the slot on the calling thread, so a second request is turned down at once through
// `done`, before a thread exists.
void Updater::start(std::function<json()> job, Done done) {
  bool expected = false;
  if (!installing_.compare_exchange_strong(expected, true)) {
    done(std::string(kAlreadyInstalling), json());
    return;
  }
  std::lock_guard lock(worker_mutex_);
  // Assigning to a std::thread that is still joinable would end the program.
  if (worker_.joinable()) worker_.join();  // the last job, which has ended
  auto run = [this, job = std::move(job), done] {
    std::optional<std::string> error;
    json answer;
    {
      // Takes over the flag set above. The inner block frees the slot before `done` runs, so an
      // answer is not given while the slot still looks taken.
      InstallSlot slot(installing_, true);
      try {
        answer = job();
      } catch (const std::exception& e) {
        // An exception leaving the thread's function would end the program, so it becomes the
        // error text.
        error = e.what();
      }
    }
    done(error, answer);
  };
  try {
    worker_ = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    // No thread ran, so no InstallSlot will clear the flag. `run` holds a copy of `done`, which
    // leaves this one usable here.
    installing_.store(false);
    done(std::string("The update could not be started: ") + e.what(), json());
  }
}

std::unique_ptr<Updater::Downloaded> Updater::fetch(const Release& release, const EventSink& events) {
  // Where it goes is settled before anything is downloaded.
  const auto folder = install_folder_of(program_);
  // Key and signature are parsed before the download, so a malformed one fails without fetching a
  // package.
  const auto key = minisign::parse_public_key(settings_.public_key);
  const auto signature = minisign::parse_signature(release.signature);
  auto package = std::make_unique<Downloaded>(folder);
  fetch_file(release, package->staging.package(), events);
  // Runs on the finished file, and the signed comment is compared only once this has passed. A
  // throw here or below destroys `package`, so a package that fails is not handed on.
  minisign::verify_file(key, signature, package->staging.package());
  // The bytes are the release key's; the signed comment says which release they are.
  check_signed_release(signature.trusted_comment, release.version, platform_name(processor_architecture()),
                       current_version_);
  return package;
}

void Updater::unpack_and_swap(Downloaded& package) {
  unpack_package(package.staging.package(), package.staging.root(), cancel_);
  // The last point at which a cancel counts; swap_in is not given cancel_.
  if (cancel_.is_cancelled()) throw UpdateError("The update was cancelled.");
  package.staging.swap_in();
}

void Updater::fetch_file(const Release& release, const std::filesystem::path& file, const EventSink& events) {
  if (!core::http::url_origin(release.url)) throw UpdateError("The update package's address is not a web address.");
  core::http::HttpRequest request;
  request.url = release.url;
  // Two limits: one for the whole download, and one for a single read, which catches a connection
  // that stalls.
  request.total_timeout = limits_.download_time;
  request.read_timeout = limits_.stall_time;
  auto sent = client_.send(std::move(request), cancel_);
  if (!sent) download_failed(sent.error());
  auto& response = sent.response();
  if (response.status() < 200 || response.status() > 299)
    throw UpdateError("The update package could not be downloaded (status " + std::to_string(response.status()) + ").");
  const auto length = response.content_length();
  // Refuses early on the announced length; the loop still counts the real bytes, as the length may
  // be missing or wrong.
  if (length && *length > limits_.max_package_bytes) throw UpdateError(too_large(limits_.max_package_bytes));

  // O_EXCL fails if the name already exists, links included, so the download cannot write into
  // something already there. Mode 0600 keeps the file to its owner.
  core::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) throw UpdateError("The update could not be saved.");
  events(json{{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  std::uint64_t received = 0;
  std::uint64_t unreported = 0;
  auto reported_at = Clock::now();
  // Adds small chunks up into one event: three chunks of 16384 bytes within one interval are sent
  // as a single chunkLength of 49152.
  const auto report = [&] {
    if (unreported == 0) return;
    events(json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
    unreported = 0;
    reported_at = Clock::now();
  };
  for (;;) {
    const auto chunk = response.read();
    if (chunk.is_error()) download_failed(*chunk.error);
    if (chunk.is_end()) break;
    received += chunk.data.size();
    if (received > limits_.max_package_bytes) throw UpdateError(too_large(limits_.max_package_bytes));
    try {
      core::fs::write_all(out.get(), chunk.data);
    } catch (const std::exception&) {
      throw UpdateError("The update could not be saved.");
    }
    unreported += chunk.data.size();
    if (Clock::now() - reported_at >= limits_.progress_interval) report();
  }
  if (length && received != *length) throw UpdateError("The update download was cut short.");
  // Sends what the interval held back, so the reported lengths add up to the bytes received.
  report();
  try {
    // Closed by hand because a write error can surface only at close, and it must be reported
    // before the file is used.
    out.close();
  } catch (const std::exception&) {
    throw UpdateError("The update could not be saved.");
  }
  // Means the bytes are saved, not that they are verified: fetch checks the signature after this.
  events(json{{"event", "Finished"}});
}

}  // namespace tamsu::desktop::updater
