/*
 * Turns raw text, URLs and header values into short strings in which known secrets, IP addresses
 * and credentials are replaced by markers. The main sanitizer works in a fixed order: repair the
 * UTF-8, reject HTML, replace the known values, collapse white space, then look at each word and
 * cut to the limit. Known values go before the collapsing and splitting, because a value with a
 * line break or double space inside would no longer match afterwards. The header helpers add
 * character checks of their own, and bounded_header_value uses the sanitizer as a test, refusing a
 * value that it would change.
 */
#include "tamsu/provider/redaction.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "url.hpp"

namespace tamsu::provider {

using namespace detail;

namespace {

// inet_pton needs a terminated string, hence the copy. Sixteen bytes hold an IPv6 address, the
// larger of the two results, and the length bound is above the longest standard text form of
// either kind.
bool parses_as_ip(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  std::string owned(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, owned.c_str(), buf) == 1 || inet_pton(AF_INET6, owned.c_str(), buf) == 1;
}

bool is_ip_candidate(char c) {
  return core::text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

bool is_ip_trim(char c) { return std::string_view("[](){}<>,;|\"'").find(c) != std::string_view::npos; }

bool is_url_suffix(char c) { return std::string_view(".,;:)]}").find(c) != std::string_view::npos; }

// A run with a ":port" ending also counts without it.
bool run_names_ip(std::string_view run) {
  if (parses_as_ip(run)) return true;
  auto colon = run.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < run.size() &&
      std::all_of(run.begin() + static_cast<std::ptrdiff_t>(colon) + 1, run.end(), core::text::is_ascii_digit)) {
    if (parses_as_ip(run.substr(0, colon))) return true;
  }
  return false;
}

// Cuts the word into the longest runs of hex digits, dots and colons and tests each one, so an
// address is found inside other text: "host=127.0.0.1." gives the run "127.0.0.1.", whose final
// dot is dropped before the test.
bool token_holds_ip(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size()) {
    if (!is_ip_candidate(token[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < token.size() && is_ip_candidate(token[i])) ++i;
    std::string_view run = token.substr(start, i - start);
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (run.empty()) continue;
    if (run_names_ip(run)) return true;
    if (run.front() == ':' && run_names_ip(run.substr(1))) return true;
  }
  return false;
}

// The characters left out here are the ones Unicode counts as white space, which collapse_space
// tests for separately.
bool is_c0_c1_control(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r';
  if (c == 0x7F) return true;
  return c >= 0x80 && c <= 0x9F && c != 0x85;
}

// Controls become spaces, then runs of white space collapse to one space.
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = core::text::next_char(s, i);
    if (is_c0_c1_control(c) || core::text::is_white_space(c)) {
      // The space is only noted here and written before the next visible character. Leading white
      // space is dropped because nothing has been written yet, and trailing white space never gets
      // out: "  a\n\tb " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

bool is_html_name_char(char c) { return core::text::is_ascii_alnum(c) || c == '-'; }

// A tag needs a letter, "?" or "!" right after "<" or "</", and a ">" somewhere later. So "a < b >
// c" does not count, while "<int>" does, since names are not checked.
bool has_tag(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '/') ++j;
    if (j < s.size() && (core::text::is_ascii_alpha(s[j]) || s[j] == '?' || s[j] == '!')) {
      if (s.find('>', j + 1) != std::string_view::npos) return true;
    }
  }
  return false;
}

// Looks for "{", a bare name, ":" and a later "}", as in "{ color: red }". JSON with quoted keys
// does not match, because the quote ends the name before it starts.
bool has_style_rule(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    std::size_t j = i + 1;
    while (j < s.size() && core::text::is_ascii_space(s[j])) ++j;
    std::size_t name_start = j;
    while (j < s.size() && is_html_name_char(s[j])) ++j;
    if (j == name_start || j >= s.size() || s[j] != ':') continue;
    if (s.find('}', j + 1) != std::string_view::npos) return true;
  }
  return false;
}

// Values of one to three bytes turn up by chance inside ordinary words, so the caller replaces the
// whole text on a hit instead of marking each place.
bool contains_short_value(std::string_view text, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v.size() < 4 && text.find(v) != std::string_view::npos) return true;
  }
  return false;
}

