#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"

#include <optional>
#include <utility>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/providers.hpp"
#include "tamsu/tools/web/url.hpp"

namespace tamsu::desktop::cloud_account {

namespace {

constexpr const char* kInvalidUrl = "Cloud API base URL must be a valid absolute HTTP(S) URL";

// A set variable counts only when it is valid UTF-8 and not blank.
std::optional<std::string> usable_variable(const char* name) {
  auto value = core::env::get(name);
  if (!value || !core::text::is_valid_utf8(*value) || core::text::is_blank(*value)) return std::nullopt;
  return value;
}

[[noreturn]] void fail(const char* sentence) { throw CloudApiBaseError(sentence); }

// Set once at start, before the program's threads ask.
std::string& process_default() {
  static std::string origin(kBuiltinCloudApiBase);
  return origin;
}

}  // namespace

std::string cloud_api_origin_from(std::string_view value) {
  std::string_view trimmed = core::text::trim(value);
  auto url = tools::web::Url::parse(trimmed);
  if (!url || !url->host() || url->host()->empty()) fail(kInvalidUrl);
  if (url->scheme() != "http" && url->scheme() != "https") fail("Cloud API base URL must use http:// or https://");
  // The parser drops an empty query or fragment; the URL rules make every "?"
  // and "#" of the text one, so the text itself tells.
  bool has_password = url->password() && !url->password()->empty();
  if (!url->username().empty() || has_password || trimmed.find_first_of("?#") != std::string_view::npos) {
    fail("Cloud API base URL must not include credentials, a query, or a fragment");
  }
  if (url->path() != "/" && !url->path().empty()) fail("Cloud API base URL must be an origin without a path");

  std::string origin = url->scheme() + "://" + *url->host();
  auto default_port = url->scheme() == "https" ? 443 : 80;
  if (url->port() && *url->port() != default_port) origin += ":" + std::to_string(*url->port());
  if (!tools::web::Url::parse(origin)) fail(kInvalidUrl);
  if (url->scheme() == "http" && !runtime::login::is_loopback_base_url(origin)) {
    fail("Cloud API base URL must use https:// unless it is a loopback address");
  }
  return origin;
}

std::string cloud_api_base_url_from_env() {
  auto value = usable_variable("VITE_TAMSU_CLOUD_API_BASE");
  if (!value) value = usable_variable("TAMSU_CLOUD_API_BASE");
  if (!value) return process_default();
  return cloud_api_origin_from(*value);
}

void set_process_default_cloud_api_base(std::string origin) { process_default() = std::move(origin); }

}  // namespace tamsu::desktop::cloud_account
