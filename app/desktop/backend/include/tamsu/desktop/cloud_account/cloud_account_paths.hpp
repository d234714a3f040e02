#pragma once
// Per-account storage: each cloud account gets its own folder,
// APP_DATA_DIR/accounts/<sha256 of the account id>, and activation points the
// whole process at it by setting TAMSU_STORAGE_ROOT. The most recent
// activation is kept for the process's other parts to ask for.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamsu::desktop::cloud_account {

class CloudAccountStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CloudAccountStorageActivation {
  std::string account_id;    // normalised
  std::string storage_root;  // the account folder's "tamsu" folder, as text
  bool requires_reload = false;
  bool operator==(const CloudAccountStorageActivation&) const = default;
};

// {"accountId","storageRoot","requiresReload"} in that order.
std::string to_json_text(const CloudAccountStorageActivation& activation);

// The trimmed id; it must begin with "acct_" ("invalid_account_id").
std::string normalize_account_id(std::string_view account_id);
// The account folder of a normalised id ("app_data_dir_unavailable").
std::filesystem::path account_storage_parent(std::string_view normalized_id);

// Each throws CloudAccountStorageError with its code.
std::string cloud_account_storage_root(std::string_view account_id);
std::optional<CloudAccountStorageActivation> cloud_account_storage_current();
CloudAccountStorageActivation cloud_account_storage_activate(std::string_view account_id);

}  // namespace tamsu::desktop::cloud_account
