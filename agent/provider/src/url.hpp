#pragma once
// A parsed absolute URL (curl's URL API underneath).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::provider::detail {

class ParsedUrl {
 public:
  // None when the text is not an absolute URL ("scheme://...").
  static std::optional<ParsedUrl> parse(std::string_view text);

  ParsedUrl(ParsedUrl&&) noexcept;
  ParsedUrl& operator=(ParsedUrl&&) noexcept;
  ~ParsedUrl();

  std::string scheme() const;    // lower case
  std::string host() const;      // empty when there is none
  std::string user() const;      // as written (percent-encoded)
  std::string password() const;  // as written
  // Name/value pairs of the query, form-decoded, in query order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The URL without user information, query and fragment.
  std::string without_credentials_and_query() const;

 private:
  struct Impl;
  explicit ParsedUrl(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::provider::detail
