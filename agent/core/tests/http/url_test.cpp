// curl's URL parser behind UrlHandle.

#include "tamsu/core/http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsu::core::http {
namespace {

using namespace std::string_literals;

TEST(UrlHandle, ParsesAbsoluteUrlsAndReadsTheirParts) {
  std::string error;
  auto url = UrlHandle::parse("HTTPS://user:pw@Example.COM:8443/a%20b/c?q=1&r#frag", {}, &error);
  ASSERT_TRUE(url) << error;
  EXPECT_EQ(url->get(UrlPart::Scheme), "https");
  EXPECT_EQ(url->get(UrlPart::User), "user");
  EXPECT_EQ(url->get(UrlPart::Password), "pw");
  EXPECT_EQ(url->get(UrlPart::Host), "Example.COM");
  EXPECT_EQ(url->get(UrlPart::Port), "8443");
  EXPECT_EQ(url->get(UrlPart::Path), "/a%20b/c");
  EXPECT_EQ(url->get(UrlPart::Path, {.decoded = true}), "/a b/c");
  EXPECT_EQ(url->get(UrlPart::Query), "q=1&r");
  EXPECT_EQ(url->get(UrlPart::Fragment), "frag");
  EXPECT_EQ(url->get(UrlPart::Options), std::nullopt);

  auto plain = UrlHandle::parse("http://h/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get(UrlPart::Port), std::nullopt);
  EXPECT_EQ(plain->get(UrlPart::Port, {.default_port = true}), "80");
  EXPECT_EQ(plain->get(UrlPart::Query), std::nullopt);
}

TEST(UrlHandle, RefusesWhatCurlRefusesAndTextWithANul) {
  struct Case {
    std::string text;
    UrlParseOptions options;
    bool parses;
  };
  const Case cases[] = {
      {"relative/path", {}, false},
      {"", {}, false},
      {"git+ssh://host/repo", {}, false},
      {"git+ssh://host/repo", {.any_scheme = true}, true},
      {"file:///a b", {}, false},
      {"file:///a b", {.allow_space = true}, true},
      {"http://127.0.0.1\0.example.com/"s, {}, false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(UrlHandle::parse(c.text, c.options, &error).has_value(), c.parses) << c.text;
    EXPECT_EQ(error.empty(), c.parses) << c.text;
  }
}

TEST(UrlHandle, SetsClearsAndCopiesParts) {
  auto url = UrlHandle::parse("https://u:p@Host.example:443/x?q=1#f");
  ASSERT_TRUE(url);
  UrlHandle copy = *url;
  for (UrlPart gone : {UrlPart::User, UrlPart::Password, UrlPart::Query, UrlPart::Fragment}) {
    EXPECT_TRUE(copy.set(gone, std::nullopt));
  }
  EXPECT_TRUE(copy.set(UrlPart::Host, "host.example"));
  EXPECT_EQ(copy.get(UrlPart::Url, {.no_default_port = true}), "https://host.example/x");
  EXPECT_EQ(copy.get(UrlPart::Url), "https://host.example:443/x");
  // The original keeps what the copy lost.
  EXPECT_EQ(url->get(UrlPart::Url), "https://u:p@Host.example:443/x?q=1#f");
  EXPECT_FALSE(copy.set(UrlPart::Port, "not a port"));
  EXPECT_FALSE(copy.set(UrlPart::Host, "a\0b"s));
}

TEST(UrlHandle, ResolvesReferencesAndKeepsTheUrlWhenOneIsRefused) {
  struct Case {
    std::string reference, resolved;
  };
  const Case cases[] = {
      {"c/d", "https://h.example/a/c/d"},
      {"../z?k=v", "https://h.example/z?k=v"},
      {"/root path", "https://h.example/root%20path"},
      {"//other.example/p", "https://other.example/p"},
      {"http://abs.example/", "http://abs.example/"},
  };
  for (const Case& c : cases) {
    auto url = UrlHandle::parse("https://h.example/a/b");
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->resolve(c.reference)) << c.reference;
    EXPECT_EQ(url->get(UrlPart::Url), c.resolved) << c.reference;
  }
  auto url = UrlHandle::parse("https://h.example/a/b");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->resolve("x\0y"s));
  EXPECT_FALSE(url->resolve("git+ssh://host/repo"));
  EXPECT_EQ(url->get(UrlPart::Url), "https://h.example/a/b");
}

}  // namespace
}  // namespace tamsu::core::http
