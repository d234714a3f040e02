#include "tamsu/desktop/cloud_account/cloud_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "fake_secret_service.hpp"
#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/session_bus.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::cloud_account {
namespace {

namespace fs = std::filesystem;
using core::env::ScopedOverride;
using testing::error_of;

fs::path secret_file(const fs::path& app_data, const std::string& scoped) {
  return app_data / "tamsu" / "cloud-secrets" / (core::text::encode_base64url(scoped + ":default") + ".secret");
}

// A clean environment: a data folder, no instance id, reminders recorded.
class CloudSessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clear_reminders([this](std::optional<std::string> account) { reminders.push_back(std::move(account)); });
  }
  void TearDown() override { set_clear_reminders({}); }

  testing::TempDir dir{"cloud-session"};
  ScopedOverride app_data{"APP_DATA_DIR", dir.path().string()};
  ScopedOverride instance{"APP_INSTANCE_ID", std::nullopt};
  FakeSecretService fake;
  platform::ScopedSecretService in_force{fake};
  std::vector<std::optional<std::string>> reminders;
};

TEST_F(CloudSessionStore, WithoutAnAnsweringServiceTheSessionGoesToAPrivateFile) {
  testing::ScopedUmask umask(022);
  fake.answer = platform::SecretReply::Status::Unavailable;
  cloud_session_store("tok", "acct_1", "2030-01-01T00:00:00Z", std::nullopt);
  fs::path file = secret_file(dir.path(), "com.tamsu.cloud-session");
  EXPECT_EQ(testing::read_text(file), R"({"token":"tok","accountId":"acct_1","expiresAt":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(cloud_session_load(), (CloudSessionEntry{"tok", "acct_1", "2030-01-01T00:00:00Z", std::nullopt}));
  // Nothing of a write is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  cloud_session_clear();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(cloud_session_load(), std::nullopt);
  cloud_session_clear();
}

TEST_F(CloudSessionStore, InstanceIdScopesTheSlotAndBlankOnesAreIgnored) {
  fake.answer = platform::SecretReply::Status::Unavailable;
  {
    ScopedOverride id("APP_INSTANCE_ID", " 7 ");
    EXPECT_EQ(scoped_service(kSessionService), "com.tamsu.cloud-session.7");
    cloud_session_store("tok", "acct_1", "x", "dev");
    EXPECT_TRUE(fs::exists(secret_file(dir.path(), "com.tamsu.cloud-session.7")));
  }
  ScopedOverride blank("APP_INSTANCE_ID", "   ");
  EXPECT_EQ(scoped_service(kSessionService), "com.tamsu.cloud-session");
  EXPECT_EQ(cloud_session_load(), std::nullopt);
}

TEST_F(CloudSessionStore, AnAnsweringServiceHoldsTheSecretAndNoFileStays) {
  fake.answer = platform::SecretReply::Status::Unavailable;
  cloud_session_store("old", "acct_1", "x", std::nullopt);
  fs::path file = secret_file(dir.path(), "com.tamsu.cloud-session");
  ASSERT_TRUE(fs::exists(file));
  // A file from a time without a service is still found once one answers.
  fake.answer = platform::SecretReply::Status::Done;
  EXPECT_EQ(cloud_session_load()->token, "old");

  cloud_session_store("new", "acct_1", "x", "dev");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ((fake.items[{"com.tamsu.cloud-session", "default"}]),
            R"({"token":"new","accountId":"acct_1","expiresAt":"x","deviceId":"dev"})");
  cloud_session_clear();
  EXPECT_TRUE(fake.items.empty());
}

TEST_F(CloudSessionStore, AServiceThatRefusesNeverPutsTheSecretOnDisk) {
  fake.answer = platform::SecretReply::Status::Failed;
  EXPECT_EQ(error_of<CloudSessionError>([] { cloud_session_store("tok", "acct_1", "x", std::nullopt); }),
            "keychain_read_failed: the keyring is locked");
  fake.answer = platform::SecretReply::Status::Done;
  cloud_session_store("tok", "acct_1", "x", std::nullopt);
  fake.answer = platform::SecretReply::Status::Failed;
  EXPECT_FALSE(fs::exists(dir.path() / "tamsu"));
  EXPECT_EQ(error_of<CloudSessionError>([] { cloud_session_clear(); }),
            "keychain_delete_failed: the keyring is locked");
  EXPECT_EQ(error_of<CloudSessionError>([] {
              cloud_device_identity_store({"key", "pub", "p256"});
            }),
            "keychain_write_failed: the keyring is locked");
}

TEST_F(CloudSessionStore, ASignInOrAStartPromptsForALockedKeyringAtMostOnce) {
  testing::ScopedUmask umask(022);
  const auto files_mode = [this] {
    std::vector<unsigned> modes;
    for (const char* service : {"com.tamsu.cloud-session", "com.tamsu.cloud-device-identity"})
      modes.push_back(testing::mode_of(secret_file(dir.path(), service)));
    return modes;
  };
  // A sign-up as the page makes it, with the keyring locked and its prompt dismissed: after that one prompt the
  // device's key and the session both go to the private files, and the settings are told so.
  fake.locked = true;
  fake.dismiss = true;
  EXPECT_EQ(cloud_device_identity_load(), std::nullopt);
  cloud_device_identity_store({"key", "pub", "p256"});
  cloud_session_store("tok", "acct_1", "x", "dev");
  EXPECT_EQ(cloud_session_load()->token, "tok");
  EXPECT_EQ(cloud_device_identity_load()->private_key_pkcs8, "key");
  EXPECT_EQ(fake.prompts, 1);
  EXPECT_TRUE(fake.items.empty());
  EXPECT_EQ(files_mode(), (std::vector<unsigned>{0600u, 0600u}));
  EXPECT_TRUE(cloud_secrets_in_private_files());

  // Signed out and in again, the keyring is asked once more; unlocked this time, it keeps the new session, while
  // the device's key stays readable in its file (and the settings still say a secret is there).
  cloud_session_clear();
  fake.dismiss = false;
  EXPECT_EQ(cloud_device_identity_load()->private_key_pkcs8, "key");
  cloud_session_store("tok2", "acct_1", "x", "dev");
  EXPECT_EQ(fake.prompts, 2);
  EXPECT_EQ(cloud_session_load()->token, "tok2");
  EXPECT_EQ((fake.items[{"com.tamsu.cloud-session", "default"}]),
            R"({"token":"tok2","accountId":"acct_1","expiresAt":"x","deviceId":"dev"})");
  EXPECT_FALSE(fs::exists(secret_file(dir.path(), "com.tamsu.cloud-session")));
  EXPECT_TRUE(cloud_secrets_in_private_files());
  cloud_device_identity_store({"key2", "pub2", "p256"});
  EXPECT_FALSE(cloud_secrets_in_private_files());

  // A start with both secrets in the keyring, locked again, its prompt dismissed: one prompt, then no session.
  fake.locked = true;
  fake.dismiss = true;
  cloud_session_read_at_start();
  EXPECT_EQ(cloud_session_peek_read_at_start(), std::optional<std::optional<CloudSessionEntry>>(std::in_place));
  EXPECT_EQ(cloud_device_identity_load(), std::nullopt);
  EXPECT_EQ(fake.prompts, 3);
  // Signing in then asks no more and keeps the secrets in the files.
  cloud_device_identity_store({"key3", "pub3", "p256"});
  cloud_session_store("tok3", "acct_1", "x", "dev");
  EXPECT_EQ(fake.prompts, 3);
  EXPECT_EQ(cloud_session_load()->token, "tok3");
  EXPECT_TRUE(cloud_secrets_in_private_files());
  fake.locked = false;
  cloud_session_clear();
}

TEST_F(CloudSessionStore, WithoutServiceOrDataFolderNothingCanBeStored) {
  fake.answer = platform::SecretReply::Status::Unavailable;
  ScopedOverride no_data("APP_DATA_DIR", std::nullopt);
  EXPECT_EQ(dev_file_secret_path(kSessionService), std::nullopt);
  EXPECT_EQ(error_of<CloudSessionError>([] { cloud_session_store("tok", "acct_1", "x", std::nullopt); }),
            "keychain_unavailable: no secret service on the bus");
}

TEST_F(CloudSessionStore, StoredTextsAreReadStrictlyButTolerantOfExtras) {
  fake.answer = platform::SecretReply::Status::Unavailable;
  fs::path file = secret_file(dir.path(), "com.tamsu.cloud-session");
  testing::write_text(file, R"({"expiresAt":"e","extra":1,"accountId":"acct_1","token":"t","deviceId":null})");
  EXPECT_EQ(cloud_session_load(), (CloudSessionEntry{"t", "acct_1", "e", std::nullopt}));

  for (const char* broken : {"", R"({"token":"t","accountId":"acct_1")", R"({"token":"t","token":"u"})",
                             R"({"token":1,"accountId":"a","expiresAt":"e"})"}) {
    testing::write_text(file, broken);
    EXPECT_TRUE(error_of<CloudSessionError>([] { cloud_session_load(); }).starts_with("keychain_payload_invalid: "))
        << broken;
    EXPECT_TRUE(error_of<CloudSessionError>([] {
                  cloud_session_store("t", "acct_1", "e", std::nullopt);
                }).starts_with("keychain_payload_invalid: "));
  }
  cloud_session_clear();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(reminders, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST_F(CloudSessionStore, ChangingAccountsClearsThePreviousAccountsReminders) {
  cloud_session_store("t", "acct_1", "e", std::nullopt);
  cloud_session_store("t2", "acct_1", "e", std::nullopt);
  EXPECT_TRUE(reminders.empty());
  cloud_session_store("t3", "acct_2", "e", std::nullopt);
  EXPECT_EQ(reminders, std::vector<std::optional<std::string>>{"acct_1"});
  cloud_session_clear();
  EXPECT_EQ(reminders.back(), "acct_2");
  cloud_session_clear();
  EXPECT_EQ(reminders.back(), std::nullopt);
}

TEST_F(CloudSessionStore, DeviceIdentityIsCheckedBeforeItIsStored) {
  for (const CloudDeviceIdentityEntry& bad :
       {CloudDeviceIdentityEntry{"key", "pub", "P256"}, CloudDeviceIdentityEntry{"   ", "pub", "p256"},
        CloudDeviceIdentityEntry{"key", "", "p256"}}) {
    EXPECT_EQ(error_of<CloudSessionError>([&] { cloud_device_identity_store(bad); }), "device_identity_invalid");
  }
  EXPECT_TRUE(fake.items.empty());
  EXPECT_EQ(cloud_device_identity_load(), std::nullopt);
  cloud_device_identity_store({" key ", "pub", "p256"});
  EXPECT_EQ((fake.items[{"com.tamsu.cloud-device-identity", "default"}]),
            R"({"privateKeyPkcs8":" key ","publicKeySpki":"pub","keyAlgorithm":"p256"})");
  EXPECT_EQ(cloud_device_identity_load(), (CloudDeviceIdentityEntry{" key ", "pub", "p256"}));
  fake.items[{"com.tamsu.cloud-device-identity", "default"}] = R"({"privateKeyPkcs8":"k"})";
  EXPECT_TRUE(error_of<CloudSessionError>([] {
                cloud_device_identity_load();
              }).starts_with("device_identity_payload_invalid: "));
}

// The real store: gnome-keyring's Secret Service on a private bus.
TEST(CloudSessionKeyring, SecretsLiveInTheSecretServiceUnderTheScopedName) {
  testing::start_test_keyring();
  testing::TempDir dir{"cloud-keyring"};
  ScopedOverride app_data{"APP_DATA_DIR", dir.path().string()};
  ScopedOverride instance{"APP_INSTANCE_ID", "beta"};
  cloud_session_store("tok", "acct_9", "e", "dev");
  auto service = platform::make_libsecret_service();
  platform::SecretReply stored = service->lookup("com.tamsu.cloud-session.beta", "default");
  ASSERT_EQ(stored.status, platform::SecretReply::Status::Done) << stored.error;
  EXPECT_EQ(stored.secret, R"({"token":"tok","accountId":"acct_9","expiresAt":"e","deviceId":"dev"})");
  EXPECT_FALSE(fs::exists(dir.path() / "tamsu"));
  EXPECT_EQ(cloud_session_load()->account_id, "acct_9");
  cloud_session_clear();
  EXPECT_EQ(service->lookup("com.tamsu.cloud-session.beta", "default").secret, std::nullopt);
  EXPECT_EQ(cloud_session_load(), std::nullopt);
}

// Run as a process of its own: a bus of its own where nobody owns the
// service's name, then an address where no bus listens, then no address at
// all in a display session that cannot start a bus, then a service with no
// keyring to keep a secret in. Each is no answer, never a failure. Last, a
// locked keyring whose prompts are dismissed: the user's refusal.
TEST(CloudSessionKeyring, DISABLED_NoServiceHelper) {
  if (auto empty = core::env::get("TAMSU_TEST_NO_BUS_ADDRESS")) {
    ScopedOverride bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedOverride runtime("XDG_RUNTIME_DIR", *empty);
    ScopedOverride path("PATH", *empty);
    ScopedOverride display("DISPLAY", ":0");
    EXPECT_EQ(platform::make_libsecret_service()->lookup("com.tamsu.cloud-session", "default").status,
              platform::SecretReply::Status::Unavailable);
    EXPECT_EQ(platform::make_libsecret_service()->store("com.tamsu.cloud-session", "default", "x").status,
              platform::SecretReply::Status::Unavailable);
    return;
  }
  if (auto data = core::env::get("TAMSU_TEST_NO_LOGIN_KEYRING")) {
    // A Secret Service without a login keyring has nowhere to keep a new
    // secret: it goes to the private file, where the next start finds it.
    testing::start_test_keyring_without_login();
    ScopedOverride app_data("APP_DATA_DIR", *data);
    ScopedOverride instance("APP_INSTANCE_ID", std::nullopt);
    EXPECT_EQ(platform::make_libsecret_service()->store("com.tamsu.cloud-session", "default", "x").status,
              platform::SecretReply::Status::Unavailable);
    cloud_session_store("tok", "acct_1", "e", std::nullopt);
    const fs::path file = secret_file(*data, "com.tamsu.cloud-session");
    EXPECT_EQ(testing::mode_of(file), 0600u);
    EXPECT_EQ(cloud_session_load(), (CloudSessionEntry{"tok", "acct_1", "e", std::nullopt}));
    cloud_session_clear();
    EXPECT_FALSE(fs::exists(file));
    return;
  }
  if (auto data = core::env::get("TAMSU_TEST_LOCKED_KEYRING")) {
    // The login keyring locked, and no prompt can be shown on this bus, so each is dismissed: a stored secret
    // reads as declined, not as absent, a write is declined, and the account's secrets go to the private files.
    testing::start_test_keyring();
    ScopedOverride app_data("APP_DATA_DIR", *data);
    ScopedOverride instance("APP_INSTANCE_ID", std::nullopt);
    auto service = platform::make_libsecret_service();
    ASSERT_EQ(service->store("com.tamsu.cloud-session", "default", "old").status, platform::SecretReply::Status::Done);
    testing::lock_test_keyring();
    EXPECT_EQ(service->lookup("com.tamsu.cloud-session", "default").status, platform::SecretReply::Status::Declined);
    EXPECT_EQ(service->lookup("com.tamsu.nothing", "default").status, platform::SecretReply::Status::Done);
    EXPECT_EQ(service->store("com.tamsu.cloud-device-identity", "default", "x").status,
              platform::SecretReply::Status::Declined);
    EXPECT_EQ(cloud_session_load(), std::nullopt);
    cloud_device_identity_store({"key", "pub", "p256"});
    cloud_session_store("tok", "acct_1", "e", std::nullopt);
    EXPECT_EQ(testing::mode_of(secret_file(*data, "com.tamsu.cloud-session")), 0600u);
    EXPECT_EQ(cloud_device_identity_load()->private_key_pkcs8, "key");
    EXPECT_EQ(cloud_session_load(), (CloudSessionEntry{"tok", "acct_1", "e", std::nullopt}));
    EXPECT_TRUE(cloud_secrets_in_private_files());
    return;
  }
  if (core::env::get("TAMSU_TEST_NO_BUS")) {
    ScopedOverride bus("DBUS_SESSION_BUS_ADDRESS", core::env::get("TAMSU_TEST_NO_BUS"));
    EXPECT_EQ(platform::make_libsecret_service()->lookup("com.tamsu.cloud-session", "default").status,
              platform::SecretReply::Status::Unavailable);
    return;
  }
  testing::private_session_bus();
  ASSERT_FALSE(testing::bus_name_has_owner("org.freedesktop.secrets"));
  auto service = platform::make_libsecret_service();
  EXPECT_EQ(service->lookup("com.tamsu.cloud-session", "default").status, platform::SecretReply::Status::Unavailable);
  EXPECT_EQ(service->store("com.tamsu.cloud-session", "default", "x").status,
            platform::SecretReply::Status::Unavailable);
}

TEST(CloudSessionKeyring, ABusWithoutTheServiceCountsAsNoAnswer) {
  // The cases share nothing, so their processes start together: a
  // start of this program is most of each one's time.
  testing::TempDir empty{"no-bus"};
  testing::TempDir locked{"locked-keyring"};
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {},
      {{"TAMSU_TEST_NO_BUS", testing::missing_session_bus_address()}},
      {{"TAMSU_TEST_NO_BUS_ADDRESS", empty.path().string()}},
      {{"TAMSU_TEST_NO_LOGIN_KEYRING", empty.path().string()}},
      {{"TAMSU_TEST_LOCKED_KEYRING", locked.path().string()}}};
  std::vector<core::process::Child> helpers;
  for (const auto& env : cases)
    helpers.push_back(testing::start_helper("CloudSessionKeyring.DISABLED_NoServiceHelper", env));
  for (std::size_t i = 0; i < helpers.size(); ++i) EXPECT_EQ(testing::wait_helper(helpers[i]), 0) << "case " << i;
}

// Machine facts ---------------------------------------------------------------

class SystemMetadata : public ::testing::Test {
 protected:
  SystemMetadataSources sources() const {
    SystemMetadataSources s;
    s.localtime = dir / "localtime";
    s.zone1970_tab = dir / "zone1970.tab";
    s.zone_tab = dir / "zone.tab";
    s.product_name = dir / "product_name";
    s.os_release = dir / "os-release";
    s.os_release_fallback = dir / "usr-os-release";
    return s;
  }
  testing::TempDir dir{"metadata"};
};

TEST_F(SystemMetadata, ZoneCountryModelAndVersionComeFromTheSystemFiles) {
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", dir / "localtime");
  dir.write("zone1970.tab", "# comment\nAT\t+4813+01620\tEurope/Vienna\nDE,DK\t+5230+01322\tEurope/Berlin\tnote\r\n");
  dir.write("product_name", "  ThinkPad X1 Carbon\n");
  dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  CloudDeviceSystemMetadata m = cloud_device_system_metadata(sources());
  EXPECT_EQ(m, (CloudDeviceSystemMetadata{"ThinkPad X1 Carbon", "linux", "12", "Europe/Berlin", "DE"}));
  EXPECT_EQ(
      to_json_text(m),
      R"({"displayName":"ThinkPad X1 Carbon","platform":"linux","osVersion":"12","timeZone":"Europe/Berlin","countryCode":"DE"})");
}

TEST_F(SystemMetadata, MissingFactsTakeTheirFallbacks) {
  fs::create_symlink("/usr/share/zoneinfo/Etc/Nowhere", dir / "localtime");
  dir.write("zone.tab", "DE\t+5230+01322\tEurope/Berlin\n");
  dir.write("usr-os-release", "VERSION_ID=13\n");
  CloudDeviceSystemMetadata m = cloud_device_system_metadata(sources());
  EXPECT_EQ(m, (CloudDeviceSystemMetadata{"Linux", "linux", "13", "Etc/Nowhere", std::nullopt}));
  EXPECT_EQ(
      to_json_text(m),
      R"({"displayName":"Linux","platform":"linux","osVersion":"13","timeZone":"Etc/Nowhere","countryCode":null})");

  fs::remove(dir / "localtime");
  dir.write("localtime", "TZif plain file");
  fs::remove(dir / "usr-os-release");
  m = cloud_device_system_metadata(sources());
  EXPECT_EQ(m.time_zone, std::nullopt);
  EXPECT_EQ(m.country_code, std::nullopt);
  EXPECT_EQ(m.os_version, "");
}

TEST_F(SystemMetadata, TheZoneTableIsConsultedWhenTheFirstHasNoMatch) {
  fs::create_symlink("../usr/share/zoneinfo/Europe/Berlin", dir / "localtime");
  dir.write("zone1970.tab", "AT\t+4813+01620\tEurope/Vienna\n");
  dir.write("zone.tab", "DE\t+5230+01322\tEurope/Berlin\n");
  EXPECT_EQ(cloud_device_system_metadata(sources()).country_code, "DE");
}

}  // namespace
}  // namespace tamsu::desktop::cloud_account
