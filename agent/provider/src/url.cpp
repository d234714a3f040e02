#include "url.hpp"

#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::provider::detail {

using core::http::UrlPart;

ParsedUrl::ParsedUrl(core::http::UrlHandle handle) : handle_(std::move(handle)) {}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  // curl wants a scheme followed by "://"; anything else is not an absolute URL here.
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!core::text::is_ascii_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!core::text::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  auto handle = core::http::UrlHandle::parse(text, {.any_scheme = true});
  if (!handle) return std::nullopt;
  return ParsedUrl(std::move(*handle));
}

std::string ParsedUrl::scheme() const { return core::text::ascii_lower(part(UrlPart::Scheme)); }
std::string ParsedUrl::host() const { return part(UrlPart::Host); }
std::string ParsedUrl::user() const { return part(UrlPart::User); }
std::string ParsedUrl::password() const { return part(UrlPart::Password); }

std::string ParsedUrl::part(UrlPart which) const { return handle_.get(which).value_or(""); }

std::vector<std::pair<std::string, std::string>> ParsedUrl::query_pairs() const {
  return core::http::form_pairs(part(UrlPart::Query));
}

std::string ParsedUrl::without_credentials_and_query() const {
  core::http::UrlHandle copy = handle_;
  for (UrlPart gone : {UrlPart::User, UrlPart::Password, UrlPart::Options, UrlPart::Query, UrlPart::Fragment}) {
    copy.set(gone, std::nullopt);
  }
  // Written as the URL standard writes it: host names in small letters and
  // no port when it is the scheme's default.
  if (std::string host = part(UrlPart::Host); !host.empty()) {
    std::string lower = core::text::ascii_lower(host);
    if (lower != host) copy.set(UrlPart::Host, lower);
  }
  return copy.get(UrlPart::Url, {.no_default_port = true}).value_or("");
}

}  // namespace tamsu::provider::detail
