/*
 * Stores the cloud session and the device identity as JSON text, in the system's secret service or
 * in private files. The load, store and delete of a slot choose the place: the service comes first
 * and the file steps in when it cannot be used, or at once after the user has declined the
 * keyring. Saving or clearing a session also starts the clearing of reminders where the account
 * changes or goes, and drops the session kept from start-up. Storage failures are thrown as
 * CloudSessionError.
 */
#include "tamsu/desktop/cloud_account/cloud_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/platform/secret_service.hpp"

namespace tamsu::desktop::cloud_account {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The code comes first in the text, as in "file_secret_read_failed: Permission denied", so the
// kind of failure can be told from the start of the message.
[[noreturn]] void fail(std::string_view code, std::string_view detail) {
  throw CloudSessionError(std::string(code) + ": " + std::string(detail));
}

std::mutex& reminders_mutex() {
  static std::mutex m;
  return m;
}

ClearReminders& reminders_hook() {
  static ClearReminders hook;
  return hook;
}

// The hook is copied under the lock and called outside it, so a slow hook blocks nobody and one
// that calls set_clear_reminders does not deadlock. Without a hook nothing happens.
void start_clear_reminders(std::optional<std::string> account_id) {
  ClearReminders hook;
  {
    std::lock_guard lock(reminders_mutex());
    hook = reminders_hook();
  }
  if (hook) hook(std::move(account_id));
}

// The start-up read ------------------------------------------------------------

struct ReadAtStart {
  std::mutex mutex;
  // The outer optional tells whether a read is kept, the inner one whether that read found a
  // session. "Read, and nobody is signed in" is therefore different from "not read".
  std::optional<std::optional<CloudSessionEntry>> kept;
  // Counts saves and clears: a read that one overlapped keeps nothing.
  unsigned long changes = 0;
};

ReadAtStart& read_at_start() {
  static ReadAtStart read;
  return read;
}

// Held by a save or a clear: once it has changed the stored session, whether
// or not it succeeded, the start-up read no longer tells it.
struct DropsReadAtStart {
  DropsReadAtStart() = default;
  DropsReadAtStart(const DropsReadAtStart&) = delete;
  DropsReadAtStart& operator=(const DropsReadAtStart&) = delete;
  // Runs on return and on an exception alike. The reset and the count change under one lock, so
  // cloud_session_read_at_start sees both or neither.
  ~DropsReadAtStart() {
    auto& read = read_at_start();
    std::lock_guard lock(read.mutex);
    read.kept.reset();
    ++read.changes;
  }
};

// The private file ----------------------------------------------------------

std::optional<std::string> read_secret_file(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Only a missing file means that there is no secret; other errors, such as a denied
    // permission, are thrown.
    if (errno == ENOENT) return std::nullopt;
    fail("file_secret_read_failed", std::strerror(errno));
  }
  std::string text;
  try {
    text = core::fs::read_all(fd.get());
  } catch (const core::IoError& e) {
    fail("file_secret_read_failed", e.message());
  }
  if (!core::text::is_valid_utf8(text)) fail("file_secret_read_failed", "stream did not contain valid UTF-8");
  return text;
}

void write_secret_file(const fs::path& path, std::string_view text) {
  try {
    // The directory must exist before the file can be written in it. Mode 0600 leaves the file to
    // its owner.
    core::fs::create_private_directories(path.parent_path());
    core::fs::write_file_atomically(path, text, {.mode = 0600});
  } catch (const core::IoError& e) {
    fail("file_secret_write_failed", e.message());
  }
}

void delete_secret_file(const fs::path& path) {
  // A file that is already gone counts as deleted, so a delete can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("file_secret_delete_failed", std::strerror(errno));
}

// One secret slot ----------------------------------------------------------

