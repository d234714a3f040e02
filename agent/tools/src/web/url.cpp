/*
 * Turns text into Url values whose parts and full text agree. Parsing, joining and replacing a
 * path all work on a UrlHandle and end in UrlBuilder, which copies the parts out of it; only
 * opaque URLs such as mailto: are filled in by hand, in parse_whatwg. parse_whatwg first tidies
 * loose input and then relies on parse. join and with_path parse text_ afresh and return a new
 * Url, so the value they are called on does not change.
 */
#include "tamsu/tools/web/url.hpp"

#include "tamsu/core/http/url.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/text.hpp"

namespace tamsu::tools::web {

using core::http::UrlHandle;
using core::http::UrlPart;

namespace {

constexpr core::http::UrlParseOptions kParse{.any_scheme = true};

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Covers more schemes than port_or_known_default, which answers for http and https alone. Here the
// number only decides whether a written port can be dropped.
std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The text before the first ':' when it is a valid scheme, else empty.
std::string_view leading_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Refuses a colon that merely sits in a path: "/a:b" offers "/a", which does not start with a
  // letter.
  if (!alpha(scheme.front())) return {};
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

}  // namespace

// Built from a handle that already holds a parsed URL.
class UrlBuilder {
 public:
  static std::optional<Url> build(UrlHandle& h, std::string* error) {
    Url url;
    auto scheme = h.get(UrlPart::Scheme);
    if (!scheme) {
      if (error) *error = "relative URL without a base";
      return std::nullopt;
    }
    url.scheme_ = core::text::ascii_lower(*scheme);
    if (auto host = h.get(UrlPart::Host)) {
      std::string lower = core::text::ascii_lower(*host);
      // Written back before the full text is read below, so that text_ and host_ carry the same
      // lower-case spelling.
      if (lower != *host) h.set(UrlPart::Host, lower);
      if (!lower.empty()) url.host_ = lower;
    }
    url.username_ = h.get(UrlPart::User).value_or("");
    url.password_ = h.get(UrlPart::Password);
    if (auto port = h.get(UrlPart::Port)) {
      // stoul throws on text without digits and on numbers too large for it. Like a value above
      // 65535, that leaves port_ unset and does not fail the build.
      try {
        unsigned long n = std::stoul(*port);
        if (n <= 0xFFFF) url.port_ = static_cast<std::uint16_t>(n);
      } catch (...) {
      }
    }
    url.path_ = h.get(UrlPart::Path).value_or("/");
    url.query_ = h.get(UrlPart::Query);
    auto full = h.get(UrlPart::Url);
    if (!full) {
      if (error) *error = "the URL could not be written";
      return std::nullopt;
    }
    url.text_ = std::move(*full);
    return url;
  }
};

std::optional<Url> Url::parse(std::string_view text, std::string* error) {
  auto handle = UrlHandle::parse(text, kParse, error);
  if (!handle) return std::nullopt;
  return UrlBuilder::build(*handle, error);
}

std::optional<Url> Url::parse_whatwg(std::string_view text, std::string* error) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string cleaned;
  // Tabs and line breaks are dropped from the middle as well, and before the scheme is looked for,
  // so a URL wrapped over two lines still parses.
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view raw_scheme = leading_scheme(cleaned);
  if (raw_scheme.empty()) {
    if (error) *error = "relative URL without a base";
    return std::nullopt;
  }
  const std::string scheme = core::text::ascii_lower(raw_scheme);
  // raw_scheme and rest are views into cleaned, which must not change from here on.
  std::string_view rest = std::string_view(cleaned).substr(raw_scheme.size() + 1);
  if (is_special_scheme(scheme)) {
    // "http:host" and "http:/host" name a host as "http://host" does.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto url = parse(scheme + "://" + std::string(rest), error);
    if (!url) return std::nullopt;
    // https with 443 loses its port, https with 80 keeps it. If the port cannot be removed, the
    // URL is returned with it, as it still names the same place.
    if (url->port_ && url->port_ == special_default_port(scheme)) {
      auto handle = UrlHandle::parse(url->text_, kParse);
      if (!handle || !handle->set(UrlPart::Port, std::nullopt)) return url;
      return UrlBuilder::build(*handle, error);
    }
    return url;
  }
  if (rest.starts_with("//")) return parse(cleaned, error);
  // No "//" follows the scheme, so there is no host to find. "mailto:a@b?subject=x#f" gives the
  // path "a@b" and the query "subject=x"; the fragment is left out of both but stays in text_.
  Url url;
  url.scheme_ = scheme;
  url.opaque_ = true;
  std::string_view body = rest.substr(0, rest.find('#'));
  auto question = body.find('?');
  url.path_ = std::string(body.substr(0, question));
  if (question != std::string_view::npos) url.query_ = std::string(body.substr(question + 1));
  url.text_ = scheme + ":" + std::string(rest);
  return url;
}

// A reference that cannot be resolved gives an empty result without a reason, as no error text is
// passed on.
std::optional<Url> Url::join(std::string_view reference) const {
  auto handle = UrlHandle::parse(text_, kParse);
  if (!handle || !handle->resolve(reference, kParse)) return std::nullopt;
  return UrlBuilder::build(*handle, nullptr);
}

// The query and fragment belonged to the old path, so both are cleared. An opaque URL is refused
// because its path is not a hierarchy under a host.
std::optional<Url> Url::with_path(std::string_view path) const {
  if (opaque_) return std::nullopt;
  auto handle = UrlHandle::parse(text_, kParse);
  if (!handle || !handle->set(UrlPart::Path, path)) return std::nullopt;
  handle->set(UrlPart::Query, std::nullopt);
  handle->set(UrlPart::Fragment, std::nullopt);
  return UrlBuilder::build(*handle, nullptr);
}

// host_ keeps the brackets of an IPv6 literal; this gives the bare form, "::1" for "[::1]".
std::optional<std::string> Url::hostname() const {
  if (!host_) return std::nullopt;
  std::string_view host = *host_;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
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
  // Pairs become text for the model, so invalid UTF-8 is replaced.
  for (auto& [name, value] : core::http::form_pairs(*query_)) out.emplace_back(utf8_lossy(name), utf8_lossy(value));
  return out;
}

}  // namespace tamsu::tools::web
