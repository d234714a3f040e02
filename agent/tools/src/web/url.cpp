#include "tamsu/tools/web/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools::web {

namespace {

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h != nullptr) curl_url_cleanup(h);
  }
};

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

std::optional<Url> from_handle(CURLU* h, std::string* error);

}  // namespace

// Built from a handle that already holds a parsed URL.
class UrlBuilder {
 public:
  static std::optional<Url> build(CURLU* h, std::string* error) {
    Url url;
    auto scheme = get_part(h, CURLUPART_SCHEME);
    if (!scheme) {
      if (error) *error = "relative URL without a base";
      return std::nullopt;
    }
    url.scheme_ = core::text::ascii_lower(*scheme);
    if (auto host = get_part(h, CURLUPART_HOST)) {
      std::string lower = core::text::ascii_lower(*host);
      if (lower != *host) curl_url_set(h, CURLUPART_HOST, lower.c_str(), 0);
      if (!lower.empty()) url.host_ = lower;
    }
    url.username_ = get_part(h, CURLUPART_USER).value_or("");
    url.password_ = get_part(h, CURLUPART_PASSWORD);
    if (auto port = get_part(h, CURLUPART_PORT)) {
      try {
        unsigned long n = std::stoul(*port);
        if (n <= 0xFFFF) url.port_ = static_cast<std::uint16_t>(n);
      } catch (...) {
      }
    }
    url.path_ = get_part(h, CURLUPART_PATH).value_or("/");
    url.query_ = get_part(h, CURLUPART_QUERY);
    auto full = get_part(h, CURLUPART_URL);
    if (!full) {
      if (error) *error = "the URL could not be written";
      return std::nullopt;
    }
    url.text_ = std::move(*full);
    return url;
  }
};

namespace {
std::optional<Url> from_handle(CURLU* h, std::string* error) { return UrlBuilder::build(h, error); }
}  // namespace

std::optional<Url> Url::parse(std::string_view text, std::string* error) {
  UrlHandle handle;
  if (handle.h == nullptr) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  std::string input(text);
  if (input.find('\0') != std::string::npos) {
    if (error) *error = curl_url_strerror(CURLUE_MALFORMED_INPUT);
    return std::nullopt;
  }
  CURLUcode rc = curl_url_set(handle.h, CURLUPART_URL, input.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    if (error) *error = curl_url_strerror(rc);
    return std::nullopt;
  }
  return from_handle(handle.h, error);
}

std::optional<Url> Url::join(std::string_view reference) const {
  UrlHandle handle;
  if (handle.h == nullptr) return std::nullopt;
  if (curl_url_set(handle.h, CURLUPART_URL, text_.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
  std::string ref(reference);
  if (ref.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.h, CURLUPART_URL, ref.c_str(), kParseFlags | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  return from_handle(handle.h, nullptr);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query_) return out;
  std::string_view rest = *query_;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_urldecode(name), form_urldecode(value));
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace tamsu::tools::web