// Set once the user dismissed the keyring's prompt (to unlock it): until the next sign-out the secrets are kept
// in the private files without asking the keyring again, so a sign-in, which keeps two secrets, or a start, which
// reads them, prompts at most once.
std::atomic<bool>& keyring_declined() {
  static std::atomic<bool> declined{false};
  return declined;
}

// The private file to use without asking the keyring, when the user declined it.
std::optional<fs::path> declined_file(std::string_view base) {
  // Without APP_DATA_DIR there is no file either, and the caller then asks the keyring after all.
  if (!keyring_declined().load()) return std::nullopt;
  return dev_file_secret_path(base);
}

// A secret from the service is returned and a failure throws; an empty, unavailable or declined
// reply goes on to the private file. When no file path exists, an empty reply means that there is
// no secret, and the other two throw.
std::optional<std::string> secret_load(std::string_view base) {
  if (auto file = declined_file(base)) return read_secret_file(*file);
  std::string service = scoped_service(base);
  platform::SecretReply reply = platform::current_secret_service().lookup(service, kSecretAccount);
  if (reply.status == platform::SecretReply::Status::Done && reply.secret) return reply.secret;
  if (reply.status == platform::SecretReply::Status::Failed) fail("keychain_read_failed", reply.error);
  if (reply.status == platform::SecretReply::Status::Declined) keyring_declined() = true;
  // Nothing in the service: a secret stored while no service answered is in the file.
  if (auto path = dev_file_secret_path(base)) return read_secret_file(*path);
  if (reply.status != platform::SecretReply::Status::Done) fail("keychain_unavailable", reply.error);
  return std::nullopt;
}

void secret_store(std::string_view base, std::string_view text) {
  if (auto file = declined_file(base)) return write_secret_file(*file, text);
  std::string service = scoped_service(base);
  platform::SecretReply reply = platform::current_secret_service().store(service, kSecretAccount, text);
  auto path = dev_file_secret_path(base);
  switch (reply.status) {
    case platform::SecretReply::Status::Done:
      // The service holds it now; a copy left from a time without one goes.
      if (path) {
        // The error code form does not throw: the secret is already saved, so a leftover that
        // cannot be removed must not turn the save into a failure.
        std::error_code ec;
        fs::remove(*path, ec);
      }
      return;
    case platform::SecretReply::Status::Failed: fail("keychain_write_failed", reply.error);
    case platform::SecretReply::Status::Declined:
      // The user chose not to use the keyring: the private file keeps the secret, as without a keyring.
      keyring_declined() = true;
      [[fallthrough]];
    case platform::SecretReply::Status::Unavailable:
      if (!path) fail("keychain_unavailable", reply.error);
      write_secret_file(*path, text);
      return;
  }
}

// The secret may lie in the service, in the file or in both, so both are cleared. A failure
// reported by the service throws before the file is touched.
void secret_delete(std::string_view base) {
  if (auto file = declined_file(base)) return delete_secret_file(*file);
  std::string service = scoped_service(base);
  platform::SecretReply reply = platform::current_secret_service().remove(service, kSecretAccount);
  auto path = dev_file_secret_path(base);
  if (reply.status == platform::SecretReply::Status::Failed) fail("keychain_delete_failed", reply.error);
  if (reply.status != platform::SecretReply::Status::Done && !path) fail("keychain_unavailable", reply.error);
  if (path) delete_secret_file(*path);
}

}  // namespace

// JSON forms -----------------------------------------------------------------

std::string to_json_text(const CloudSessionEntry& entry) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("token").string(entry.token).key("accountId").string(entry.account_id);
  w.key("expiresAt").string(entry.expires_at);
  // Left out when there is none, which session_entry_from_json accepts, since the key is optional
  // there.
  if (entry.device_id) w.key("deviceId").string(*entry.device_id);
  w.end_object();
  return out;
}

std::string to_json_text(const CloudDeviceIdentityEntry& entry) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("privateKeyPkcs8").string(entry.private_key_pkcs8);
  w.key("publicKeySpki").string(entry.public_key_spki).key("keyAlgorithm").string(entry.key_algorithm);
  w.end_object();
  return out;
}

