#include "tamsu/desktop/cloud_account/cloud_presence.hpp"

#include <gtest/gtest.h>

#include "fake_secret_service.hpp"
#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/testing/fake_cloud.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::cloud_account {
namespace {

using core::env::ScopedOverride;

class PresenceAtExit : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.update_state([](nlohmann::json& s) { s["tokens"] = {"tok-1"}; });
  }

  std::string publish(std::chrono::milliseconds timeout = kPresenceOfflineTimeout) {
    ::testing::internal::CaptureStderr();
    publish_stored_offline_on_exit(timeout);
    return ::testing::internal::GetCapturedStderr();
  }

  testing::TempDir dir{"presence"};
  ScopedOverride app_data{"APP_DATA_DIR", dir.path().string()};
  FakeSecretService secrets;
  platform::ScopedSecretService in_force{secrets};
  testing::FakeCloud cloud;
  decltype(cloud.point_environment()) pointed = cloud.point_environment();
};

TEST_F(PresenceAtExit, TheStoredTokenMarksTheDeviceOffline) {
  cloud_session_store("tok-1", "acct_1", "e", "dev");
  EXPECT_EQ(publish(), "");
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/cloud/presence/offline");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(cloud.state()["offline"], nlohmann::json::array({"tok-1"}));
}

TEST_F(PresenceAtExit, WithoutASessionNothingIsSentOrSaid) {
  EXPECT_EQ(publish(), "");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(PresenceAtExit, FailuresAreReportedWithoutTheToken) {
  cloud_session_store("tok-unknown", "acct_1", "e", std::nullopt);
  std::string said = publish();
  EXPECT_EQ(said,
            "[tamsu] Unable to publish Cloud presence offline on quit: presence_offline_failed: 401 Unauthorized\n");
  EXPECT_EQ(said.find("tok-unknown"), std::string::npos);

  ScopedOverride bad("TAMSU_CLOUD_API_BASE", "ftp://cloud.example.com");
  EXPECT_EQ(publish(),
            "[tamsu] Unable to publish Cloud presence offline on quit: Cloud API base URL must use http:// or "
            "https://\n");
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(PresenceAtExit, AnUnreadableSessionIsReported) {
  secrets.items[{"com.tamsu.cloud-session", "default"}] = "{";
  EXPECT_TRUE(
      publish().starts_with("[tamsu] Unable to load Cloud session for presence offline: keychain_payload_invalid: "));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(PresenceAtExit, ACloudThatDoesNotAnswerDelaysTheExitOnlyToTheLimit) {
  EXPECT_EQ(kPresenceOfflineTimeout, std::chrono::milliseconds(1500));
  cloud.route("POST", "/v1/cloud/presence/offline", [](const testing::CloudRequest&, nlohmann::json&) {
    testing::CloudResponse r;
    r.hang = true;
    return r;
  });
  cloud_session_store("tok-1", "acct_1", "e", std::nullopt);
  auto start = std::chrono::steady_clock::now();
  std::string said = publish(std::chrono::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(said.starts_with("[tamsu] Unable to publish Cloud presence offline on quit: ")) << said;
  EXPECT_EQ(cloud.requests().size(), 1u);
}

}  // namespace
}  // namespace tamsu::desktop::cloud_account
