/*
 * Pins down how text, URLs and header values lose secrets, addresses, markup and control
 * characters, and how they are cut to a byte limit. Most checks are rows of input and expected
 * output, labelled so that a failure names its row. Free text is repaired in place where possible
 * and otherwise replaced or emptied as a whole, an unparsable URL becomes a fixed placeholder, and
 * an unsuitable header value yields nullopt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsu/provider/error.hpp"
#include "tamsu/provider/redaction.hpp"

namespace tamsu::provider {
namespace {

// The secrets are literal values to hide, in addition to whatever the sanitizer recognises in the
// input by its form.
struct TextCase {
  std::string name;
  std::string input;
  std::vector<std::string> secrets;
  std::string expected;
};

TEST(SanitizeUserText, Table) {
  const std::string key = "sk-abcdef123456";  // 15 bytes
  // The longer secret has to be replaced first, or "XYZ" would be left behind after [redacted]. A
  // secret as short as "abc" hides the whole text. Address and assignment rows lose the whole
  // word, so the port, the "ip:" prefix or the name before "=" goes too. The control character
  // literals are split because a hex escape would otherwise swallow a following b, c or e as
  // another digit.
  const std::vector<TextCase> cases = {
      {"secret twice", "bad key " + key + " and again " + key, {key}, "bad key [redacted] and again [redacted]"},
      {"longer secret first", "token " + key + "XYZ here", {key, key + "XYZ"}, "token [redacted] here"},
      {"short secret hides the whole text", "the answer is inside abcword", {"abc"}, "[redacted]"},
      {"blank secrets are ignored", "plain message", {"   ", ""}, "plain message"},
      {"secret trimmed before use", "x " + key, {"  " + key + "\n"}, "x [redacted]"},
      {"word after bearer",
       "auth Bearer abc.def failed; bearer xyz",
       {},
       "auth Bearer [redacted] failed; bearer [redacted]"},
      {"ipv4 with port", "connect 10.1.2.3:8443 refused", {}, "connect [redacted ip] refused"},
      {"ipv6 in brackets", "host [2001:db8::1]:443 down", {}, "host [redacted ip] down"},
      {"ip prefix", "from ip:192.168.0.1", {}, "from [redacted ip]"},
      {"ip inside a word", "addr=127.0.0.1, gone", {}, "[redacted ip] gone"},
      {"year and hex word stay", "in 2024 the cafe closed", {}, "in 2024 the cafe closed"},
      {"url loses credentials and query",
       "see (https://user:pw@example.com/v1/x?key=1#frag) now",
       {},
       "see (https://example.com/v1/x) now"},
      {"assignment of a key",
       "use apikey=abc or ACCESS_TOKEN=x or Authorization=y",
       {},
       "use [redacted] or [redacted] or [redacted]"},
      {"html doctype", "<!DOCTYPE html><html><body>Oops</body></html>", {}, ""},
      {"style rule", "body { color: red }", {}, ""},
      {"json object stays", "{\"error\": {\"message\": \"x\"}}", {}, "{\"error\": {\"message\": \"x\"}}"},
      {"controls and white space",
       "a\x01"
       "b\t\t c\n\nd\x7f"
       "e",
       {},
       "a b c d e"},
      {"c1 control",
       "a\xc2\x85"
       "b\xc2\x90"
       "c",
       {},
       "a b c"},
  };
  for (const auto& c : cases) {
    // The limit of 512 is larger than every input here, so no row depends on truncation.
    EXPECT_EQ(sanitize_user_text_with_sensitive_values(c.input, 512, c.secrets), c.expected) << c.name;
  }
}

TEST(SanitizeUserText, CutsToTheLimitOnACharacterBoundary) {
  // The two-byte character fills bytes 2 and 3. A limit of 3 would split it, so the cut falls back
  // to 2 bytes; a limit of 4 keeps it whole.
  EXPECT_EQ(truncate_to_bytes("ab\xc3\xa9"
                              "c",
                              3),
            "ab");
  EXPECT_EQ(truncate_to_bytes("ab\xc3\xa9"
                              "c",
                              4),
            "ab\xc3\xa9");
  EXPECT_EQ(truncate_to_bytes("abc", 10), "abc");
  // Trimming comes before cutting, so the leading spaces do not use up any of the 8 bytes.
  EXPECT_EQ(sanitize_user_text("  hello world  ", 8), "hello wo");
  // Blank metadata is replaced by the fallback in the second argument.
  EXPECT_EQ(sanitize_metadata("  ", "unknown provider"), "unknown provider");
}

TEST(SanitizeUrl, DropsUserQueryFragmentOrRedactsWhatDoesNotParse) {
  EXPECT_EQ(sanitize_url_str("https://u:p@api.example.com/v1/chat?key=secret#x"), "https://api.example.com/v1/chat");
  // An empty path becomes "/", and a port is kept unless it is the default of its scheme.
  EXPECT_EQ(sanitize_url_str("http://127.0.0.1:8080"), "http://127.0.0.1:8080/");
  // Normalising lowers the case of scheme and host, drops port 443 and resolves "a/..", so
  // /v1/a/../b becomes /v1/b.
  EXPECT_EQ(sanitize_url_str("HTTPS://API.Example.COM:443/v1/a/../b"), "https://api.example.com/v1/b");
  EXPECT_EQ(sanitize_url_str("http://example.com:80"), "http://example.com/");
  EXPECT_EQ(sanitize_url_str("https://example.com:8443/x"), "https://example.com:8443/x");
  // Punctuation around the URL is set aside and put back, so only the part between the brackets is
  // rewritten.
  EXPECT_EQ(sanitize_message_token("(https://User@Host.IO:443/p?q=1)."), "(https://host.io/p).");
  EXPECT_EQ(sanitize_url_str("not a url"), "<redacted url>");
  EXPECT_EQ(sanitize_url_str(""), "<redacted url>");
}

TEST(LooksLikeHtml, Table) {
  struct C {
    std::string body;
    std::optional<std::string> content_type;
    bool html;
  };
  // A text/html content type decides alone, even for the body "{}". Without it the body needs a
  // real tag or a style rule; loose "<" and ">" are not enough. The row starting with \xff is not
  // valid UTF-8 and counts as not HTML despite its tag.
  const std::vector<C> cases = {
      {"{}", std::string("text/html; charset=utf-8"), true},
      {"  <html><p>x</p>", std::nullopt, true},
      {"a <b> tag", std::nullopt, true},
      {"x < y and y > z", std::nullopt, false},
      {"{\"a\": 1}", std::nullopt, false},
      {":root{--x:1}", std::nullopt, true},
      {"\xff<html>", std::nullopt, false},
      {"plain error text", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> ct;
    // The view points into the table row, which outlives the call.
    if (c.content_type) ct = *c.content_type;
    EXPECT_EQ(looks_like_html(c.body, ct), c.html) << c.body;
  }
}

TEST(BoundedHeaders, RequestIdContentTypeAndRay) {
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request_id(H{{"X-Request-Id", "req_123"}}), "req_123");
  // An unusable value does not end the search: the one with a space is skipped and the next known
  // header is tried.
  EXPECT_EQ(request_id(H{{"x-request-id", "has space"}, {"request-id", "r2"}}), "r2");
  EXPECT_EQ(request_id(H{{"x-request-id", "a,b"}}), std::nullopt);
  EXPECT_EQ(request_id(H{{"x-request-id", "caf\xc3\xa9"}}), std::nullopt);
  // Excess length is cut to 128 bytes, whereas forbidden characters reject the value.
  EXPECT_EQ(request_id(H{{"x-request-id", std::string(200, 'a')}}), std::string(128, 'a'));
  // A value that looks like an address or a key assignment is dropped whole instead of being
  // partly redacted.
  EXPECT_EQ(request_id(H{{"x-request-id", "10.0.0.1"}}), std::nullopt);
  EXPECT_EQ(request_id(H{{"x-request-id", "key=abc"}}), std::nullopt);
  EXPECT_EQ(request_id(H{{"x-goog-request-id", "  g-1  "}}), "g-1");
  // A content type may contain a space, which a request id may not; the value with quotes below is
  // still refused.
  EXPECT_EQ(bounded_content_type(H{{"Content-Type", "text/html; charset=utf-8"}}), "text/html; charset=utf-8");
  EXPECT_EQ(bounded_content_type(H{{"Content-Type", "multipart/form-data; boundary=\"x\""}}), std::nullopt);
  EXPECT_EQ(bounded_header(H{{"cf-ray", "8a1b2c3d4e5f-SJC"}}, "cf-ray"), "8a1b2c3d4e5f-SJC");
  EXPECT_EQ(bounded_header(H{{"cf-ray", "   "}}, "cf-ray"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::provider
