/*
 * Talks to the community skill catalogues: it settles their origins and tokens, builds request
 * URLs, sends GET requests and reads size-limited JSON replies. A CatalogClient takes its CA file
 * and origin overrides when it is constructed, and checks an origin when it is asked for one.
 * get_record runs the whole path from request through status check and parsing to the caller's
 * reader. Transport, status and parse failures on that path surface as CommunitySkillError.
 */
#include "tamsu/desktop/skill_library/catalog.hpp"

#include <mutex>

#include "tamsu/core/env.hpp"
#include "tamsu/core/http/status.hpp"
#include "tamsu/core/http/url_coding.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/shell/identity.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/tools/web/url.hpp"

#ifndef TAMSU_CLAWHUB_ORIGIN
// A build may define its own origin; the environment variable of the same name overrides either at
// run time.
#define TAMSU_CLAWHUB_ORIGIN "https://clawhub.ai"
#endif
#ifndef TAMSU_SKILLS_SH_ORIGIN
#define TAMSU_SKILLS_SH_ORIGIN "https://skills.sh"
#endif
#ifndef TAMSU_SKILLS_SH_NAME
#define TAMSU_SKILLS_SH_NAME "skills.sh"
#endif

namespace tamsu::desktop::skill_library {

namespace http = core::http;

namespace {

// Function-local statics are set up on first use, so a client made during static initialization
// finds them ready.
std::mutex& ca_mutex() {
  static std::mutex m;
  return m;
}
// Access it only with ca_mutex held.
std::optional<std::filesystem::path>& ca_override() {
  static std::optional<std::filesystem::path> path;
  return path;
}

[[noreturn]] void invalid_url(std::string_view reason) {
  throw CommunitySkillError("Community catalog URL is invalid: " + std::string(reason));
}

// A set variable counts when it is valid UTF-8 and not blank.
std::optional<std::string> usable_variable(const char* name) {
  auto value = core::env::get(name);
  if (!value || !core::text::is_valid_utf8(*value) || core::text::is_blank(*value)) return std::nullopt;
  return value;
}

// An origin without path, query or credentials; http only on loopback, so
// nothing the catalogues are sent crosses the network in the clear.
std::string checked_origin(std::string_view text) {
  std::string error;
  auto url = tools::web::Url::parse_whatwg(text, &error);
  if (!url) invalid_url(error);
  if (url->scheme() != "https" && url->scheme() != "http") invalid_url("the origin must use https");
  if (!url->host() || url->host()->empty()) invalid_url("the origin has no host");
  // A lone "/" is allowed because WHATWG parsing gives a bare https origin that path.
  if (!url->username().empty() || url->password() || url->query() || (url->path() != "/" && !url->path().empty())) {
    invalid_url("the origin must not carry a path, query or credentials");
  }
  std::string origin = url->scheme() + "://" + *url->host();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  if (url->scheme() == "http" && !runtime::login::is_loopback_base_url(origin)) {
    invalid_url("the origin must use https unless it is a loopback address");
  }
  return origin;
}

// Returns a copy made under the lock, so the caller needs no lock to use it.
std::optional<std::filesystem::path> current_ca() {
  std::lock_guard lock(ca_mutex());
  return ca_override();
}

http::HttpClient make_client() {
  try {
    return http::HttpClient(http::HttpClientOptions{.ca_file = current_ca()});
  } catch (const std::exception& e) {
    throw CommunitySkillError(std::string("Unable to prepare community catalog connection: ") + e.what());
  }
}

}  // namespace

std::string_view skills_sh_display_name() { return TAMSU_SKILLS_SH_NAME; }

// Affects clients constructed while this object lives; existing ones keep the CA they started
// with. Nested scopes must end in reverse order, since each restores the value it found.
ScopedCatalogCa::ScopedCatalogCa(std::filesystem::path ca_file) {
  std::lock_guard lock(ca_mutex());
  previous_ = ca_override();
  ca_override() = std::move(ca_file);
}

ScopedCatalogCa::~ScopedCatalogCa() {
  std::lock_guard lock(ca_mutex());
  ca_override() = previous_;
}

// Resolves relative against base and appends the encoded query pairs in the order given.
std::string catalog_url(std::string_view base, std::string_view relative, const QueryPairs& query) {
  std::string error;
  auto parsed = tools::web::Url::parse(base, &error);
  if (!parsed) invalid_url(error);
  auto joined = parsed->join(relative);
  if (!joined) invalid_url("the path cannot be resolved against the catalog base");
  std::string out = joined->text();
  // A joined URL that has a query already is continued with '&'. Otherwise the pairs path=a and
  // version=1 give "?path=a&version=1".
  char separator = joined->query() ? '&' : '?';
  for (const auto& [key, value] : query) {
    out += separator;
    out += http::form_encode(key) + "=" + http::form_encode(value);
    separator = '&';
  }
  return out;
}

// Encodes one identifier as a single path segment. Empty text, dot segments and slashes are
// refused because they would change which path the URL names; "a.b" is fine.
std::string path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos) {
    throw CommunitySkillError("Community skill identifier is invalid");
  }
  return http::percent_encode(text);
}

