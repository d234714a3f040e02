#pragma once
// The client layer of the two community skill catalogues: where they live,
// the request URLs, one HTTP client per command with its identity and time
// limit, the second catalogue's token and the reading of a JSON reply into a
// sentence on failure. Nothing is kept between commands.
//
// Both origins and the second catalogue's name are build settings; the
// origins may be overridden by TAMSU_CLAWHUB_ORIGIN and TAMSU_SKILLS_SH_ORIGIN,
// checked at use (https, or http only on a loopback host).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/core/http/client.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::skill_library {

// A failed community or library command; what() is the sentence shown.
class CommunitySkillError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kClawHubProvider = "clawhub";
inline constexpr std::string_view kSkillsShProvider = "skills-sh";
inline constexpr std::chrono::seconds kCatalogRequestLimit{25};
// A catalogue's JSON reply is read into memory up to this size.
inline constexpr std::uint64_t kMaxCatalogReplyBytes = 8u * 1024 * 1024;

// The second catalogue's name in its sentences (a build setting).
std::string_view skills_sh_display_name();

// Trusts this CA file in place of the system's store for the catalogue
// clients made while it lives (tests against a loopback TLS server).
class ScopedCatalogCa {
 public:
  explicit ScopedCatalogCa(std::filesystem::path ca_file);
  ~ScopedCatalogCa();
  ScopedCatalogCa(const ScopedCatalogCa&) = delete;
  ScopedCatalogCa& operator=(const ScopedCatalogCa&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `relative` resolved against `base`, then the pairs form-encoded in order.
// Throws "Community catalog URL is invalid: " + the parser's reason.
std::string catalog_url(std::string_view base, std::string_view relative, const QueryPairs& query = {});

// One piece of a request path, percent-encoded; an empty piece, "." or "..",
// or one holding "/" is "Community skill identifier is invalid".
std::string path_segment(std::string_view text);

// The token of the second catalogue: TAMSU_SKILLS_SH_TOKEN, else
// VERCEL_OIDC_TOKEN (the first one set and not blank, as read).
std::optional<std::string> skills_sh_token_value();
// The same, or the "browsing is not configured" sentence.
std::string skills_sh_token();

// "https://clawhub.ai/{owner}/skills/{slug}" or ".../skills/{slug}", on the origin in use.
std::string clawhub_source_url(std::string_view origin, const std::optional<std::string>& owner, std::string_view slug);

// One client per command invocation: the origins read and checked when it is
// made, a 25-second limit on each request, the "skill-library" user agent.
class CatalogClient {
 public:
  // Throws "Unable to prepare community catalog connection: " + the reason.
  CatalogClient();

  // "https://host[:port]" of each catalogue; throws "Community catalog URL is
  // invalid: ..." when its override is not an acceptable origin.
  std::string clawhub_origin() const;
  std::string skills_sh_origin() const;
  std::string clawhub_api() const { return clawhub_origin() + "/api/v1/"; }
  std::string skills_sh_api() const { return skills_sh_origin() + "/api/v1/"; }

  // GET `url`; the bearer token is sent only to an https address.
  core::http::SendResult get(const std::string& url, const std::optional<std::string>& bearer = std::nullopt) const;

  // GET `url` and hand the reply's JSON to `read`, or throw: `send_failure`
  // + the client's text when no reply came, else the reply sentences.
  void get_record(const std::string& url, const std::optional<std::string>& bearer, std::string_view send_failure,
                  const std::function<void(const core::json::Value&)>& read) const;

 private:
  core::http::HttpClient client_;
  std::optional<std::string> clawhub_override_, skills_sh_override_;
};

// The reply read whole (at most kMaxCatalogReplyBytes) and its status
// checked: "Community catalog returned 404 Not Found: text", or the status
// alone without body text.
std::string read_catalog_reply(core::http::HttpResponse& response);

// Reads `text` with `read`; a failure is "Community catalog returned an
// invalid response: " + the reader's text.
void parse_catalog_reply(std::string_view text, const std::function<void(const core::json::Value&)>& read);

}  // namespace tamsu::desktop::skill_library
