#pragma once
// Absolute URLs as the web tools read them: parsed once, in a normalised text
// form (scheme and host in lower case, an empty path written as "/").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::tools::web {

class Url {
 public:
  // Nothing when `text` is not an absolute URL; `error` then holds the
  // parser's sentence.
  static std::optional<Url> parse(std::string_view text, std::string* error = nullptr);

  // The URL as a browser's (WHATWG) parser reads it, for addresses a user
  // types: leading and trailing spaces and control characters are dropped; a
  // special scheme (http, https, ws, wss, ftp) may omit its slashes; any other
  // scheme not followed by "//" has an opaque path and no host, so
  // "localhost:11434" is scheme "localhost"; a port equal to the scheme's
  // default is dropped; an IPv4 host in any number form is written dotted
  // ("127.1" is 127.0.0.1).
  static std::optional<Url> parse_whatwg(std::string_view text, std::string* error = nullptr);

  // `reference` (absolute or relative) resolved against this URL.
  std::optional<Url> join(std::string_view reference) const;
  // This URL with `path` in place of its path, and no query or fragment;
  // nothing for a URL with an opaque path.
  std::optional<Url> with_path(std::string_view path) const;

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Empty when the URL has no user name.
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // As written in the URL: an IPv6 literal keeps its brackets.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The host without the brackets of an IPv6 literal.
  std::optional<std::string> hostname() const;
  // The explicit port, else 80 for http and 443 for https.
  std::optional<std::uint16_t> port_or_known_default() const;
  // "/" for a URL written without one.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }

  // The query read as application/x-www-form-urlencoded pairs.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

 private:
  friend class UrlBuilder;
  std::string text_;
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_ = "/";
  std::optional<std::string> query_;
  bool opaque_ = false;  // "scheme:rest" with no authority
};

}  // namespace tamsu::tools::web
