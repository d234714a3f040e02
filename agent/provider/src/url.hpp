#pragma once
// A parsed absolute URL (curl's URL API underneath).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/core/http/url.hpp"

namespace tamsu::provider::detail {

class ParsedUrl {
 public:
  // None when the text is not an absolute URL ("scheme://...").
  static std::optional<ParsedUrl> parse(std::string_view text);

  std::string scheme() const;    // lower case
  std::string host() const;      // empty when there is none
  std::string user() const;      // as written (percent-encoded)
  std::string password() const;  // as written
  // Name/value pairs of the query, form-decoded, in query order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The URL without user information, query and fragment.
  std::string without_credentials_and_query() const;

 private:
  explicit ParsedUrl(core::http::UrlHandle handle);
  std::string part(core::http::UrlPart which) const;  // empty when absent
  core::http::UrlHandle handle_;
};

}  // namespace tamsu::provider::detail
