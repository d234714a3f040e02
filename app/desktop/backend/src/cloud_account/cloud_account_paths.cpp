/*
 * Gives each cloud account its own storage folder and remembers the active one for this process.
 * The trimmed id is hashed into a folder name under APP_DATA_DIR. Activation creates the folder,
 * points TAMSU_STORAGE_ROOT at it and then replaces the mutex-guarded record.
 */
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/core/text/digest.hpp"

#include <mutex>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::desktop::cloud_account {

namespace fs = std::filesystem;

namespace {

struct Record {
  std::mutex mutex;
  // Empty until the first successful activation.
  std::optional<CloudAccountStorageActivation> activation;
};

Record& record() {
  static Record r;
  return r;
}

// Invalid UTF-8 is replaced, so the text suits JSON but may not name the same file.
std::string path_text(const fs::path& path) { return tools::utf8_lossy(path.native()); }

}  // namespace

std::string to_json_text(const CloudAccountStorageActivation& activation) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("accountId").string(activation.account_id);
  w.key("storageRoot").string(activation.storage_root).key("requiresReload").boolean(activation.requires_reload);
  w.end_object();
  return out;
}

std::string normalize_account_id(std::string_view account_id) {
  std::string_view trimmed = core::text::trim(account_id);
  // Trimming comes first, so " acct_1 " and "acct_1" share one folder.
  if (!trimmed.starts_with("acct_")) throw CloudAccountStorageError("invalid_account_id");
  return std::string(trimmed);
}

fs::path account_storage_parent(std::string_view normalized_id) {
  auto app_data = core::env::get("APP_DATA_DIR");
  if (!app_data) throw CloudAccountStorageError("app_data_dir_unavailable");
  // Hashing keeps slashes or dots in an id out of the path.
  return fs::path(*app_data) / "accounts" / core::text::sha256_hex(normalized_id);
}

std::string cloud_account_storage_root(std::string_view account_id) {
  return path_text(account_storage_parent(normalize_account_id(account_id)) / "tamsu");
}

std::optional<CloudAccountStorageActivation> cloud_account_storage_current() {
  std::lock_guard lock(record().mutex);
  return record().activation;
}

CloudAccountStorageActivation cloud_account_storage_activate(std::string_view account_id) {
  std::string id = normalize_account_id(account_id);
  fs::path folder = account_storage_parent(id);
  fs::path root = folder / "tamsu";
  try {
    // The account's conversations and credentials live below: owner only.
    core::fs::create_private_directories(root);
  } catch (const core::IoError& e) {
    throw CloudAccountStorageError("cloud_account_storage_create_failed: " + e.message());
  }
  std::optional<CloudAccountStorageActivation> previous = cloud_account_storage_current();
  // A reload is needed only on a switch: none to A and A to A give false, A to B gives true.
  CloudAccountStorageActivation activation{id, path_text(root), previous && previous->account_id != id};
  // The variable gets the parent folder, while storage_root names the tamsu folder inside it. A
  // failed creation has already thrown, leaving variable and record unchanged.
  core::env::set("TAMSU_STORAGE_ROOT", folder.string());
  {
    std::lock_guard lock(record().mutex);
    record().activation = activation;
  }
  return activation;
}

}  // namespace tamsu::desktop::cloud_account
