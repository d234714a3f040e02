#pragma once
// curl's URL parser behind one owner: parse, read and set parts, resolve a
// reference. Every reader of URLs in the tree goes through it, so the parse
// flags and the freeing of curl's strings live in one place.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;

namespace tamsu::core::http {

enum class UrlPart { Url, Scheme, User, Password, Options, Host, Port, Path, Query, Fragment };

struct UrlParseOptions {
  bool any_scheme = false;   // schemes curl does not speak are URLs too
  bool allow_space = false;  // spaces stay as written instead of failing the parse
};

struct UrlGetOptions {
  bool decoded = false;          // percent escapes decoded
  bool default_port = false;     // the scheme's port when none is written
  bool no_default_port = false;  // a written port that is the scheme's own left out
};

class UrlHandle {
 public:
  // An absolute URL; nothing when curl refuses it or the text holds a NUL
  // byte, `error` then holds curl's sentence.
  static std::optional<UrlHandle> parse(std::string_view text, UrlParseOptions options = {},
                                        std::string* error = nullptr);

  UrlHandle(const UrlHandle& other);
  UrlHandle& operator=(const UrlHandle& other);
  UrlHandle(UrlHandle&&) noexcept;
  UrlHandle& operator=(UrlHandle&&) noexcept;
  ~UrlHandle();

  // `reference` (absolute or relative) resolved against this URL, characters
  // a URL cannot hold percent-encoded. False, and this URL unchanged, when
  // curl refuses it.
  bool resolve(std::string_view reference, UrlParseOptions options = {});

  // Nothing when the URL has no such part.
  std::optional<std::string> get(UrlPart part, UrlGetOptions options = {}) const;
  // Replaces one part; nothing removes it. False when curl refuses the value.
  bool set(UrlPart part, std::optional<std::string_view> value);

 private:
  struct Free {
    void operator()(Curl_URL* handle) const;
  };
  explicit UrlHandle(Curl_URL* handle) : handle_(handle) {}
  std::unique_ptr<Curl_URL, Free> handle_;
};

}  // namespace tamsu::core::http