std::optional<std::string> skills_sh_token_value() {
  // The application's own variable wins; a blank or non-UTF-8 value counts as unset and lets the
  // second one apply.
  if (auto token = usable_variable("TAMSU_SKILLS_SH_TOKEN")) return token;
  return usable_variable("VERCEL_OIDC_TOKEN");
}

std::string skills_sh_token() {
  if (auto token = skills_sh_token_value()) return *token;
  throw CommunitySkillError(std::string(skills_sh_display_name()) +
                            " browsing is not configured for this build. Use ClawHub or connect the Tamsu catalog "
                            "proxy.");
}

// With owner "o" and slug "s" the path is /o/skills/s; without an owner it is /skills/s.
std::string clawhub_source_url(std::string_view origin, const std::optional<std::string>& owner,
                               std::string_view slug) {
  if (owner) return std::string(origin) + "/" + *owner + "/skills/" + std::string(slug);
  return std::string(origin) + "/skills/" + std::string(slug);
}

// The environment is read once here, so later changes to the variables need a new client.
CatalogClient::CatalogClient()
    : client_(make_client()),
      clawhub_override_(usable_variable("TAMSU_CLAWHUB_ORIGIN")),
      skills_sh_override_(usable_variable("TAMSU_SKILLS_SH_ORIGIN")) {}

std::string CatalogClient::clawhub_origin() const {
  // Checked on request, so a bad override makes this call throw and not the constructor.
  return checked_origin(clawhub_override_ ? std::string_view(*clawhub_override_) : TAMSU_CLAWHUB_ORIGIN);
}

std::string CatalogClient::skills_sh_origin() const {
  return checked_origin(skills_sh_override_ ? std::string_view(*skills_sh_override_) : TAMSU_SKILLS_SH_ORIGIN);
}

http::SendResult CatalogClient::get(const std::string& url, const std::optional<std::string>& bearer) const {
  http::HttpRequest request;
  request.url = url;
  request.total_timeout = kCatalogRequestLimit;
  request.headers.add("User-Agent", "Tamsu/" + std::string(shell::kVersion) + " skill-library");
  // The token goes out over https only; a plain http loopback origin gets the request without it.
  if (bearer && url.starts_with("https://")) request.headers.add("Authorization", "Bearer " + *bearer);
  // Nothing cancels this token, so total_timeout is what bounds the request.
  core::CancellationToken never;
  return client_.send(std::move(request), never);
}

// Returns the body of a 2xx reply. The body is read before the status is judged, because the error
// for any other status quotes it.
std::string read_catalog_reply(http::HttpResponse& response) {
  if (auto declared = response.content_length(); declared && *declared > kMaxCatalogReplyBytes) {
    throw CommunitySkillError("Community catalog response is too large");
  }
  std::string body;
  bool too_large = false;
  auto failure = response.read_body([&](std::string_view data) {
    // Compares with the room left, which cannot go below zero because body stays within the limit.
    if (data.size() > kMaxCatalogReplyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data);
    return true;
  });
  if (too_large) throw CommunitySkillError("Community catalog response is too large");
  if (failure) throw CommunitySkillError("Community catalog response could not be read: " + failure->message());
  const int status = response.status();
  if (status < 200 || status > 299) {
    // An error body may hold any bytes, so it is made valid UTF-8 before it joins the message.
    const std::string text(core::text::trim(core::json::sanitize_utf8(body)));
    std::string sentence = "Community catalog returned " + http::status_with_reason(status);
    if (!text.empty()) sentence += ": " + text;
    throw CommunitySkillError(sentence);
  }
  return body;
}

void parse_catalog_reply(std::string_view text, const std::function<void(const core::json::Value&)>& read) {
  try {
    // The reader runs inside the try, so a ReadError it throws over a missing or mistyped field is
    // reported like a syntax error.
    read(core::json::parse(text));
  } catch (const core::json::ReadError& e) {
    throw CommunitySkillError(std::string("Community catalog returned an invalid response: ") + e.what());
  }
}

void CatalogClient::get_record(const std::string& url, const std::optional<std::string>& bearer,
                               std::string_view send_failure,
                               const std::function<void(const core::json::Value&)>& read) const {
  auto sent = get(url, bearer);
  // send_failure is put straight before the error text, so it must bring its own separator.
  if (!sent) throw CommunitySkillError(std::string(send_failure) + sent.error().message());
  http::HttpResponse response = sent.take_response();
  // The body is a temporary that ends with this statement, so read must not keep views into its
  // text.
  parse_catalog_reply(read_catalog_reply(response), read);
}

}  // namespace tamsu::desktop::skill_library
