#pragma once
// curl's URL parser behind one owner: parse, read and set parts, resolve a
// reference. Every reader of URLs in the tree goes through it, so the parse
// flags and the freeing of curl's strings live in one place.
//
// An http or https URL already in the form curl would give it back (no user,
// a plain host name or dotted IPv4 address, no dot segments, nothing curl
// rewrites) is read without curl: the provider and client URLs of a turn
// then need no libcurl at all. Everything else, and every change, is curl's.

#include <cstdint>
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

  // The parts of a URL read without curl; for the HTTP client's own requests.
  struct Plain {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::optional<std::string> port;             // as written, 1 to 65535
    std::string path;                            // from "/"
    std::optional<std::string> query, fragment;  // never empty

    std::uint16_t port_number() const;
  };
  // Set while the URL has not been through curl: parsed plainly, and changed
  // since only in its path, query or fragment to text curl keeps as it is.
  const Plain* plain() const { return plain_ ? &*plain_ : nullptr; }

 private:
  struct Free {
    void operator()(Curl_URL* handle) const;
  };
  explicit UrlHandle(Curl_URL* handle) : handle_(handle) {}
  explicit UrlHandle(Plain plain, UrlParseOptions options) : plain_(std::move(plain)), options_(options) {}
  // The URL in curl's hands: a plainly read one is given to curl now.
  Curl_URL* curl();
  std::string plain_text(UrlGetOptions options) const;

  std::unique_ptr<Curl_URL, Free> handle_;
  std::optional<Plain> plain_;
  UrlParseOptions options_;
};

}  // namespace tamsu::core::http
