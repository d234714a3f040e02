// The compiled-in configuration, its window grant and its HTTP scope.
#include "tamsu/desktop/app_config/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::app_config {
namespace {

// Pins the built-in values one by one, so a deliberate change to the configuration has to be made
// here as well.
TEST(DesktopConfig, TheMainWindowIdentityAndFacilities) {
  const Config& c = desktop_config();
  EXPECT_EQ(c.product_name, "Tamsu");
  EXPECT_EQ(c.version, "0.0.2-beta.3");
  EXPECT_EQ(c.package_name, "tamsu-desktop");
  EXPECT_EQ(c.description, "Tamsu Linux desktop application");
  EXPECT_EQ(c.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings* main = window_settings(c, "main");
  // Stops the test when the window is missing, since the lines below dereference the pointer.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Tamsu");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(1480, 980));
  EXPECT_EQ(std::make_pair(main->min_width, main->min_height), std::make_pair(1192, 760));
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(std::make_pair(main->buttons_x, main->buttons_y), std::make_pair(8, 14));
  EXPECT_FALSE(main->background_throttling);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"tamsu"});
  ASSERT_EQ(c.update_endpoints.size(), 1u);
  // Only the path is pinned, with its placeholders still unexpanded; the host in front is left
  // open.
  EXPECT_THAT(c.update_endpoints[0], ::testing::EndsWith("/updates/desktop/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ(c.update_public_key.size(), 152u);
  EXPECT_EQ(c.external_binaries, std::vector<std::string>{"binaries/tamsu"});
  EXPECT_TRUE(c.asset_protocol);
  // The total catches an operation added to or dropped from the grant that the samples in the next
  // test don't name.
  EXPECT_EQ(granted_operation_count(c), 117u);
}

// Samples seven operations for each of the four labels, then the ways a request can fall outside
// the grant.
TEST(DesktopConfig, TheGrantCoversFourLabelsAndTheTableOnly) {
  const Config& c = desktop_config();
  for (const char* label : {"main", "call", "auth-popup", "media-preview"}) {
    for (const char* op :
         {"plugin:window|set_size", "plugin:http|fetch", "plugin:event|emit_to", "plugin:deep-link|get_current",
          "plugin:webview|create_webview_window", "plugin:updater|check", "plugin:app|version"}) {
      EXPECT_EQ(check_grant(c, label, op), std::nullopt) << label << " " << op;
    }
  }
  struct Refused {
    const char* label;
    const char* op;
  };
  // Grants are per operation: set_size is allowed on main while set_fullscreen of the same plugin
  // is not. The other cases leave out the operation, drop the plugin: prefix, or use an unknown or
  // empty label.
  for (const auto& r : {Refused{"main", "plugin:fs|read_file"}, Refused{"main", "plugin:shell|execute"},
                        Refused{"main", "plugin:window|set_fullscreen"}, Refused{"main", "plugin:window"},
                        Refused{"main", "window|set_size"}, Refused{"other", "plugin:window|set_size"},
                        Refused{"", "plugin:app|version"}}) {
    // The message names the operation but not the label, so an unknown window gets the same text
    // as an ungranted operation.
    EXPECT_EQ(check_grant(c, r.label, r.op), std::string(r.op) + " not allowed by ACL") << r.label << " " << r.op;
  }
}

TEST(DesktopConfig, TheHttpScopeMatchesSchemeHostAndPort) {
  const Config& c = desktop_config();
  // Path, query and fragment play no part in the match, and an explicit :443 equals the https
  // default.
  for (const char* url :
       {"http://127.0.0.1:17081", "http://127.0.0.1:17081/v1/cloud/me?x=1#f", "http://127.0.0.1:18181/anything",
        "https://api.tamsu.app/v2/chat/sync", "https://api.tamsu.app:443/v1"}) {
    EXPECT_EQ(check_http_scope(c, url), std::nullopt) << url;
  }
  for (const char* url :
       {"http://127.0.0.1:17082/", "http://localhost:17081/", "https://127.0.0.1:17081/", "http://api.tamsu.app/",
        "https://api.tamsu.app.evil.example/", "https://evil.example/", "not a url"}) {
    EXPECT_EQ(check_http_scope(c, url), "url not allowed on the configured scope: " + std::string(url)) << url;
  }
}

TEST(ConfigParse, AFaultNamesItsSetting) {
  // Valid JSON with only the product name, so parsing gets past that setting and stops at the
  // missing version.
  const std::string good(R"({"productName":"T"})");
  EXPECT_THAT(testing::error_of<ConfigError>([] { parse("{"); }), ::testing::HasSubstr("is not JSON"));
  EXPECT_THAT(testing::error_of<ConfigError>([&] { parse(good); }), ::testing::HasSubstr(".version is missing"));
}

}  // namespace
}  // namespace tamsu::desktop::app_config
