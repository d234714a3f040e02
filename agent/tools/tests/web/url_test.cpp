// Addresses read the way a browser reads what a user types: opaque schemes,
// missing slashes, default ports and IPv4 number forms.

#include "tamsu/tools/web/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace web = tamsu::tools::web;

namespace {

// Feeds typed addresses to Url::parse_whatwg and checks the parts it reports, first from a table
// of these cases, then through the serialised text, the refusals and with_path. A row sets one
// input beside the scheme, host name, port and path it must yield. A nullopt port means that none
// was given or that the given one is the scheme's default and was dropped.
struct WhatwgCase {
  const char* input;
  const char* scheme;
  std::optional<std::string> hostname;
  std::optional<std::uint16_t> port;
  const char* path;
};

TEST(UrlWhatwg, ReadsAddressesAsABrowserDoes) {
  const WhatwgCase cases[] = {
      {"localhost:11434", "localhost", std::nullopt, std::nullopt, "11434"},
      {"http://LOCALHOST:11434", "http", "localhost", 11434, "/"},
      {"http://[::1]:11434/", "http", "::1", 11434, "/"},
      {"http://127.1", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://0x7f.1:80/x", "http", "127.0.0.1", std::nullopt, "/x"},
      {"http://2130706433/", "http", "127.0.0.1", std::nullopt, "/"},
      {"HTTPS://h:443/a", "https", "h", std::nullopt, "/a"},
      {"https://h:0080/", "https", "h", 80, "/"},
      {"http:localhost:9", "http", "localhost", 9, "/"},
      {"  http://h/\n ", "http", "h", std::nullopt, "/"},
      {"mailto:x@y?s=1", "mailto", std::nullopt, std::nullopt, "x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = web::Url::parse_whatwg(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(UrlWhatwg, DropsTheDefaultPortFromTheTextAndRefusesNonUrls) {
  auto url = web::Url::parse_whatwg("http://127.1:80/v1?x=1");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->text(), "http://127.0.0.1/v1?x=1");
  auto opaque = web::Url::parse_whatwg("localhost:11434");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->text(), "localhost:11434");
  // An opaque address has no hierarchical path to replace, so with_path gives no value.
  EXPECT_FALSE(opaque->with_path("/api").has_value());

  // A scheme cannot start with a digit, and http needs a host.
  for (const char* bad : {"", "not a url", "/relative", "1http://h", "http://"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(web::Url::parse_whatwg(bad, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

TEST(UrlWhatwg, WithPathReplacesPathAndDropsQueryAndFragment) {
  auto url = web::Url::parse_whatwg("http://user@127.1.2.3:9/x?y=1#f");
  ASSERT_TRUE(url.has_value());
  auto endpoint = url->with_path("/api/version");
  ASSERT_TRUE(endpoint.has_value());
  // User, host and port carry over; only what follows them changes.
  EXPECT_EQ(endpoint->text(), "http://user@127.1.2.3:9/api/version");
  EXPECT_EQ(endpoint->query(), std::nullopt);
}

}  // namespace
