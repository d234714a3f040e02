// URL coding and curl's URL parser behind UrlHandle.

#include "tamsu/core/http/url.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/http/url_coding.hpp"

namespace tamsu::core::http {
namespace {

using namespace std::string_literals;

TEST(UrlCoding, EncodersKeepTheirOwnSetsAndWriteUpperCaseEscapes) {
  struct Case {
    std::string in, percent, form;
  };
  const Case cases[] = {
      {"a b/c:d~e-f.g_h", "a%20b%2Fc%3Ad~e-f.g_h", "a+b%2Fc%3Ad%7Ee-f.g_h"},
      {"*+&=?#%", "%2A%2B%26%3D%3F%23%25", "*%2B%26%3D%3F%23%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"\n\x7F\xFF"s, "%0A%7F%FF", "%0A%7F%FF"},
      {"\0"s, "%00", "%00"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.percent) << c.in;
    EXPECT_EQ(form_encode(c.in), c.form) << c.in;
  }
}

TEST(UrlCoding, DecodersReadEscapesPlusAndBadEscapesAsAsked) {
  struct Case {
    std::string in, percent, form, padded_form;
  };
  const Case cases[] = {
      {"a+b", "a+b", "a b", "a b"},
      {"%41%4a", "AJ", "AJ", "AJ"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"%FF%fe", "\xFF\xFE", "\xFF\xFE", "\xFF\xFE"},
      {"100%25", "100%", "100%", "100%"},
      {"%2B+", "++", "+ ", "+ "},
      {"%zz", "%zz", "%zz", "%zz"},
      {"x%4", "x%4", "x%4", "x@"},
      {"x%", "x%", "x%", "x\0"s},
      {"%z", "%z", "%z", "%z0"},
      {"%+A", "%+A", "% A", "\n"},
      {"%%41", "%A", "%A", "%%41"},
      {"%00", "\0"s, "\0"s, "\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.percent) << c.in;
    EXPECT_EQ(form_decode(c.in), c.form) << c.in;
    EXPECT_EQ(form_decode(c.in, BadEscape::Padded), c.padded_form) << c.in;
  }
  for (std::string text : {"a b&c=d/é~*", "\x01\xFF%+"}) {
    EXPECT_EQ(percent_decode(percent_encode(text)), text);
    EXPECT_EQ(form_decode(form_encode(text)), text);
  }
}

TEST(UrlCoding, FormPairsSkipEmptyPiecesAndDecodeBothSides) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_pairs("a=1&&b&a=2&k=v=w&x%3Dy=x%3Dy&s=a+b&="),
            (Pairs{{"a", "1"}, {"b", ""}, {"a", "2"}, {"k", "v=w"}, {"x=y", "x=y"}, {"s", "a b"}, {"", ""}}));
  EXPECT_EQ(form_pairs(""), Pairs{});
  EXPECT_EQ(form_pairs("&"), Pairs{});
}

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