std::string to_json_text(const CloudDeviceSystemMetadata& metadata) {
  std::string out;
  json::Writer w(out);
  // Here a missing value is written as null, so the reader finds the same keys each time.
  auto optional = [&w](const std::optional<std::string>& value) {
    if (value) {
      w.string(*value);
    } else {
      w.null();
    }
  };
  w.begin_object().key("displayName").string(metadata.display_name).key("platform").string(metadata.platform);
  w.key("osVersion").string(metadata.os_version).key("timeZone");
  optional(metadata.time_zone);
  w.key("countryCode");
  optional(metadata.country_code);
  w.end_object();
  return out;
}

// A missing required key or a value of the wrong type throws json::ReadError, which
// cloud_session_load turns into a CloudSessionError.
CloudSessionEntry session_entry_from_json(std::string_view text) {
  json::Value v = json::parse(text);
  CloudSessionEntry entry;
  json::read_struct(
      v, "CloudSessionEntry",
      {
          {"token", json::Required, [&](const json::Value& x) { entry.token = json::read_string(x); }},
          {"accountId", json::Required, [&](const json::Value& x) { entry.account_id = json::read_string(x); }},
          {"expiresAt", json::Required, [&](const json::Value& x) { entry.expires_at = json::read_string(x); }},
          {"deviceId", json::Optional,
           [&](const json::Value& x) { entry.device_id = json::read_optional(x, json::read_string); }},
      });
  return entry;
}

CloudDeviceIdentityEntry device_identity_from_json(std::string_view text) {
  return read_device_identity(json::parse(text));
}

// Separate from the text form, so that an identity inside an already parsed value can be read too.
CloudDeviceIdentityEntry read_device_identity(const json::Value& v) {
  CloudDeviceIdentityEntry entry;
  json::read_struct(
      v, "CloudDeviceIdentityEntry",
      {
          {"privateKeyPkcs8", json::Required,
           [&](const json::Value& x) { entry.private_key_pkcs8 = json::read_string(x); }},
          {"publicKeySpki", json::Required,
           [&](const json::Value& x) { entry.public_key_spki = json::read_string(x); }},
          {"keyAlgorithm", json::Required, [&](const json::Value& x) { entry.key_algorithm = json::read_string(x); }},
      });
  return entry;
}

// Slots ----------------------------------------------------------------------

std::string scoped_service(std::string_view base) {
  auto instance = core::env::get("APP_INSTANCE_ID");
  if (!instance || !core::text::is_valid_utf8(*instance)) return std::string(base);
  std::string_view trimmed = core::text::trim(*instance);
  if (trimmed.empty()) return std::string(base);
  return std::string(base) + "." + std::string(trimmed);
}

std::optional<fs::path> dev_file_secret_path(std::string_view base) {
  auto app_data = core::env::get("APP_DATA_DIR");
  if (!app_data) return std::nullopt;
  // The encoding has no slash or dot, so an instance id that contains them still gives a single
  // file name inside the directory.
  std::string name = core::text::encode_base64url(scoped_service(base) + ":" + std::string(kSecretAccount));
  return fs::path(*app_data) / "tamsu" / "cloud-secrets" / (name + ".secret");
}

// Operations -------------------------------------------------------------------

std::optional<CloudSessionEntry> cloud_session_load() {
  // Nothing stored gives an empty result, while stored text that cannot be read as a session
  // throws.
  auto text = secret_load(kSessionService);
  if (!text) return std::nullopt;
  try {
    return session_entry_from_json(*text);
  } catch (const json::ReadError& e) {
    fail("keychain_payload_invalid", e.what());
  }
}

