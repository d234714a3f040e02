// curl's URL parser behind UrlHandle, and the URLs it reads without curl.

#include "tamsu/core/http/url.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace tamsu::core::http {
namespace {

using namespace std::string_literals;

// The scheme comes back in lower case, but the host keeps the case it was written in. Escapes stay
// in the path unless decoding is asked for, and a part the URL does not have is nullopt, not an
// empty string.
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
  // No port was written, so only a read that asks for the default gets one, taken from the scheme:
  // 80 for http.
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
    // The error text must be filled exactly when parsing fails: a refusal without a reason fails
    // here, and so does a message left behind by a success.
    EXPECT_EQ(error.empty(), c.parses) << c.text;
  }
}

// A copy can be changed without touching the handle it came from. Setting nullopt removes a part,
// and taking away both user and password removes the `@` as well.
TEST(UrlHandle, SetsClearsAndCopiesParts) {
  auto url = UrlHandle::parse("https://u:p@Host.example:443/x?q=1#f");
  ASSERT_TRUE(url);
  UrlHandle copy = *url;
  for (UrlPart gone : {UrlPart::User, UrlPart::Password, UrlPart::Query, UrlPart::Fragment}) {
    EXPECT_TRUE(copy.set(gone, std::nullopt));
  }
  EXPECT_TRUE(copy.set(UrlPart::Host, "host.example"));
  // The URL spells out 443, which is the https default. It is dropped only when the read asks for
  // that; a plain read gives the port back as it was set.
  EXPECT_EQ(copy.get(UrlPart::Url, {.no_default_port = true}), "https://host.example/x");
  EXPECT_EQ(copy.get(UrlPart::Url), "https://host.example:443/x");
  // The original keeps what the copy lost.
  EXPECT_EQ(url->get(UrlPart::Url), "https://u:p@Host.example:443/x?q=1#f");
  EXPECT_FALSE(copy.set(UrlPart::Port, "not a port"));
  // The value holds a NUL after its first letter. It has to be refused whole, or the host would
  // quietly become `a`.
  EXPECT_FALSE(copy.set(UrlPart::Host, "a\0b"s));
}

// A relative reference replaces what follows the last slash of the base path, so `c/d` against
// `/a/b` gives `/a/c/d`, and `../z` climbs one level further to `/z`. A reference with its own
// host or scheme replaces those too. The blank in `/root path` comes out as `%20`.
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
    // A successful resolve changes the handle itself, so each case starts from a fresh base.
    auto url = UrlHandle::parse("https://h.example/a/b");
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->resolve(c.reference)) << c.reference;
    EXPECT_EQ(url->get(UrlPart::Url), c.resolved) << c.reference;
  }
  auto url = UrlHandle::parse("https://h.example/a/b");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->resolve("x\0y"s));
  EXPECT_FALSE(url->resolve("git+ssh://host/repo"));
  // Both refused references above went to this same handle, so an unchanged URL shows that neither
  // left a partial change behind.
  EXPECT_EQ(url->get(UrlPart::Url), "https://h.example/a/b");
}

using Reading = std::vector<std::optional<std::string>>;

// Every part curl holds, under each way of reading it.
Reading curl_parts(CURLU* url) {
  // Ten parts under four flags give forty entries in a fixed order. A part that cannot be read
  // still takes its place as nullopt, so two readings can be compared entry by entry and a missing
  // part never shifts the ones after it.
  Reading parts;
  for (CURLUPart part : {CURLUPART_URL, CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                         CURLUPART_HOST, CURLUPART_PORT, CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    for (unsigned flags :
         {0u, unsigned(CURLU_URLDECODE), unsigned(CURLU_DEFAULT_PORT), unsigned(CURLU_NO_DEFAULT_PORT)}) {
      char* value = nullptr;
      if (curl_url_get(url, part, &value, flags) == CURLUE_OK && value != nullptr) {
        parts.emplace_back(value);
      } else {
        parts.emplace_back();
      }
      // curl allocates the text it hands out, and the caller must release it. The vector holds its
      // own copy by now, and after a failed read the pointer is null, which curl_free accepts.
      curl_free(value);
    }
  }
  return parts;
}

// What curl itself reads from `text`.
std::optional<Reading> curl_reading(const std::string& text, unsigned parse_flags) {
  // Gives nullopt when curl refuses the text, which is what `handle_reading` gives for a refusal
  // too, so comparing the two also checks that both sides refuse the same texts. The handle is
  // cleaned up on either path.
  CURLU* url = curl_url();
  std::optional<Reading> parts;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), parse_flags) == CURLUE_OK) parts = curl_parts(url);
  curl_url_cleanup(url);
  return parts;
}

