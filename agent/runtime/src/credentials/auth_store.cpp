/*
 * Loads, checks and replaces the credential file. Loading is tolerant: a file that cannot be read
 * or parsed yields an empty record and no error. Changing is strict: under StoreLock the file is
 * read again, and a damaged one raises AuthStoreError instead of being overwritten. Both
 * update_auth_store and save_auth end in write_store. A record passes through
 * migrate_loaded_store, which turns flat entries into profiles, before it is handed out or
 * written.
 */
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "credential_text.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/file_lock.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::runtime::login {

namespace {

namespace stdfs = std::filesystem;

// What reading the file gave: no file, its text, or why it cannot be read.
struct FileText {
  enum class State { Missing, Text, Unreadable } state = State::Missing;
  std::string text;
  std::string error;
};

FileText read_file(const stdfs::path& path) {
  FileText out;
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return out;
    out.state = FileText::State::Unreadable;
    out.error = core::IoError::from_errno(errno).message();
    return out;
  }
  try {
    out.text = core::fs::read_all(fd.get());
  } catch (const core::IoError& e) {
    out.state = FileText::State::Unreadable;
    out.error = e.message();
    return out;
  }
  out.state = FileText::State::Text;
  return out;
}

// The file as a record, or the reason it is not one (nothing when it is missing).
std::optional<std::string> read_store(const stdfs::path& path, AuthStore& store) {
  // A returned string means failure. No value covers both a parsed file and a missing one, and a
  // missing one leaves `store` as the caller passed it.
  FileText file = read_file(path);
  if (file.state == FileText::State::Missing) return std::nullopt;
  if (file.state == FileText::State::Unreadable) return file.error;
  try {
    store = parse_auth_store(file.text);
  } catch (const core::json::ReadError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

AuthStoreError invalid_file(const stdfs::path& path, const std::string& reason) {
  return AuthStoreError(path, "invalid credential file " + path.string() + ": " + reason);
}

// The lock of every change: one mutex for the threads of this process, and
// flock on a lock file that stays beside the credential file for other processes.
class StoreLock {
 public:
  // The mutex is taken first, in the initialiser, and since guard_ is declared before fd_ it is
  // released last, after the descriptor has dropped the flock.
  explicit StoreLock(const stdfs::path& auth_file) : guard_(mutex()) {
    stdfs::path lock_path = auth_sibling_path(auth_file, ".lock");
    std::error_code ec;
    if (lock_path.has_parent_path()) core::fs::create_private_directories(lock_path.parent_path(), ec);
    fd_ = core::fs::open_private_file(lock_path, O_RDWR);
    try {
      if (!fd_) throw core::IoError::from_errno(errno);
      core::fs::lock_file(fd_, core::fs::LockMode::Exclusive);
    } catch (const core::IoError& e) {
      throw AuthStoreError(auth_file, "cannot lock credential file " + auth_file.string() + ": " + e.message());
    }
  }
  // Dropping the descriptor releases the flock.
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  core::UniqueFd fd_;
};

// Under the store lock: refuses a damaged file, then writes the migrated record.
void write_store(const stdfs::path& path, AuthStore store, core::fs::FileSystem& files) {
  migrate_loaded_store(store);
  std::string text = auth_store_to_text(store);
  try {
    if (path.has_parent_path()) core::fs::create_private_directories(path.parent_path());
    core::fs::write_file_atomically(path, text, {.mode = 0600, .file_system = &files});
  } catch (const core::IoError& e) {
    const std::string during = e.operation().empty() ? "" : " (" + e.operation() + ")";
    throw AuthStoreError(path, "cannot write credential file " + path.string() + during + ": " + e.message());
  } catch (const std::exception& e) {
    throw AuthStoreError(path, "cannot write credential file " + path.string() + ": " + e.what());
  }
}

void check_store(const stdfs::path& path, AuthStore& loaded) {
  if (auto reason = read_store(path, loaded)) throw invalid_file(path, *reason);
}

}  // namespace

AuthStoreError::AuthStoreError(std::filesystem::path path, const std::string& message)
    : std::runtime_error(message), path_(std::move(path)) {}

std::filesystem::path auth_path() { return core::config::auth_path(core::settings::Settings::load_global().storage); }

std::filesystem::path auth_sibling_path(const std::filesystem::path& file, std::string_view suffix) {
  // For /data/auth.json and .lock this gives /data/.auth.json.lock. A path with no file name, or
  // with one that is not UTF-8, uses auth.json as the base.
  std::string name = file.filename().string();
  if (name.empty() || !core::text::is_valid_utf8(name)) name = "auth.json";
  return file.parent_path() / ("." + name + std::string(suffix));
}

namespace {

AuthStore load_auth_at(const stdfs::path& path) {
  AuthStore store;
  if (read_store(path, store)) store = AuthStore{};
  migrate_loaded_store(store);
  return store;
}

}  // namespace

AuthStore load_auth() { return load_auth_at(auth_path()); }

AuthStore load_auth(const core::settings::Settings& global) {
  return load_auth_at(core::config::auth_path(global.storage));
}

void validate_auth_store() {
  AuthStore ignored;
  check_store(auth_path(), ignored);
}

// `change` runs with the store lock held, and the mutex is not recursive, so it must not call
// update_auth_store or save_auth. When it returns false nothing is written, not even the migration
// already applied to the record it saw.
bool update_auth_store(const std::function<bool(AuthStore& store)>& change, core::fs::FileSystem& files) {
  stdfs::path path = auth_path();
  StoreLock lock(path);
  // A writer killed between its write and its rename left a temporary file
  // holding the secrets it was writing, which must not outlive them (a
  // sign-out would leave them on disk). No write is under way while the lock
  // is held, so every such file is stale.
  core::fs::remove_stale_temporaries(path);
  AuthStore store;
  // Read after the lock is taken: a record loaded earlier could miss another process's change, and
  // writing it back would undo that change.
  check_store(path, store);
  migrate_loaded_store(store);
  if (!change(store)) return false;
  write_store(path, std::move(store), files);
  return true;
}

void save_auth(const AuthStore& store, core::fs::FileSystem& files) {
  stdfs::path path = auth_path();
  StoreLock lock(path);
  core::fs::remove_stale_temporaries(path);
  AuthStore current;
  // The parsed content is not merged; it only shows that the file being replaced is readable.
  // Whatever another writer stored since `store` was loaded is replaced.
  check_store(path, current);
  write_store(path, store, files);
}

void migrate_loaded_store(AuthStore& store) {
  auto& legacy = store.legacy;
  // A flat anthropic entry that holds a non-blank OAuth access token is renamed first, so its
  // profile id and identity are worked out under anthropic-oauth. If an anthropic-oauth entry
  // already exists, no rename takes place.
  if (!legacy.empty() && !legacy.contains("anthropic-oauth")) {
    auto it = legacy.find("anthropic");
    if (it != legacy.end()) {
      const auto* oauth = std::get_if<OAuthEntry>(&it->second);
      if (oauth && !core::text::is_blank(oauth->access)) {
        AuthEntry moved = std::move(it->second);
        legacy.erase(it);
        legacy.emplace("anthropic-oauth", std::move(moved));
      }
    }
  }
  // Emptying the map here lets the migration run again on the same record: with no flat entries
  // left, only the selection repair and the version remain to be done.
  auto entries = std::move(legacy);
  legacy.clear();
  for (auto& [key, entry] : entries) {
    if (const auto* config = std::get_if<ProviderConfigEntry>(&entry)) {
      // Only the github-copilot domain is carried over, and a record already present wins; other
      // flat provider configs are dropped.
      if (key == "github-copilot" && !store.provider_configs.contains(key)) {
        store.provider_configs[key] = ProviderConfigRecord{config->domain, std::nullopt, std::nullopt};
      }
      continue;
    }
    ProviderAuthMethod method =
        std::holds_alternative<OAuthEntry>(entry) ? ProviderAuthMethod::OAuth : ProviderAuthMethod::ApiKey;
    std::string provider = key == "anthropic-oauth" ? "anthropic"
                           : key == "openai-codex"  ? "openai"
                                                    : normalize_provider_for_model_selection(key);
    auto& list = store.profiles[provider];
    auto identity = oauth_identity_from_entry(key, entry);
    bool known = false;
    for (const auto& profile : list) {
      // Same method and same identity means the account is already stored as a profile; that one
      // is kept and the flat entry is dropped.
      if (profile.method == method && oauth_identity_from_entry(key, profile.entry) == identity) known = true;
    }
    if (known) continue;
    // The number is the list's length before the insertion: a flat openai-codex entry joining one
    // existing openai profile becomes legacy:openai-codex:1.
    list.push_back(AuthProfile{"legacy:" + key + ":" + std::to_string(list.size()), method, std::nullopt, std::nullopt,
                               std::move(entry)});
  }
  // Runs after the loop so that it sees the profiles just added.
  repair_active_auth_selections(store);
  store.version = kAuthStoreVersion;
}

}  // namespace tamsu::runtime::login