void cloud_session_store(const std::string& token, const std::string& account_id, const std::string& expires_at,
                         const std::optional<std::string>& device_id) {
  const DropsReadAtStart changes;
  // The earlier session is read before it is overwritten, because its account id tells whose
  // reminders to clear. Signing in again to the same account clears none.
  auto previous = cloud_session_load();
  if (previous && previous->account_id != account_id) start_clear_reminders(previous->account_id);
  secret_store(kSessionService, to_json_text(CloudSessionEntry{token, account_id, expires_at, device_id}));
}

void cloud_session_clear() {
  const DropsReadAtStart changes;
  std::optional<std::string> account_id;
  try {
    if (auto stored = cloud_session_load()) account_id = stored->account_id;
  } catch (const CloudSessionError&) {
    // An unreadable session still goes; its account is unknown, so every account's reminders are cleared.
  }
  start_clear_reminders(std::move(account_id));
  // If this throws, the declined flag below keeps its value, so a repeated sign-out turns to the
  // same place again.
  secret_delete(kSessionService);
  // The next sign-in may ask the keyring again.
  keyring_declined() = false;
}

// Looks only at the file system, so it never causes a keyring prompt. A path that cannot be
// checked counts as absent.
bool cloud_secrets_in_private_files() {
  for (std::string_view base : {kSessionService, kDeviceIdentityService}) {
    std::error_code ec;
    auto path = dev_file_secret_path(base);
    if (path && fs::exists(*path, ec)) return true;
  }
  return false;
}

void cloud_session_read_at_start() {
  auto& read = read_at_start();
  unsigned long changes = 0;
  {
    std::lock_guard lock(read.mutex);
    // The count is noted and the lock released before the load, which may wait for the user at the
    // keyring's prompt.
    changes = read.changes;
  }
  std::optional<CloudSessionEntry> entry;
  try {
    entry = cloud_session_load();
  } catch (const std::exception&) {
    // A failed read keeps nothing, so a later load meets the error itself.
    return;
  }
  std::lock_guard lock(read.mutex);
  // If the count was 3 and a save ended during the load, it is 4 now and the possibly old entry is
  // dropped. A save still running has not counted yet; its guard drops the kept entry when it
  // ends.
  if (read.changes == changes) read.kept.emplace(std::move(entry));
}

// Returns a copy and leaves the kept read for others.
std::optional<std::optional<CloudSessionEntry>> cloud_session_peek_read_at_start() {
  auto& read = read_at_start();
  std::lock_guard lock(read.mutex);
  return read.kept;
}

// Hands the kept read out once; later calls get an empty outer optional.
std::optional<std::optional<CloudSessionEntry>> cloud_session_take_read_at_start() {
  auto& read = read_at_start();
  std::lock_guard lock(read.mutex);
  return std::exchange(read.kept, std::nullopt);
}

// Nothing stored gives an empty result; text that does not parse throws under a code of its own.
std::optional<CloudDeviceIdentityEntry> cloud_device_identity_load() {
  auto text = secret_load(kDeviceIdentityService);
  if (!text) return std::nullopt;
  try {
    return device_identity_from_json(*text);
  } catch (const json::ReadError& e) {
    fail("device_identity_payload_invalid", e.what());
  }
}

void cloud_device_identity_store(const CloudDeviceIdentityEntry& identity) {
  // Checked before anything is written, so a refused identity leaves the stored one as it was. The
  // keys are only tested for being blank, not decoded.
  if (identity.key_algorithm != "p256" || core::text::is_blank(identity.private_key_pkcs8) ||
      core::text::is_blank(identity.public_key_spki)) {
    throw CloudSessionError("device_identity_invalid");
  }
  secret_store(kDeviceIdentityService, to_json_text(identity));
}

// Replaces the earlier hook. A call that has already copied the old one may still run it after
// this returns.
void set_clear_reminders(ClearReminders hook) {
  std::lock_guard lock(reminders_mutex());
  reminders_hook() = std::move(hook);
}

}  // namespace tamsu::desktop::cloud_account
