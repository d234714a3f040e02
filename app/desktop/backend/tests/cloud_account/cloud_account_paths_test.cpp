#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/core/text/digest.hpp"

#include <gtest/gtest.h>

#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::cloud_account {
namespace {

namespace fs = std::filesystem;
using core::env::ScopedOverride;
using testing::error_of;

class AccountStorage : public ::testing::Test {
 protected:
  testing::TempDir dir{"accounts"};
  ScopedOverride app_data{"APP_DATA_DIR", dir.path().string()};
  ScopedOverride storage_root{"TAMSU_STORAGE_ROOT", std::nullopt};
};

TEST_F(AccountStorage, IdsAreTrimmedAndMustCarryTheAccountPrefix) {
  EXPECT_EQ(normalize_account_id("  acct_42 "), "acct_42");
  EXPECT_EQ(normalize_account_id("acct_"), "acct_");
  for (const char* bad : {"ACCT_42", "user_42", "", " acc"}) {
    EXPECT_EQ(error_of<CloudAccountStorageError>([&] { normalize_account_id(bad); }), "invalid_account_id") << bad;
  }
}

TEST_F(AccountStorage, RootNamesTheFolderWithoutCreatingIt) {
  fs::path folder = dir.path() / "accounts" / tamsu::core::text::sha256_hex("acct_42");
  EXPECT_EQ(cloud_account_storage_root(" acct_42 "), (folder / "tamsu").string());
  EXPECT_FALSE(fs::exists(dir.path() / "accounts"));
  ScopedOverride no_data("APP_DATA_DIR", std::nullopt);
  EXPECT_EQ(error_of<CloudAccountStorageError>([] { cloud_account_storage_root("acct_42"); }),
            "app_data_dir_unavailable");
  EXPECT_EQ(error_of<CloudAccountStorageError>([] { cloud_account_storage_activate("acct_42"); }),
            "app_data_dir_unavailable");
}

// In a process of its own: the record lives as long as the process, and
// this sequence starts from none.
TEST_F(AccountStorage, DISABLED_ActivationSequenceHelper) {
  EXPECT_EQ(cloud_account_storage_current(), std::nullopt);
  testing::ScopedUmask umask(022);

  auto a = cloud_account_storage_activate(" acct_a ");
  fs::path folder_a = dir.path() / "accounts" / tamsu::core::text::sha256_hex("acct_a");
  EXPECT_EQ(a, (CloudAccountStorageActivation{"acct_a", (folder_a / "tamsu").string(), false}));
  EXPECT_EQ(core::env::get("TAMSU_STORAGE_ROOT"), folder_a.string());
  EXPECT_EQ(testing::mode_of(folder_a / "tamsu"), 0700u);
  EXPECT_EQ(testing::mode_of(folder_a), 0700u);
  EXPECT_EQ(to_json_text(a), R"({"accountId":"acct_a","storageRoot":")" + (folder_a / "tamsu").string() +
                                 R"(","requiresReload":false})");

  EXPECT_FALSE(cloud_account_storage_activate("acct_a").requires_reload);
  EXPECT_TRUE(cloud_account_storage_activate("acct_b").requires_reload);
  EXPECT_FALSE(cloud_account_storage_activate("acct_b").requires_reload);
  EXPECT_TRUE(cloud_account_storage_activate("acct_a").requires_reload);
  EXPECT_EQ(cloud_account_storage_current()->account_id, "acct_a");

  // A failure before the switch leaves environment and record alone.
  EXPECT_EQ(error_of<CloudAccountStorageError>([] { cloud_account_storage_activate("nope"); }), "invalid_account_id");
  dir.write("blocked/accounts", "a file where the folder should be");
  {
    ScopedOverride blocked("APP_DATA_DIR", (dir.path() / "blocked").string());
    EXPECT_TRUE(error_of<CloudAccountStorageError>([] {
                  cloud_account_storage_activate("acct_c");
                }).starts_with("cloud_account_storage_create_failed: "));
  }
  EXPECT_EQ(core::env::get("TAMSU_STORAGE_ROOT"), folder_a.string());
  EXPECT_EQ(cloud_account_storage_current()->account_id, "acct_a");
}

TEST(AccountStorageActivation, PointsTheProcessAtTheAccountAndTracksReloads) {
  EXPECT_EQ(testing::run_helper("AccountStorage.DISABLED_ActivationSequenceHelper"), 0);
}

}  // namespace
}  // namespace tamsu::desktop::cloud_account
