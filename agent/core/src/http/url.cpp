/*
 * Reads, changes and prints URLs, using libcurl's URL parser only where it is needed. A UrlHandle
 * is in one of two states: plain_ holds the pieces of a simple http or https URL read here, or
 * handle_ holds a curl handle. parse tries the plain reading first, and get and set work on the
 * pieces while they can. curl() moves an object to the second state for good, by printing the
 * pieces and having curl read them. The plain reading must therefore accept only text that curl
 * would leave unchanged, or the two states would give different answers.
 */
#include "tamsu/core/http/url.hpp"

#include <curl/curl.h>

#include <charconv>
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
  // Reached only by a value that is none of the enumerators.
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
  // A string_view need not end in a NUL, which curl's C interface relies on, hence the copy.
  const std::string owned(text);
  return curl_url_set(handle, CURLUPART_URL, owned.c_str(), flags);
}

CURLU* duplicate(CURLU* handle) {
  CURLU* copy = curl_url_dup(handle);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A path, query or fragment that curl keeps byte for byte: printable ASCII
// but for the backslash, escapes complete, and none that could spell a dot.
bool is_kept_text(std::string_view text, std::string_view excluded) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Bytes above 0x7F fail here whether char is signed or not: they are either negative, so below
    // the space, or greater than '~'.
    if (c <= ' ' || c > '~' || c == '\\' || excluded.find(c) != std::string_view::npos) return false;
    if (c == '%') {
      // An escape needs two more characters: in "%4" at the end, i + 2 equals the size and the
      // text is refused.
      if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) return false;
      if (text[i + 1] == '2' && (text[i + 2] == 'e' || text[i + 2] == 'E')) return false;
    }
  }
  return true;
}

// Moves what follows the first `mark` of `rest` into `part`; false when that is empty or not kept text.
bool cut_tail(std::string_view& rest, char mark, std::string_view excluded, std::optional<std::string>& part) {
  std::size_t start = rest.find(mark);
  // A missing mark is a success that leaves part unset. A mark with nothing after it is refused
  // instead, so "/a?" goes to curl and is not taken for "/a".
  if (start == std::string_view::npos) return true;
  std::string_view tail = rest.substr(start + 1);
  if (tail.empty() || !is_kept_text(tail, excluded)) return false;
  part = std::string(tail);
  rest = rest.substr(0, start);
  return true;
}

bool has_dot_segment(std::string_view path) {
  // Starts behind the leading slash, which the path must have. "/a/../b" gives "a" and then "..",
  // which is found; "/a..b" is one harmless segment.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// A dotted quad curl leaves as it is: four decimal numbers to 255, no leading zeros.
bool is_plain_ipv4(std::string_view host) {
  int parts = 0;
  // The bound includes host.size(), so a trailing dot yields an empty last part, which is refused.
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(start, end - start);
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || stop != part.data() + part.size() || value > 255) return false;
    // curl reads a leading zero as octal, so "010" would become 8.
    if (part.size() > 1 && part.front() == '0') return false;
    start = end + 1;
  }
  return parts == 4;
}

// A host name curl neither lowers, encodes nor reads as a number.
bool is_plain_host(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  bool letters = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    bool digit = c >= '0' && c <= '9';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-' && c != '.' && c != '_') return false;
    // Hyphens and underscores count as letters here; what matters is that the host is not made of
    // digits and dots alone.
    letters |= !digit && c != '.';
    // "0x..." labels are hexadecimal numbers to curl's IPv4 reader.
    if (c == '0' && (i == 0 || host[i - 1] == '.') && i + 1 < host.size() &&
        (host[i + 1] == 'x' || host[i + 1] == 'X')) {
      return false;
    }
  }
  // Without letters only a full dotted quad passes: "127.1" has two parts and is left to curl,
  // which expands it to an address.
  return letters || is_plain_ipv4(host);
}

