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
      if (lower != *host) h.set(UrlPart::Host, lower);
      if (!lower.empty()) url.host_ = lower;
    }
    url.username_ = h.get(UrlPart::User).value_or("");
    url.password_ = h.get(UrlPart::Password);
    if (auto port = h.get(UrlPart::Port)) {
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

std::optional<Url> Url::join(std::string_view reference) const {
  auto handle = UrlHandle::parse(text_, kParse);
  if (!handle || !handle->resolve(reference, kParse)) return std::nullopt;
  return UrlBuilder::build(*handle, nullptr);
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
