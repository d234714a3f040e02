#include "tamsu/core/http/url.hpp"

#include <curl/curl.h>

#include <new>

namespace tamsu::core::http {

namespace {

CURLUPart curl_part(UrlPart part) {
  switch (part) {
    case UrlPart::Url: return CURLUPART_URL;
    case UrlPart::Scheme: return CURLUPART_SCHEME;
    case UrlPart::User: return CURLUPART_USER;
    case UrlPart::Password: return CURLUPART_PASSWORD;
    case UrlPart::Options: return CURLUPART_OPTIONS;
    case UrlPart::Host: return CURLUPART_HOST;
    case UrlPart::Port: return CURLUPART_PORT;
    case UrlPart::Path: return CURLUPART_PATH;
    case UrlPart::Query: return CURLUPART_QUERY;
    case UrlPart::Fragment: return CURLUPART_FRAGMENT;
  }
  return CURLUPART_URL;
}

unsigned parse_flags(UrlParseOptions options) {
  unsigned flags = 0;
  if (options.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  if (options.allow_space) flags |= CURLU_ALLOW_SPACE;
  return flags;
}

// curl reads C strings: a NUL byte would cut the text short unseen.
CURLUcode set_url(CURLU* handle, std::string_view text, unsigned flags) {
  if (text.find('\0') != std::string_view::npos) return CURLUE_MALFORMED_INPUT;
  const std::string owned(text);
  return curl_url_set(handle, CURLUPART_URL, owned.c_str(), flags);
}

CURLU* duplicate(CURLU* handle) {
  CURLU* copy = curl_url_dup(handle);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

}  // namespace

void UrlHandle::Free::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

std::optional<UrlHandle> UrlHandle::parse(std::string_view text, UrlParseOptions options, std::string* error) {
  CURLU* raw = curl_url();
  if (raw == nullptr) throw std::bad_alloc();
  UrlHandle url(raw);
  CURLUcode rc = set_url(raw, text, parse_flags(options));
  if (rc != CURLUE_OK) {
    if (error) *error = curl_url_strerror(rc);
    return std::nullopt;
  }
  return url;
}

UrlHandle::UrlHandle(const UrlHandle& other) : handle_(duplicate(other.handle_.get())) {}

UrlHandle& UrlHandle::operator=(const UrlHandle& other) {
  if (this != &other) handle_.reset(duplicate(other.handle_.get()));
  return *this;
}

UrlHandle::UrlHandle(UrlHandle&&) noexcept = default;
UrlHandle& UrlHandle::operator=(UrlHandle&&) noexcept = default;
UrlHandle::~UrlHandle() = default;

bool UrlHandle::resolve(std::string_view reference, UrlParseOptions options) {
  UrlHandle next(*this);
  if (set_url(next.handle_.get(), reference, parse_flags(options) | CURLU_URLENCODE) != CURLUE_OK) return false;
  *this = std::move(next);
  return true;
}

std::optional<std::string> UrlHandle::get(UrlPart part, UrlGetOptions options) const {
  unsigned flags = 0;
  if (options.decoded) flags |= CURLU_URLDECODE;
  if (options.default_port) flags |= CURLU_DEFAULT_PORT;
  if (options.no_default_port) flags |= CURLU_NO_DEFAULT_PORT;
  char* value = nullptr;
  if (curl_url_get(handle_.get(), curl_part(part), &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

bool UrlHandle::set(UrlPart part, std::optional<std::string_view> value) {
  if (!value) return curl_url_set(handle_.get(), curl_part(part), nullptr, 0) == CURLUE_OK;
  if (value->find('\0') != std::string_view::npos) return false;
  const std::string owned(*value);
  return curl_url_set(handle_.get(), curl_part(part), owned.c_str(), 0) == CURLUE_OK;
}

}  // namespace tamsu::core::http