// `text` as a URL curl would give back unchanged (its scheme's case aside);
// nothing when curl must read it.
std::optional<UrlHandle::Plain> parse_plain(std::string_view text) {
  UrlHandle::Plain url;
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  url.scheme = std::move(scheme);
  std::string_view rest = text.substr(colon + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // User names and IPv6 addresses need no check of their own. "user@h" and "[" fail as hosts, and
  // in "user:pw@h" the text after the colon fails as a port.
  std::size_t port_colon = authority.find(':');
  std::string_view host = authority.substr(0, port_colon);
  if (!is_plain_host(host)) return std::nullopt;
  url.host = std::string(host);
  if (port_colon != std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A leading zero is refused because the port is kept as text and printed back as it was
    // written.
    if (port.empty() || port.front() == '0' || ec != std::errc() || stop != port.data() + port.size() ||
        value > 65535) {
      return std::nullopt;
    }
    url.port = std::string(port);
  }
  // The fragment is cut first because a '?' behind '#' belongs to it: "/p#a?b" has the fragment
  // "a?b" and no query.
  if (!cut_tail(rest, '#', "#", url.fragment) || !cut_tail(rest, '?', "", url.query)) return std::nullopt;
  if (rest.empty()) rest = "/";
  if (!is_kept_text(rest, "") || has_dot_segment(rest)) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Sets a path, query or fragment of a plainly read URL where curl would keep
// the value byte for byte, or clears a query or fragment; false for any
// other change, which is curl's.
bool set_plain(UrlHandle::Plain& url, UrlPart part, std::optional<std::string_view> value) {
  switch (part) {
    case UrlPart::Path:
      // A '?' or '#' inside the path would start another part when plain_text prints the URL.
      if (!value || !value->starts_with('/') || !is_kept_text(*value, "?#") || has_dot_segment(*value)) return false;
      url.path = std::string(*value);
      return true;
    case UrlPart::Query:
    case UrlPart::Fragment: {
      std::optional<std::string>& kept = part == UrlPart::Query ? url.query : url.fragment;
      if (!value) {
        kept.reset();
        return true;
      }
      if (value->empty() || !is_kept_text(*value, "#")) return false;
      kept = std::string(*value);
      return true;
    }
    default: return false;
  }
}

}  // namespace

std::uint16_t UrlHandle::Plain::port_number() const {
  unsigned value = 0;
  std::string_view text = port ? std::string_view(*port) : default_port(scheme);
  // The result needs no check: parse_plain let through only digits up to 65535, and set_plain
  // never changes the port.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint16_t>(value);
}

void UrlHandle::Free::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

std::optional<UrlHandle> UrlHandle::parse(std::string_view text, UrlParseOptions options, std::string* error) {
  // The options are kept with the pieces, since curl() needs them if it has to read the text
  // later.
  if (auto plain = parse_plain(text)) return UrlHandle(std::move(*plain), options);
  CURLU* raw = curl_url();
  if (raw == nullptr) throw std::bad_alloc();
  // Owns raw from here on, so the handle is freed on the failing return too.
  UrlHandle url(raw);
  CURLUcode rc = set_url(raw, text, parse_flags(options));
  if (rc != CURLUE_OK) {
    if (error) *error = curl_url_strerror(rc);
    return std::nullopt;
  }
  return url;
}

UrlHandle::UrlHandle(const UrlHandle& other)
    : handle_(other.handle_ ? duplicate(other.handle_.get()) : nullptr),
      plain_(other.plain_),
      options_(other.options_) {}

UrlHandle& UrlHandle::operator=(const UrlHandle& other) {
  // The copy is made before anything is assigned, so a failed allocation leaves this object as it
  // was.
  if (this != &other) *this = UrlHandle(other);
  return *this;
}

UrlHandle::UrlHandle(UrlHandle&&) noexcept = default;
UrlHandle& UrlHandle::operator=(UrlHandle&&) noexcept = default;
UrlHandle::~UrlHandle() = default;

Curl_URL* UrlHandle::curl() {
  if (plain_) {
    CURLU* raw = curl_url();
    if (raw == nullptr) throw std::bad_alloc();
    handle_.reset(raw);
    // Text this file read plainly is text curl takes as it stands.
    (void)set_url(raw, plain_text({}), parse_flags(options_));
    // Dropped only now, because plain_text above still reads it. From here on each call goes to
    // handle_.
    plain_.reset();
  }
  return handle_.get();
}

std::string UrlHandle::plain_text(UrlGetOptions options) const {
  const Plain& url = *plain_;
  std::string text = url.scheme + "://" + url.host;
  std::optional<std::string_view> port = url.port;
  if (!port && options.default_port) port = default_port(url.scheme);
  if (port && options.no_default_port && *port == default_port(url.scheme)) port.reset();
  if (port) text.append(":").append(*port);
  text += url.path;
  if (url.query) text.append("?").append(*url.query);
  if (url.fragment) text.append("#").append(*url.fragment);
  return text;
}

bool UrlHandle::resolve(std::string_view reference, UrlParseOptions options) {
  UrlHandle next(*this);
  if (set_url(next.curl(), reference, parse_flags(options) | CURLU_URLENCODE) != CURLUE_OK) return false;
  *this = std::move(next);
  return true;
}

std::optional<std::string> UrlHandle::get(UrlPart part, UrlGetOptions options) const {
  if (plain_) {
    const Plain& url = *plain_;
    std::optional<std::string> value;
    switch (part) {
      case UrlPart::Url: value = plain_text(options); break;
      case UrlPart::Scheme: value = url.scheme; break;
      case UrlPart::Host: value = url.host; break;
      case UrlPart::Port:
        value = url.port;
        if (!value && options.default_port) value = std::string(default_port(url.scheme));
        if (value && options.no_default_port && *value == default_port(url.scheme)) value.reset();
        break;
      case UrlPart::Path: value = url.path; break;
      case UrlPart::Query: value = url.query; break;
      case UrlPart::Fragment: value = url.fragment; break;
      // The plain reading accepts no credentials or options, so these parts are absent.
      case UrlPart::User:
      case UrlPart::Password:
      case UrlPart::Options: break;
    }
    // Decoding is curl's; text without escapes decodes to itself.
    if (!options.decoded || !value || value->find('%') == std::string::npos) return value;
    // Decoding on a copy keeps this const object plain. The copy has left the plain state when its
    // get runs, so the call goes no deeper than once.
    UrlHandle copy(*this);
    return copy.curl() != nullptr ? copy.get(part, options) : std::nullopt;
  }
  unsigned flags = 0;
  if (options.decoded) flags |= CURLU_URLDECODE;
  if (options.default_port) flags |= CURLU_DEFAULT_PORT;
  if (options.no_default_port) flags |= CURLU_NO_DEFAULT_PORT;
  char* value = nullptr;
  if (curl_url_get(handle_.get(), curl_part(part), &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  // curl allocated the text, so it is copied and then released with curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

bool UrlHandle::set(UrlPart part, std::optional<std::string_view> value) {
  // A change that set_plain turns down is not yet an error: curl() below converts the object, and
  // curl decides.
  if (plain_ && set_plain(*plain_, part, value)) return true;
  // A null pointer tells curl to clear the part.
  if (!value) return curl_url_set(curl(), curl_part(part), nullptr, 0) == CURLUE_OK;
  if (value->find('\0') != std::string_view::npos) return false;
  const std::string owned(*value);
  return curl_url_set(curl(), curl_part(part), owned.c_str(), 0) == CURLUE_OK;
}

}  // namespace tamsu::core::http
