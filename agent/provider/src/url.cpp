#include "url.hpp"

#include <curl/curl.h>

#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider::detail {

struct ParsedUrl::Impl {
  CURLU* handle = nullptr;
  ~Impl() {
    if (handle) curl_url_cleanup(handle);
  }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
};

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

ParsedUrl::ParsedUrl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParsedUrl::ParsedUrl(ParsedUrl&&) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&&) noexcept = default;
ParsedUrl::~ParsedUrl() = default;

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  // curl wants a scheme followed by "://"; anything else is not an absolute URL here.
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!core::text::is_ascii_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!core::text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = curl_url();
  if (!impl->handle) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(impl->handle, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return ParsedUrl(std::move(impl));
}

std::string ParsedUrl::scheme() const { return core::text::ascii_lower(impl_->get(CURLUPART_SCHEME)); }
std::string ParsedUrl::host() const { return impl_->get(CURLUPART_HOST); }
std::string ParsedUrl::user() const { return impl_->get(CURLUPART_USER); }
std::string ParsedUrl::password() const { return impl_->get(CURLUPART_PASSWORD); }

std::vector<std::pair<std::string, std::string>> ParsedUrl::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string query = impl_->get(CURLUPART_QUERY);
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string ParsedUrl::without_credentials_and_query() const {
  CURLU* copy = curl_url_dup(impl_->handle);
  if (!copy) return {};
  curl_url_set(copy, CURLUPART_USER, nullptr, 0);
  curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(copy, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
  // Written as the URL standard writes it: host names in small letters and
  // no port when it is the scheme's default.
  if (std::string host = impl_->get(CURLUPART_HOST); !host.empty()) {
    std::string lower = core::text::ascii_lower(host);
    if (lower != host) curl_url_set(copy, CURLUPART_HOST, lower.c_str(), 0);
  }
  char* value = nullptr;
  std::string out;
  if (curl_url_get(copy, CURLUPART_URL, &value, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && value) {
    out = value;
    curl_free(value);
  }
  curl_url_cleanup(copy);
  return out;
}

}  // namespace tamsu::provider::detail
