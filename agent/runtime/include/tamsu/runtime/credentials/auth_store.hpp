#pragma once
// The credential file `auth.json`: the record that mirrors it, reading,
// checking, migration and the locked, atomic write.
//
// Both programs and every child agent share the file, so a lost write signs
// the user out. Every change therefore goes through `update_auth_store`,
// which holds one lock across its read, change and write: a process-wide
// mutex plus `flock` on the persistent file ".auth.json.lock" beside the
// credential file. Reads take no lock (the file is replaced atomically, so a
// reader sees the old or the new file, never a part). Code that also takes the
// refresh lock file (refresh.hpp) takes it first, never while holding this one.
// Under the lock each change first removes the temporary files a writer
// killed before its rename left beside the file (they hold secrets).
//
// A missing file reads as an empty store, and so does a damaged one; but a
// change refuses to run on a damaged file and reports it with its path, so a
// file a user can still repair is never replaced by one holding only the change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/fs/file_system.hpp"
#include "tamsu/core/json/tree.hpp"
#include "tamsu/runtime/credentials/auth_method.hpp"

namespace tamsu::runtime::login {

struct ApiKeyEntry {
  std::string key;
  bool operator==(const ApiKeyEntry&) const = default;
};

struct OAuthEntry {
  std::string access;
  std::string refresh;
  std::int64_t expires = 0;  // milliseconds since the epoch
  // Provider values kept beside the tokens ("accountId", "login", "domain",
  // the "github_" and "copilot_" values); always a JSON object.
  core::json::Tree extras = core::json::Tree::empty_object();
  bool operator==(const OAuthEntry&) const = default;
};

struct ProviderConfigEntry {
  std::string domain;
  bool operator==(const ProviderConfigEntry&) const = default;
};

// Tagged by "type": "api_key", "oauth", "provider_config" (in this order).
using AuthEntry = std::variant<ApiKeyEntry, OAuthEntry, ProviderConfigEntry>;

struct AuthProfile {
  std::string id;
  ProviderAuthMethod method = ProviderAuthMethod::ApiKey;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> updated_at_ms;
  AuthEntry entry;
  bool operator==(const AuthProfile&) const = default;
};

struct ProviderConfigRecord {
  std::string domain;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> updated_at_ms;
  bool operator==(const ProviderConfigRecord&) const = default;
};

inline constexpr std::uint32_t kAuthStoreVersion = 3;

// Provider ids used as keys are normalised ("openai-codex" is kept under "openai").
struct AuthStore {
  std::uint32_t version = 0;
  std::optional<std::string> last_provider;
  std::map<std::string, ProviderAuthMethod> active_auth_methods;
  std::map<std::string, ProviderAuthMethod> active_env_auth_methods;
  std::map<std::string, std::string> active_auth_profiles;
  // In the order the profiles were added.
  std::map<std::string, std::vector<AuthProfile>> profiles;
  std::map<std::string, ProviderConfigRecord> provider_configs;
  // Entries of the earlier flat format, by storage key; emptied by the migration.
  std::map<std::string, AuthEntry> legacy;
  bool operator==(const AuthStore&) const = default;
};

// Why the credential file could not be checked or changed. The text names the file.
class AuthStoreError : public std::runtime_error {
 public:
  AuthStoreError(std::filesystem::path path, const std::string& message);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The strict reader (duplicate keys, unknown "type" or method names, missing
// fields fail with the JSON reader's error) and the two-space indented writer.
AuthStore parse_auth_store(std::string_view text);
std::string auth_store_to_text(const AuthStore& store);

// Where the file is: TAMSU_AUTH_PATH, else the storage root of the global settings.
std::filesystem::path auth_path();
// "." + the file's name + suffix, beside it ("auth.json" when the path has no
// usable name): the store lock ".lock" and the refresh lock ".refresh.lock".
std::filesystem::path auth_sibling_path(const std::filesystem::path& file, std::string_view suffix);

// The migrated store; a missing, unreadable or malformed file gives the empty one.
AuthStore load_auth();
// Throws AuthStoreError when the file exists but cannot be read or parsed.
void validate_auth_store();
// Moves legacy entries into profiles, repairs the selections, sets the version.
void migrate_loaded_store(AuthStore& store);

// Loads the file under the store lock, lets `change` edit the record and
// writes it back when `change` returns true; returns that value. Refuses
// (AuthStoreError, nothing written) when the file is damaged; write failures
// throw AuthStoreError too, naming the failed call; the file then keeps its
// earlier content. `change` must not take the refresh lock. `files` makes the
// write (a test's faulty one; the system's otherwise).
bool update_auth_store(const std::function<bool(AuthStore& store)>& change,
                       core::fs::FileSystem& files = core::fs::real_file_system());
// Replaces the whole file with `store` (migrated copy), under the store lock,
// with the same refusal for a damaged file.
void save_auth(const AuthStore& store, core::fs::FileSystem& files = core::fs::real_file_system());

}  // namespace tamsu::runtime::login
