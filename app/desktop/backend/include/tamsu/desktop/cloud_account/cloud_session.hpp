#pragma once
// The two secrets of the cloud account kept on this machine, the signed-in
// session and the device's key pair, and the machine facts the interface
// reports with them.
//
// Each secret lives in the Secret Service whenever one answers (item service
// = the scoped service name, account "default"); only when none answers does
// it go to a private file under APP_DATA_DIR ("tamsu/cloud-secrets", folder
// 0700, file 0600, replaced atomically). A dismissed prompt of the service's
// (its keyring left locked) sends them to the files too, and the service is
// not asked again until the next sign-out. Loads look in the service first and
// then in the file; a clear removes both. Failures are snake_case codes,
// alone or followed by ": " and the underlying text; no secret reaches one.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::cloud_account {

inline constexpr std::string_view kSessionService = "com.tamsu.cloud-session";
inline constexpr std::string_view kDeviceIdentityService = "com.tamsu.cloud-device-identity";
inline constexpr std::string_view kSecretAccount = "default";

// A failed operation; what() is the code sentence the interface receives.
class CloudSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CloudSessionEntry {
  std::string token;
  std::string account_id;
  std::string expires_at;  // opaque here
  std::optional<std::string> device_id;
  bool operator==(const CloudSessionEntry&) const = default;
};

struct CloudDeviceIdentityEntry {
  std::string private_key_pkcs8;
  std::string public_key_spki;
  std::string key_algorithm;
  bool operator==(const CloudDeviceIdentityEntry&) const = default;
};

struct CloudDeviceSystemMetadata {
  std::string display_name;
  std::string platform;
  std::string os_version;
  std::optional<std::string> time_zone;
  std::optional<std::string> country_code;
  bool operator==(const CloudDeviceSystemMetadata&) const = default;
};

// Compact JSON in the stored key order ("deviceId" left out when absent).
std::string to_json_text(const CloudSessionEntry& entry);
std::string to_json_text(const CloudDeviceIdentityEntry& entry);
std::string to_json_text(const CloudDeviceSystemMetadata& metadata);
// Strict readers (any key order, unknown keys skipped); throw core::json::ReadError.
CloudSessionEntry session_entry_from_json(std::string_view text);
CloudDeviceIdentityEntry device_identity_from_json(std::string_view text);
CloudDeviceIdentityEntry read_device_identity(const core::json::Value& value);

// The base name, or the base name, "." and the trimmed APP_INSTANCE_ID when
// that is valid UTF-8 and not blank.
std::string scoped_service(std::string_view base);
// APP_DATA_DIR/tamsu/cloud-secrets/<base64url of "<scoped>:default">.secret,
// or nothing without APP_DATA_DIR.
std::optional<std::filesystem::path> dev_file_secret_path(std::string_view base);

// The operations; each throws CloudSessionError.
std::optional<CloudSessionEntry> cloud_session_load();
void cloud_session_store(const std::string& token, const std::string& account_id, const std::string& expires_at,
                         const std::optional<std::string>& device_id);
void cloud_session_clear();
// Whether a secret is kept in its private file rather than the keyring (none answered, or the user dismissed
// its prompt), as the account settings tell the user.
bool cloud_secrets_in_private_files();

// The stored session read once as the program starts, on a thread of its
// own beside the window's making, so that the page's first ask (made while
// its document is parsed) finds it read. It stays in this process's memory
// until that ask takes it; a save or clear since drops it, and a failed read
// keeps nothing (each later load reads and reports for itself).
void cloud_session_read_at_start();
// That read while kept: nothing when none is; otherwise the stored session
// or none stored. Peeking leaves it for the page.
std::optional<std::optional<CloudSessionEntry>> cloud_session_peek_read_at_start();
std::optional<std::optional<CloudSessionEntry>> cloud_session_take_read_at_start();

std::optional<CloudDeviceIdentityEntry> cloud_device_identity_load();
void cloud_device_identity_store(const CloudDeviceIdentityEntry& identity);

// Where the machine facts are read; the defaults are the system's files.
struct SystemMetadataSources {
  std::filesystem::path localtime = "/etc/localtime";
  std::filesystem::path zone1970_tab = "/usr/share/zoneinfo/zone1970.tab";
  std::filesystem::path zone_tab = "/usr/share/zoneinfo/zone.tab";
  std::filesystem::path product_name = "/sys/class/dmi/id/product_name";
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path os_release_fallback = "/usr/lib/os-release";
};
// Never fails: every fact that cannot be read takes its fallback.
CloudDeviceSystemMetadata cloud_device_system_metadata(const SystemMetadataSources& sources = {});

// Clears the calendar reminders of one account, or of all accounts with
// nothing. It must start its work and return at once. By default it does nothing.
using ClearReminders = std::function<void(std::optional<std::string> account_id)>;
void set_clear_reminders(ClearReminders hook);

}  // namespace tamsu::desktop::cloud_account