// Every part the handle gives, in the order of `curl_parts`.
Reading handle_parts(const UrlHandle& url) {
  Reading parts;
  for (UrlPart part : {UrlPart::Url, UrlPart::Scheme, UrlPart::User, UrlPart::Password, UrlPart::Options, UrlPart::Host,
                       UrlPart::Port, UrlPart::Path, UrlPart::Query, UrlPart::Fragment}) {
    // These four ways of reading must stay in step with the four flags in `curl_parts`: none,
    // decoded, default port, no default port. Adding or moving one on a single side would make
    // every comparison fail.
    for (UrlGetOptions get : {UrlGetOptions{}, UrlGetOptions{.decoded = true}, UrlGetOptions{.default_port = true},
                              UrlGetOptions{.no_default_port = true}}) {
      parts.push_back(url.get(part, get));
    }
  }
  return parts;
}

// `plain` must point to a bool. It is written on every call, and is false both when the URL was
// left to curl and when the text was refused.
std::optional<Reading> handle_reading(const std::string& text, UrlParseOptions options, bool* plain) {
  auto url = UrlHandle::parse(text, options);
  *plain = url && url->plain() != nullptr;
  if (!url) return std::nullopt;
  return handle_parts(*url);
}

// curl is the reference here: for each text the handle must give the same forty readings, or the
// same refusal. The two lists also fix which way a text is read, the random part checks only that
// the results agree, and the end checks the move from the plain reading to curl's.
TEST(UrlHandle, UrlsReadWithoutCurlReadAsCurlReadsThem) {
  // Read without curl: what a provider's or a local server's address looks like.
  const std::string plain[] = {
      "http://127.0.0.1:11434/v1/chat/completions",
      "https://api.example.com/v1/responses?stream=true",
      "http://localhost:1234",
      "HTTP://Host.Example:8080/a%20b?q=%7e#top",
      "http://h/a//b/{x}|^`?a=b&c=d",
      "https://h:443/",
      "http://my_server-1.lan/path;params",
  };
  // Left to curl: what curl rewrites, refuses or reads another way.
  const std::string curls[] = {
      "http://u:p@h/",      "http://127.1/",     "http://0x7f000001/",
      "http://[::1]:8080/", "http://h:080/",     "http://h:0/",
      "http://h:65536/",    "http://h/a/../b",   "http://h/a/%2e%2E/b",
      "http://h/a?",        "http://h/a#",       "http://h./",
      "http://h/a b",       "http://h/\\x",      "http://h/\xc3\xa9",
      "ftp://h/",           "http:/h",           "http://",
      "http://h/%zz",       "http://h:/",        "http://h/?a#b#c",
      "http://01.2.3.4/",   "http://256.1.1.1/",
  };
  for (const std::string& text : plain) {
    bool was_plain = false;
    // The reading must match curl's before the way it was made matters. The second check keeps
    // these common addresses from falling back to curl unnoticed, which would change no result.
    EXPECT_EQ(handle_reading(text, {}, &was_plain), curl_reading(text, 0)) << text;
    EXPECT_TRUE(was_plain) << text;
  }
  for (const std::string& text : curls) {
    bool was_plain = false;
    EXPECT_EQ(handle_reading(text, {}, &was_plain), curl_reading(text, 0)) << text;
    EXPECT_FALSE(was_plain) << text;
  }
  // Text made of URL pieces at random: whatever is read without curl reads as curl reads it.
  const std::string pieces[] = {"http://", "https://", "HTTP://", "h", "H", "127.0.0.1", "1",   "0",   "x",   ".", "..",
                                "/",       ":",        "8080",    "@", "?", "#",         "%",   "%2e", "%41", "-", "_",
                                "[",       "]",        "=",       "&", " ", "\\",        "a.b", "0x1", "~"};
  // The fixed seed starts the generator in the same state on every run, so a failing text comes up
  // again.
  std::mt19937 random(84);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(1, 8);
  int plain_count = 0;
  for (int i = 0; i < 20000; ++i) {
    // A quarter of the texts get no scheme in front, and the rest are split between http and
    // https. Without this push most random texts would be refused at the start and would test
    // little of what follows the scheme.
    std::string text = random() % 4 == 0 ? "" : (random() % 2 ? "http://" : "https://");
    for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
    for (UrlParseOptions options : {UrlParseOptions{}, UrlParseOptions{.any_scheme = true, .allow_space = true}}) {
      // The same permissions are given to curl as flags. If the two sides parsed under different
      // rules, a refusal on one side alone would say nothing about the reading.
      unsigned flags =
          (options.any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0) | (options.allow_space ? CURLU_ALLOW_SPACE : 0);
      bool was_plain = false;
      ASSERT_EQ(handle_reading(text, options, &was_plain), curl_reading(text, flags)) << text;
      plain_count += was_plain;
    }
  }
  // Agreement alone would also hold if nothing were ever read plainly, so a minimum is asked for.
  // Each text can count twice, once for each set of options.
  EXPECT_GT(plain_count, 1000) << "the generated text reaches the reading without curl";
  // A plainly read URL handed to curl for a change reads on as curl's.
  auto url = UrlHandle::parse("http://127.0.0.1:8080/v1?x=1");
  ASSERT_TRUE(url && url->plain());
  ASSERT_TRUE(url->set(UrlPart::Port, "9090"));
  // Changing the port gives up the plain form, so `plain()` is null from here on, while the parts
  // read before must carry over: path and query are still there with the new port.
  EXPECT_EQ(url->plain(), nullptr);
  EXPECT_EQ(url->get(UrlPart::Url), "http://127.0.0.1:9090/v1?x=1");
  ASSERT_TRUE(url->resolve("../z"));
  EXPECT_EQ(url->get(UrlPart::Url), "http://127.0.0.1:9090/z");
}

