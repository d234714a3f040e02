/*
 * Checks what is accepted as the address, digest and media type of a remote avatar image. Three
 * table-driven tests feed text to the rules: one compares the normalised address or the refusal
 * sentence, one sorts literal IP addresses into public and not public, and one covers expected
 * SHA-256 digests and image types. The rows share no state, and each expectation prints its input,
 * so a failure names its row.
 */
#include "tamsu/desktop/remote_image/url_rules.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::remote_image {
namespace {

namespace remote_image = tamsu::desktop::remote_image;
using tamsu::tools::web::IpAddress;
using tamsu::tools::web::Url;

// Folds both outcomes into one string so that a table row can hold either. The "ok " prefix keeps
// an accepted address from being mistaken for a refusal sentence.
std::string sentence_of(const tamsu::desktop::Checked<Url>& checked) {
  if (auto* url = std::get_if<Url>(&checked)) return "ok " + url->text();
  return *tamsu::desktop::failure_of(checked);
}

TEST(RemoteImageUrlTest, AddressRules) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"  https://Example.COM/a.png \n", "ok https://example.com/a.png"},
      {"HTTPS://example.com/a.png", "ok https://example.com/a.png"},
      {"not a url", "Avatar image URL is invalid."},
      {"http://example.com/a.png", "Avatar image URL must use HTTPS."},
      {"https://user@example.com/", "Avatar image URL must not contain credentials."},
      {"https://:secret@example.com/", "Avatar image URL must not contain credentials."},
      {"https://LOCALHOST/", "Avatar image URL must use a public host."},
      {"https://printer.local/", "Avatar image URL must use a public host."},
      {"https://10.0.0.5/", "Avatar image URL must use a public host."},
      {"https://127.0.0.1:8443/", "Avatar image URL must use a public host."},
      {"https://127.1/", "Avatar image URL must use a public host."},
      {"https://0x7f000001/", "Avatar image URL must use a public host."},
      {"https://8.8.8.8/a", "ok https://8.8.8.8/a"},
      {"https://8.8.2056/a", "ok https://8.8.8.8/a"},
      {"https://example.com:443/a.png", "ok https://example.com/a.png"},
      {"https://localhost./", "ok https://localhost./"},
      {"https://[::1]/", "ok https://[::1]/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sentence_of(remote_image::validated_remote_image_url(c.text)), c.result) << c.text;
}

TEST(RemoteImageUrlTest, PublicAddresses) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"100.64.0.0", false},
      {"192.0.1.1", true},
      {"192.0.0.9", false},
      {"172.15.0.1", true},
      {"172.32.0.1", true},
      {"172.31.255.255", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.19.0.1", false},
      {"198.20.0.1", true},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"223.255.255.255", true},
      {"::ffff:8.8.8.8", true},
      {"::8.8.8.8", true},
      {"64:ff9b::808:808", true},
      {"::ffff:10.0.0.1", false},
      {"64:ff9b::a00:1", false},
      {"64:ff9b:1::1", false},
      {"::", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"3fff:fff::1", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"2001:1ff::1", false},
      {"2001:200::1", true},
      {"3fff:1000::1", true},
      {"2a00::1", true},
      {"4000::1", false},
  };
  for (const auto& c : cases) {
    auto address = IpAddress::parse(c.address);
    // Stops before the dereference below if a row's address does not parse.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(remote_image::is_public_remote_ip(*address), c.is_public) << c.address;
  }
}

TEST(RemoteImageUrlTest, ExpectedDigestsAndMediaTypes) {
  EXPECT_EQ(remote_image::validated_expected_sha256("  " + std::string(32, 'A') + std::string(32, '9') + " "),
            std::string(32, 'a') + std::string(32, '9'));
  // One digit short, one too many, and the right length with a letter that is no hexadecimal
  // digit.
  for (const std::string& bad : {std::string(""), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    EXPECT_EQ(remote_image::validated_expected_sha256(bad), std::nullopt) << bad;
  }
  struct Case {
    const char* value;
    std::optional<std::string> type;
  } cases[] = {
      {"image/png", "image/png"},       {"IMAGE/JPG; q=1", "image/jpeg"},
      {" image/jpeg ", "image/jpeg"},   {"image/gif", "image/gif"},
      {"image/webp", "image/webp"},     {"image/avif", "image/avif"},
      {"image/x-icon", "image/x-icon"}, {"image/vnd.microsoft.icon", "image/x-icon"},
      {"image/svg+xml", std::nullopt},  {"", std::nullopt},
      {"text/html", std::nullopt},
  };
  // Parameters after the semicolon and letter case are ignored, and aliases map to one name:
  // image/jpg becomes image/jpeg. SVG is refused although it is an image type.
  for (const auto& c : cases) EXPECT_EQ(remote_image::cache::supported_image_media_type(c.value), c.type) << c.value;
}

}  // namespace
}  // namespace tamsu::desktop::remote_image