// The value must not be empty, as an empty one would match at every position and the loop would
// not end. The caller filters blank values out.
void replace_all(std::string& text, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(value, pos)) != std::string::npos) {
    text.replace(pos, value.size(), kRedacted);
    // Stepping over the marker keeps inserted text from being searched again, which could go on
    // forever if the marker contained the value.
    pos += kRedacted.size();
  }
}

bool header_value_char(char c) {
  return core::text::is_ascii_alnum(c) || std::string_view("-_.:/;=+").find(c) != std::string_view::npos;
}

bool content_type_char(char c) { return header_value_char(c) || c == ' ' || c == '\t'; }

std::optional<std::string> bounded_with(std::optional<std::string_view> first_value, bool (*allowed)(char),
                                        bool check_redaction) {
  if (!first_value) return std::nullopt;
  for (char ch : *first_value) {
    // Without the unsigned cast, bytes above 127 would be negative where char is signed.
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  std::string_view v = core::text::trim_ascii(*first_value);
  if (v.empty()) return std::nullopt;
  if (!std::all_of(v.begin(), v.end(), allowed)) return std::nullopt;
  std::string out = truncate_to_bytes(v, kMaxHeaderBytes);
  // "token=abc" passes the character test, yet the sanitizer would replace it, so the result is no
  // value at all and not a marker.
  if (check_redaction && sanitize_user_text(out, kMaxHeaderBytes) != out) return std::nullopt;
  return out;
}

}  // namespace

std::string truncate_to_bytes(std::string_view text, std::size_t limit) {
  return std::string(core::text::take_bytes(text, limit));
}

bool looks_like_html(std::string_view body, std::optional<std::string_view> content_type) {
  if (content_type && core::text::ascii_lower(*content_type).find("text/html") != std::string::npos) return true;
  // The scan below decodes characters, so broken UTF-8 ends the check here and counts as not HTML.
  if (!core::text::is_valid_utf8(body)) return false;
  std::string_view trimmed = body;
  std::size_t start = 0;
  while (start < trimmed.size()) {
    std::size_t j = start;
    if (!core::text::is_white_space(core::text::next_char(trimmed, j))) break;
    start = j;
  }
  trimmed.remove_prefix(start);
  // Leading white space is removed before the cut, so it does not use up the probe, and a long
  // body is examined only at its start.
  std::string s = core::text::ascii_lower(truncate_to_bytes(trimmed, kMaxHtmlProbeBytes));
  if (has_tag(s) || has_style_rule(s)) return true;
  // These catch a page whose first tag is cut off before its ">", which has_tag does not accept.
  for (std::string_view p : {"<!doctype", "<html", "<head", "<body", "<script", "<style", "<?xml", "<svg"}) {
    if (s.starts_with(p)) return true;
  }
  for (std::string_view p :
       {"<html", "<script", "<style", "<svg", "@font-face", "body{", "body {", ":root{", ":root {"}) {
    if (s.find(p) != std::string::npos) return true;
  }
  return false;
}