TEST(UrlHandle, PathsQueriesAndFragmentsSetWithoutCurlReadAsCurlSetsThem) {
  // A local model server's endpoint is built without curl.
  auto endpoint = UrlHandle::parse("http://127.0.0.1:1234/v1?x=1#top");
  ASSERT_TRUE(endpoint && endpoint->plain());
  ASSERT_TRUE(endpoint->set(UrlPart::Path, "/api/v1/models"));
  ASSERT_TRUE(endpoint->set(UrlPart::Query, std::nullopt));
  ASSERT_TRUE(endpoint->set(UrlPart::Fragment, std::nullopt));
  // Path, query and fragment can be changed, or cleared with nullopt, while the URL stays plain,
  // unlike the port in the test above.
  EXPECT_NE(endpoint->plain(), nullptr);
  EXPECT_EQ(endpoint->get(UrlPart::Url), "http://127.0.0.1:1234/api/v1/models");

  // Values made of pieces at random, set on plainly read URLs and on curl's: the same answer and parts.
  const std::string bases[] = {"http://127.0.0.1:11434/v1", "https://Host.Example:8443/a?q=1#f", "http://localhost"};
  const std::string pieces[] = {"/", "a",  "v1", "%41", "%2e", "%",   ".", "..",       "?", "#",
                                " ", "\\", "~",  "=",   "&",   "{x}", "",  "\xc3\xa9", ":", "@"};
  std::mt19937 random(84);
  // A length of 0 gives an empty value, which is not the same request as nullopt: one sets the
  // part to an empty text, the other removes it. Both have to match curl.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 4);
  int stayed_plain = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string& base = bases[random() % std::size(bases)];
    const UrlPart part = std::array{UrlPart::Path, UrlPart::Query, UrlPart::Fragment}[random() % 3];
    std::optional<std::string> value;
    // One value in six stays nullopt and clears the part. Of the paths that do get a value, about
    // half are given a leading slash, so paths with and without one are both tried.
    if (random() % 6 != 0) {
      value.emplace(part == UrlPart::Path && random() % 2 ? "/" : "");
      for (std::size_t n = length(random); n > 0; --n) *value += pieces[pick(random)];
    }
    auto ours = UrlHandle::parse(base);
    ASSERT_TRUE(ours && ours->plain()) << base;
    // The conditional builds a view only when there is a value. The view points into `value`,
    // which outlives the call.
    const bool ours_set = ours->set(part, value ? std::optional<std::string_view>(*value) : std::nullopt);
    CURLU* theirs = curl_url();
    ASSERT_EQ(curl_url_set(theirs, CURLUPART_URL, base.c_str(), 0), CURLUE_OK);
    const CURLUPart curl_part = part == UrlPart::Path    ? CURLUPART_PATH
                                : part == UrlPart::Query ? CURLUPART_QUERY
                                                         : CURLUPART_FRAGMENT;
    // A null pointer is how curl is told to remove a part, so it stands for nullopt on our side.
    const bool theirs_set = curl_url_set(theirs, curl_part, value ? value->c_str() : nullptr, 0) == CURLUE_OK;
    const Reading expected = curl_parts(theirs);
    curl_url_cleanup(theirs);
    ASSERT_EQ(ours_set, theirs_set) << base << " " << value.value_or("(none)");
    // The parts are compared even when both sides refused the value, so a refused set must leave
    // the handle as it leaves curl's.
    ASSERT_EQ(handle_parts(*ours), expected) << base << " " << value.value_or("(none)");
    stayed_plain += ours->plain() != nullptr;
  }
  EXPECT_GT(stayed_plain, 1000) << "the generated values reach the setting without curl";
}

}  // namespace
}  // namespace tamsu::core::http
