#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"

#include <gtest/gtest.h>

#include "private_bus_environment.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::cloud_account {
namespace {

using core::env::ScopedOverride;
using testing::error_of;

TEST(CloudApiOrigin, AcceptedValuesBecomeBareLowercaseOrigins) {
  struct Case {
    const char* value;
    const char* origin;
  } cases[] = {
      {"https://cloud.example.com/", "https://cloud.example.com"},
      {"  https://cloud.example.com  ", "https://cloud.example.com"},
      {"https://cloud.example.com:443", "https://cloud.example.com"},
      {"https://cloud.example.com:8443/", "https://cloud.example.com:8443"},
      {"HTTPS://Cloud.Example.COM", "https://cloud.example.com"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://127.0.0.1:4010", "http://127.0.0.1:4010"},
      {"http://[::1]:4010/", "http://[::1]:4010"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://@cloud.example.com", "https://cloud.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_api_origin_from(c.value), c.origin) << c.value;
}

TEST(CloudApiOrigin, RefusedValuesNameTheirFirstFailingCheck) {
  const std::string invalid = "Cloud API base URL must be a valid absolute HTTP(S) URL";
  const std::string scheme = "Cloud API base URL must use http:// or https://";
  const std::string extras = "Cloud API base URL must not include credentials, a query, or a fragment";
  const std::string path = "Cloud API base URL must be an origin without a path";
  const std::string plain = "Cloud API base URL must use https:// unless it is a loopback address";
  struct Case {
    const char* value;
    const std::string& error;
  } cases[] = {
      {"cloud.example.com", invalid},
      {"not a url", invalid},
      {"ftp://cloud.example.com", scheme},
      {"https://user@cloud.example.com", extras},
      {"https://user:secret@cloud.example.com", extras},
      {"https://cloud.example.com/?", extras},
      {"https://cloud.example.com/#", extras},
      {"https://cloud.example.com/?a=1", extras},
      {"https://cloud.example.com/api", path},
      {"https://cloud.example.com/api/", path},
      {"http://cloud.example.com", plain},
      {"http://10.0.0.5:8080", plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<CloudApiBaseError>([&] { cloud_api_origin_from(c.value); }), c.error) << c.value;
  }
}

TEST(CloudApiOrigin, EnvironmentPrecedenceSkipsBlankValues) {
  {
    ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", std::nullopt);
    ScopedOverride base("TAMSU_CLOUD_API_BASE", std::nullopt);
    EXPECT_EQ(cloud_api_base_url_from_env(), kBuiltinCloudApiBase);
  }
  {
    ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", "   ");
    ScopedOverride base("TAMSU_CLOUD_API_BASE", "https://second.example.com/");
    EXPECT_EQ(cloud_api_base_url_from_env(), "https://second.example.com");
  }
  {
    ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", "https://first.example.com");
    ScopedOverride base("TAMSU_CLOUD_API_BASE", "https://second.example.com");
    EXPECT_EQ(cloud_api_base_url_from_env(), "https://first.example.com");
  }
  {
    ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", std::string("\xff\xfe", 2));
    ScopedOverride base("TAMSU_CLOUD_API_BASE", "https://second.example.com");
    EXPECT_EQ(cloud_api_base_url_from_env(), "https://second.example.com");
  }
  {
    ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", std::nullopt);
    ScopedOverride base("TAMSU_CLOUD_API_BASE", "https://cloud.example.com/api");
    EXPECT_EQ(error_of<CloudApiBaseError>([] { cloud_api_base_url_from_env(); }),
              "Cloud API base URL must be an origin without a path");
  }
}

// A program built for another cloud (the end-to-end program, whose pages reach the test cloud) names it as its
// default: the back end reaches it unless the environment names another.
TEST(CloudApiOrigin, TheProgramsDefaultStandsInForTheBuiltInOne) {
  ScopedOverride vite("VITE_TAMSU_CLOUD_API_BASE", std::nullopt);
  set_process_default_cloud_api_base("http://127.0.0.1:17081");
  {
    ScopedOverride base("TAMSU_CLOUD_API_BASE", std::nullopt);
    EXPECT_EQ(cloud_api_base_url_from_env(), "http://127.0.0.1:17081");
  }
  {
    ScopedOverride base("TAMSU_CLOUD_API_BASE", "http://127.0.0.1:40123");
    EXPECT_EQ(cloud_api_base_url_from_env(), "http://127.0.0.1:40123");
  }
  set_process_default_cloud_api_base(std::string(kBuiltinCloudApiBase));
  ScopedOverride base("TAMSU_CLOUD_API_BASE", std::nullopt);
  EXPECT_EQ(cloud_api_base_url_from_env(), kBuiltinCloudApiBase);
}

}  // namespace
}  // namespace tamsu::desktop::cloud_account
