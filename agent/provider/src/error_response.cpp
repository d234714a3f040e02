// Reading error responses: header values, server-requested delays and the
// message and code of JSON error bodies.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/provider/error.hpp"
#include "tamsu/provider/redaction.hpp"

namespace tamsu::provider {

namespace {

// Stands for a delay too long to count: retry_after_ms and parse_duration_literal_ms return it
// instead of letting a huge value wrap round to a short one.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// An optional "+" and then only digits.
bool is_plus_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The empty check matters because all_of is true for an empty range, so a lone "+" would
  // otherwise pass as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), core::text::is_ascii_digit);
}

// from_chars accepts no leading "+", so it is removed first. The whole text must be consumed, and
// empty text, trailing characters or a value above 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Turns any exception from the parser into nullopt, so a malformed body is just a body without
// fields and never hides the HTTP error being built.
std::optional<nlohmann::json> parse_json(std::string_view text) {
  try {
    return core::json::parse_tree(text);
  } catch (...) {
    return std::nullopt;
  }
}

// Walks down through objects only and returns null as soon as a key is missing or a step lands on
// something else, such as a string or an array. The pointer refers into value, so it is good only
// while that tree lives.
const nlohmann::json* at_path(const nlohmann::json& value, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &value;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The snake_case key is looked up only when the camelCase one is absent. A retryDelay that is
// present but not a string gives nullopt without trying the other spelling.
std::optional<std::uint64_t> duration_member(const nlohmann::json& obj) {
  const nlohmann::json* d = at_path(obj, {"retryDelay"});
  if (!d) d = at_path(obj, {"retry_delay"});
  if (d && d->is_string()) return parse_duration_literal_ms(d->get_ref<const std::string&>());
  return std::nullopt;
}

// The match is case-sensitive and the index starts at 0, as tm_mon expects, so "Nov" gives 10.
// Callers test for -1 before using the date.
int month_index(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<int>(i);
  }
  return -1;
}

bool read_int(std::string_view s, int& out) {
  // from_chars would accept a minus sign for an int, so the digit check is what keeps "-5" out.
  if (s.empty() || !std::all_of(s.begin(), s.end(), core::text::is_ascii_digit)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "08:49:37"
bool read_clock(std::string_view s, std::tm& tm) {
  // The fixed length and colon positions are checked first, which keeps the substr calls in range.
  // Seconds may be 60 to admit a leap second, which timegm carries into the next minute.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  return read_int(s.substr(0, 2), tm.tm_hour) && read_int(s.substr(3, 2), tm.tm_min) &&
         read_int(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// Runs of spaces count as one separator, so the padded day in "Nov  6" still gives five parts for
// an asctime date. The pieces are views into s.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The three forms of RFC 9110: IMF-fixdate, RFC 850 and asctime.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::tm tm{};
  auto parts = split_spaces(text);
  // The number of parts and the comma after the weekday select the form. The weekday's name is not
  // compared with the date.
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0][3] == ',' && parts[5] == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    tm.tm_mon = month_index(parts[2]);
    if (parts[1].size() != 2 || parts[3].size() != 4 || !read_int(parts[1], tm.tm_mday) ||
        !read_int(parts[3], tm.tm_year) || tm.tm_mon < 0 || !read_clock(parts[4], tm)) {
      return std::nullopt;
    }
    // tm_year counts from 1900, so 1994 becomes 94.
    tm.tm_year -= 1900;
  } else if (parts.size() == 4 && !parts[0].empty() && parts[0].back() == ',' && parts[3] == "GMT") {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view d = parts[1];
    // In "06-Nov-94" the dashes sit at 2 and 6, the month at 3 to 5 and the year at 7 and 8.
    // Checking the size first keeps these offsets valid.
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    tm.tm_mon = month_index(d.substr(3, 3));
    int yy = 0;
    if (!read_int(d.substr(0, 2), tm.tm_mday) || !read_int(d.substr(7, 2), yy) || tm.tm_mon < 0 ||
        !read_clock(parts[2], tm)) {
      return std::nullopt;
    }
    // Two-digit years below 70 belong to the 2000s: 25 becomes 125, meaning 2025, while 94 stays
    // 94, meaning 1994.
    tm.tm_year = yy < 70 ? yy + 100 : yy;
  } else if (parts.size() == 5 && parts[0].size() == 3) {
    // Sun Nov  6 08:49:37 1994
    tm.tm_mon = month_index(parts[1]);
    if (parts[2].size() > 2 || parts[4].size() != 4 || !read_int(parts[2], tm.tm_mday) ||
        !read_int(parts[4], tm.tm_year) || tm.tm_mon < 0 || !read_clock(parts[3], tm)) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
  } else {
    return std::nullopt;
  }
  // timegm normalizes out-of-range fields rather than failing, so the day is bounded before the
  // call.
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  std::time_t t = timegm(&tm);
  // timegm reports failure as -1, which is also the second before the epoch; that one moment is
  // therefore treated as unreadable too.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Paths are listed in order of preference. A value that is not a string is passed over, but an
// empty string counts as found and ends the search.
std::optional<std::string> first_string_at(const nlohmann::json& v,
                                           std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (auto path : paths) {
    const nlohmann::json* x = at_path(v, path);
    if (x && x->is_string()) return x->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> first_scalar_at(const nlohmann::json& v,
                                           std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (auto path : paths) {
    if (auto s = scalar_at(v, path)) return s;
  }
  return std::nullopt;
}

}  // namespace

// The first matching pair wins when a header is repeated. The result is a view of the header's
// value, not a copy, so it must not outlive that string.
std::optional<std::string_view> first_header(HeaderPairs headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::text::ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> bounded_header(HeaderPairs headers, std::string_view name) {
  return bounded_header_value(first_header(headers, name));
}

std::optional<std::string> bounded_content_type(HeaderPairs headers) {
  return bounded_content_type_value(first_header(headers, "content-type"));
}

std::optional<std::string> request_id(HeaderPairs headers) {
  for (std::string_view name : kRequestIdHeaders) {
    if (auto v = bounded_header(headers, name)) return v;
  }
  return std::nullopt;
}

// A date at or before now gives nullopt rather than zero, so the caller sees no requested delay.
// With now at 1000000 and a date at 1030000 the result is 30000, and the cast never meets a
// negative number.
std::optional<std::uint64_t> http_date_delay_ms(std::string_view date, std::int64_t now_ms) {
  auto at = parse_http_date(date);
  if (!at || *at <= now_ms) return std::nullopt;
  return static_cast<std::uint64_t>(*at - now_ms);
}

std::optional<std::uint64_t> retry_after_ms(HeaderPairs headers) {
  // The millisecond header is more precise and goes first. If it is malformed or overflows,
  // control falls through to the ordinary retry-after header.
  if (auto ms = bounded_header(headers, "retry-after-ms")) {
    if (is_plus_digits(*ms)) {
      if (auto v = parse_u64(*ms)) return v;
    }
  }
  auto raw = first_header(headers, "retry-after");
  if (!raw) return std::nullopt;
  // One byte outside tab and printable ASCII rejects the whole value, before trimming could remove
  // it from the ends.
  for (char ch : *raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  std::string_view v = core::text::trim_ascii(*raw);
  if (v.empty() || v.size() > 128) return std::nullopt;
  if (is_plus_digits(v)) {
    auto secs = parse_u64(v);
    // The text is known to be all digits, so a failed parse can only mean overflow. That case, and
    // seconds that would overflow when multiplied, saturate; "120" simply gives 120000.
    if (!secs || *secs > kMaxU64 / 1000) return kMaxU64;
    return *secs * 1000;
  }
  return http_date_delay_ms(v, now_unix_ms());
}

// A unit is required and must follow the number directly: "1.5s" gives 1500 and "250MS" gives 250,
// while "2 s" or a bare "2" gives nullopt.
std::optional<std::uint64_t> parse_duration_literal_ms(std::string_view text) {
  std::string s = core::text::ascii_lower(core::text::trim(text));
  std::size_t n = 0;
  while (n < s.size() && (core::text::is_ascii_digit(s[n]) || s[n] == '.')) ++n;
  std::string_view number = std::string_view(s).substr(0, n);
  std::string_view unit = std::string_view(s).substr(n);
  // A decimal number: digits with at most one point, at least one digit.
  if (std::count(number.begin(), number.end(), '.') > 1 ||
      std::none_of(number.begin(), number.end(), core::text::is_ascii_digit)) {
    return std::nullopt;
  }
  // strtod needs a terminated string, which a view into s does not provide, hence the copy.
  double value = std::strtod(std::string(number).c_str(), nullptr);
  double ms;
  if (unit == "s") {
    ms = value * 1000.0;
  } else if (unit == "ms") {
    ms = value;
  } else {
    return std::nullopt;
  }
  // Zero gives nullopt, and so does a number so long that strtod returns infinity.
  if (!(ms > 0.0) || !std::isfinite(ms)) return std::nullopt;
  // Rounding up keeps the wait from being shorter than asked: 0.2 ms becomes 1, not 0.
  ms = std::ceil(ms);
  // As a double this limit is 2^64, the first value that no longer fits, so the comparison must
  // precede the cast, which would be undefined there.
  if (ms >= 18446744073709551615.0) return kMaxU64;
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> extract_retry_delay_ms(std::string_view message) {
  std::string lower = core::text::ascii_lower(message);
  auto at = lower.find("retry in ");
  if (at == std::string::npos) return std::nullopt;
  // Nine is the length of "retry in ". From "retry in 12.5s, then" the loop takes "12.5s", which
  // gives 12500. Only the first occurrence of the phrase is examined.
  std::size_t start = at + 9, end = start;
  while (end < lower.size() &&
         (core::text::is_ascii_digit(lower[end]) || lower[end] == '.' || lower[end] == 's' || lower[end] == 'm')) {
    ++end;
  }
  return parse_duration_literal_ms(std::string_view(lower).substr(start, end - start));
}

std::optional<std::uint64_t> google_retry_delay_ms(const nlohmann::json& body) {
  const nlohmann::json* error = at_path(body, {"error"});
  if (!error) return std::nullopt;
  // A delay directly on the error object wins over the details list.
  if (auto d = duration_member(*error)) return d;
  const nlohmann::json* details = at_path(*error, {"details"});
  if (!details || !details->is_array()) return std::nullopt;
  for (const auto& item : *details) {
    const nlohmann::json* type = at_path(item, {"@type"});
    // Matching the end of the type name accepts any prefix before it. An entry whose delay cannot
    // be read does not stop the search.
    if (!type || !type->is_string() || !type->get_ref<const std::string&>().ends_with("google.rpc.RetryInfo")) {
      continue;
    }
    if (auto d = duration_member(item)) return d;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> provider_retry_delay_ms(ErrorEnvelope style, std::string_view body) {
  if (style != ErrorEnvelope::Google) return std::nullopt;
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  return google_retry_delay_ms(*parsed);
}

// Numbers come back as their JSON text, so a code of 429 becomes "429". Booleans, null, objects
// and arrays give nullopt, which lets first_scalar_at move on to its next path.
std::optional<std::string> scalar_at(const nlohmann::json& value, std::initializer_list<std::string_view> path) {
  const nlohmann::json* x = at_path(value, path);
  if (!x) return std::nullopt;
  if (x->is_string()) return x->get<std::string>();
  if (x->is_number()) return core::json::to_text(*x);
  return std::nullopt;
}

EnvelopeFields parse_provider_envelope_with_sensitive_values(ErrorEnvelope style, std::string_view body,
                                                             std::span<const std::string> sensitive_values) {
  std::size_t i = 0;
  while (i < body.size() && core::text::is_ascii_space(body[i]) && body[i] != '\v') ++i;
  // Only a JSON object can hold the fields, so other bodies, such as plain text or an array, are
  // turned away before the cost of parsing.
  if (i >= body.size() || body[i] != '{') return {};
  auto parsed = parse_json(body);
  if (!parsed) return {};
  const nlohmann::json& v = *parsed;

  std::optional<std::string> message, code;
  switch (style) {
    case ErrorEnvelope::OpenAi:
      message = first_string_at(v, {{"error", "message"}, {"message"}});
      code = first_scalar_at(v, {{"error", "code"}, {"error", "type"}});
      break;
    case ErrorEnvelope::Anthropic:
      message = first_string_at(v, {{"error", "message"}, {"message"}});
      code = first_scalar_at(v, {{"error", "type"}, {"error_type"}});
      break;
    case ErrorEnvelope::Google:
      message = first_string_at(v, {{"error", "message"}, {"message"}});
      // The status name is preferred to the number: with status "RESOURCE_EXHAUSTED" and code 429,
      // the name is reported.
      code = first_scalar_at(v, {{"error", "status"}, {"error", "code"}});
      break;
    case ErrorEnvelope::OAuth:
      message = first_string_at(v, {{"error_description"}, {"error", "message"}, {"message"}});
      // Here "error" may be an object with a type or a plain string. For the string form the first
      // path finds no object to enter, and the second returns the string itself.
      code = first_scalar_at(v, {{"error", "type"}, {"error"}});
      break;
  }
  EnvelopeFields out;
  if (message) {
    std::string m = sanitize_user_text_with_sensitive_values(*message, kMaxMessageBytes, sensitive_values);
    // Text that is empty after sanitizing leaves the field unset, which lets
    // http_error_from_response use its default message.
    if (!m.empty()) out.message = std::move(m);
  }
  if (code) {
    std::string c = sanitize_user_text_with_sensitive_values(*code, kMaxCodeBytes, sensitive_values);
    if (!c.empty()) out.code = std::move(c);
  }
  return out;
}

ProviderError http_error_from_response(const ErrorResponse& response, std::string_view provider,
                                       std::string_view operation, ErrorEnvelope style,
                                       std::span<const std::string> sensitive_values) {
  ProviderHttpError e;
  e.provider = sanitize_metadata(provider, "unknown provider");
  e.operation = sanitize_metadata(operation, "provider request");
  e.status = response.status;
  e.url = sanitize_url_str(response.url);
  e.content_type = bounded_content_type(response.headers);
  e.request_id = request_id(response.headers);
  e.cf_ray = bounded_header(response.headers, "cf-ray");
  e.body_truncated = response.body_truncated;

  std::optional<std::string_view> ct;
  if (e.content_type) ct = *e.content_type;
  bool html = looks_like_html(response.body, ct);
  // An HTML page has no envelope to read, so its message stays empty and becomes the default
  // further down.
  if (!html) {
    auto fields = parse_provider_envelope_with_sensitive_values(style, response.body, sensitive_values);
    e.code = std::move(fields.code);
    if (fields.message) e.message = std::move(*fields.message);
  }
  e.retry_after_ms = retry_after_ms(response.headers);
  // Headers take precedence; the body is consulted only when they give no delay.
  if (!e.retry_after_ms) e.retry_after_ms = provider_retry_delay_ms(style, response.body);
  if (e.message.empty()) e.message = "Unknown error";
  // All three signs are needed, since a cf-ray header or a 403 alone can also come with an
  // ordinary API error.
  e.cloudflare_block = html && e.status == 403 && e.cf_ray.has_value();
  return ProviderError(std::move(e));
}

}  // namespace tamsu::provider