// The address tests come first, so a URL with an IP address as its host is replaced as a whole and
// not merely stripped of its query.
std::string sanitize_message_token(std::string_view word) {
  // An address standing as the whole word.
  std::string_view bare = word;
  while (!bare.empty() && is_ip_trim(bare.front())) bare.remove_prefix(1);
  while (!bare.empty() && is_ip_trim(bare.back())) bare.remove_suffix(1);
  if (bare.starts_with("IP:") || bare.starts_with("ip:")) bare.remove_prefix(3);
  if (parses_as_ip(bare)) return std::string(kRedactedIp);
  if (token_holds_ip(word)) return std::string(kRedactedIp);

  std::string lower = core::text::ascii_lower(word);
  auto at = lower.find("http://");
  // Lower-casing ASCII keeps every byte in place, so a position found in the lowered copy is valid
  // in the original word too.
  if (at == std::string::npos) at = lower.find("https://");
  if (at != std::string::npos) {
    // Closing punctuation is kept out of the URL and put back afterwards: in a word that ends with
    // ")." both characters survive behind the shortened URL.
    std::size_t end = word.size();
    while (end > at && is_url_suffix(word[end - 1])) --end;
    if (auto url = ParsedUrl::parse(word.substr(at, end - at))) {
      return std::string(word.substr(0, at)) + truncate_to_bytes(url->without_credentials_and_query(), kMaxUrlBytes) +
             std::string(word.substr(end));
    }
  }
  for (std::string_view marker :
       {"access_token=", "refresh_token=", "api_key=", "apikey=", "key=", "token=", "authorization="}) {
    // The whole word goes, including whatever stands before the marker.
    if (lower.find(marker) != std::string::npos) return std::string(kRedacted);
  }
  return std::string(word);
}

std::string sanitize_user_text_with_sensitive_values(std::string_view raw, std::size_t limit,
                                                     std::span<const std::string> sensitive_values) {
  std::string text = core::json::sanitize_utf8(raw);
  if (looks_like_html(text)) return {};

  std::vector<std::string> values;
  for (const auto& v : sensitive_values) {
    std::string valid = core::json::sanitize_utf8(v);
    std::string_view t = core::text::trim(valid);
    if (!t.empty()) values.emplace_back(t);
  }
  // Longest first: with "abcd" and "abcdef" both known, replacing the shorter one first would
  // leave "ef" in the text.
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> distinct;
  for (auto& v : values) {
    // Sorting by length alone does not put equal strings side by side, so the entire list is
    // searched for a duplicate.
    if (std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(std::move(v));
  }

  if (contains_short_value(text, distinct)) {
    text = std::string(kRedacted);
  } else {
    for (const auto& v : distinct) replace_all(text, v);
  }

  std::string collapsed = collapse_space(text);
  // Collapsing can bring a pattern to light: "body" and "{" on separate lines match "body {" only
  // now.
  if (looks_like_html(collapsed)) return {};

  std::string out;
  out.reserve(collapsed.size());
  bool after_bearer = false;
  std::string_view rest = collapsed;
  while (!rest.empty()) {
    auto sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    if (!out.empty()) out.push_back(' ');
    // The word after "bearer" is replaced whatever it looks like, since a bare token has no mark
    // of its own to be found by.
    if (after_bearer) {
      out += kRedacted;
      after_bearer = false;
    } else if (core::text::ascii_lower(w) == "bearer") {
      out += w;
      after_bearer = true;
    } else {
      out += sanitize_message_token(w);
    }
  }
  // The cut comes last. Cutting earlier could split a secret so that its remaining part no longer
  // matched.
  return truncate_to_bytes(core::text::trim(out), limit);
}

std::string sanitize_user_text(std::string_view text, std::size_t limit) {
  return sanitize_user_text_with_sensitive_values(text, limit, {});
}

// The fallback also stands in for a value that was blank or taken for HTML, as both come back
// empty.
std::string sanitize_metadata(std::string_view value, std::string_view fallback) {
  std::string out = sanitize_user_text(value, kMaxHeaderBytes);
  return out.empty() ? std::string(fallback) : out;
}

std::string sanitize_url_str(std::string_view url) {
  auto parsed = ParsedUrl::parse(url);
  // A URL that cannot be parsed is not echoed, because its credentials could not be located.
  if (!parsed) return std::string(kRedactedUrl);
  return truncate_to_bytes(parsed->without_credentials_and_query(), kMaxUrlBytes);
}

std::optional<std::string> bounded_header_value(std::optional<std::string_view> first_value) {
  return bounded_with(first_value, header_value_char, true);
}

// Spaces and tabs are allowed here so that "text/html; charset=utf-8" passes.
std::optional<std::string> bounded_content_type_value(std::optional<std::string_view> first_value) {
  return bounded_with(first_value, content_type_char, false);
}

}  // namespace tamsu::provider
