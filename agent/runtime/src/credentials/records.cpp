/*
 * Turns the JSON bodies of sign-in, token, user and model list replies into plain structs, and
 * hands finished OAuth credentials to the profile store. The parsers describe their fields to
 * json::read_struct, which fills a local result through callbacks. A caller is expected to run
 * require_github_success on a GitHub reply before using its body, as the parsers never see the
 * status. extract_account_id stands apart: it reads an account id out of an access token and
 * answers with nothing when it can't.
 */
#include "tamsu/runtime/credentials/records.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::runtime::oauth {

namespace {

namespace json = core::json;
using json::Value;

// Extras that are null or of another type become an empty object, so the store is handed an object
// in every case.
nlohmann::json extras_object(const nlohmann::json& extra) {
  return extra.is_object() ? extra : nlohmann::json::object();
}

// The callback refers to the caller's field itself, so it stays usable after this function
// returns, but only while the struct being filled is alive.
auto optional_string(std::optional<std::string>& out) {
  return [&out](const Value& v) { out = json::read_optional(v, json::read_string); };
}
auto optional_i64(std::optional<std::int64_t>& out) {
  return [&out](const Value& v) { out = json::read_optional(v, json::read_i64); };
}

// Only the id is kept from an entry, and it is marked as required.
std::string read_model_entry(const Value& v) {
  std::string id;
  json::read_struct(v, "ModelEntry", {{"id", json::Required, [&](const Value& x) { id = json::read_string(x); }}},
                    {.positional = true});
  return id;
}

}  // namespace

OAuthError::OAuthError(const std::string& message) : std::runtime_error(message) {}

// The base class is built before the member, so the message is taken from the error before the
// error is moved away.
OAuthError::OAuthError(provider::ProviderError error) : std::runtime_error(error.display()), error_(std::move(error)) {}

void save_oauth_credentials(std::string_view provider, const OAuthCredentials& credentials) {
  login::save_oauth_state(provider, credentials.access, credentials.refresh, credentials.expires,
                          extras_object(credentials.extra));
}

// Writes to the named profile, whereas save_oauth_credentials names none and leaves that choice to
// the store.
void save_oauth_credentials_for_profile(std::string_view provider, std::string_view profile_id,
                                        const OAuthCredentials& credentials) {
  login::save_oauth_state_for_profile(provider, profile_id, credentials.access, credentials.refresh,
                                      credentials.expires, extras_object(credentials.extra));
}

// The access token is required in both modes. Whether a refresh token must be there is the
// caller's choice; where it is not, a reply without one leaves the field at its default, and the
// caller must not take that for a new token.
TokenResponse parse_token_response(std::string_view body, RefreshTokenRule refresh_token) {
  Value v = json::parse(body);
  TokenResponse out;
  json::read_struct(
      v, "TokenResponse",
      {
          {"access_token", json::Required, [&](const Value& x) { out.access_token = json::read_string(x); }},
          {"refresh_token", refresh_token == RefreshTokenRule::Required ? json::Required : json::Defaulted,
           [&](const Value& x) { out.refresh_token = json::read_string(x); }},
          {"expires_in", json::Defaulted, [&](const Value& x) { out.expires_in = json::read_i64(x); }},
      },
      {.positional = true});
  return out;
}

// Every field is optional, so a body with just an error and its description parses as well as one
// with a token. The caller has to look at which of them arrived.
AccessTokenResponse parse_access_token_response(std::string_view body) {
  Value v = json::parse(body);
  AccessTokenResponse out;
  json::read_struct(v, "AccessTokenResponse",
                    {
                        {"access_token", json::Optional, optional_string(out.access_token)},
                        {"refresh_token", json::Optional, optional_string(out.refresh_token)},
                        {"expires_in", json::Optional, optional_i64(out.expires_in)},
                        {"refresh_token_expires_in", json::Optional, optional_i64(out.refresh_token_expires_in)},
                        {"scope", json::Optional, optional_string(out.scope)},
                        {"token_type", json::Optional, optional_string(out.token_type)},
                        {"error", json::Optional, optional_string(out.error)},
                        {"error_description", json::Optional, optional_string(out.error_description)},
                    },
                    {.positional = true});
  return out;
}

UserInfoResponse parse_user_info_response(std::string_view body) {
  Value v = json::parse(body);
  UserInfoResponse out;
  json::read_struct(v, "UserInfoResponse", {{"login", json::Optional, optional_string(out.login)}},
                    {.positional = true});
  return out;
}

// Takes a tree that is already parsed and reads the list under "data"; a reply without that field
// gives an empty list.
std::vector<std::string> read_models_response(const nlohmann::json& value) {
  Value v = Value::from_tree(value);
  std::vector<std::string> ids;
  json::read_struct(v, "ModelsResponse",
                    {{"data", json::Defaulted, [&](const Value& x) { ids = json::read_seq(x, read_model_entry); }}},
                    {.positional = true});
  return ids;
}

// For a bare array of entries, without the "data" wrapper that read_models_response expects.
std::vector<std::string> read_model_entries(const nlohmann::json& value) {
  return json::read_seq(Value::from_tree(value), read_model_entry);
}

// Any status from 200 to 299 passes, so 204 returns and 302 throws. The sensitive values go to the
// error builder along with the response, so the caller should list each secret that it sent in the
// request.
void require_github_success(core::http::HttpResponse& response, std::string_view step,
                            std::span<const std::string> sensitive_values) {
  if (response.status() >= 200 && response.status() <= 299) return;
  throw OAuthError(provider::unexpected_response_with_sensitive_values(
      response, "github-copilot", step, provider::ErrorEnvelope::OAuth, sensitive_values));
}

// Reads the payload, the second dot-separated part of a JWT, and does not look at the signature. A
// token of another shape is no error and gives an empty result.
std::optional<std::string> extract_account_id(std::string_view access_token) {
  auto dot = access_token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = access_token.substr(dot + 1);
  // For "h.p.s" the text after the first dot is "p.s", cut here to "p". Without a second dot, find
  // returns npos and the whole rest is kept.
  payload = payload.substr(0, payload.find('.'));
  auto decoded = core::text::decode_base64url(payload);
  if (!decoded) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the next check turns into an
  // empty result.
  nlohmann::json claims = nlohmann::json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  if (auto it = claims.find("chatgpt_account_id"); it != claims.end() && it->is_string()) {
    return it->get<std::string>();
  }
  // This is the name of a claim that happens to look like a URL; nothing is fetched from it.
  auto auth = claims.find("https://api.openai.com/auth");
  if (auth == claims.end() || !auth->is_object()) return std::nullopt;
  // Inside the nested object the shorter name is tried first. A value that is not a string is
  // passed over, so the other name still gets its turn.
  for (const char* key : {"account_id", "chatgpt_account_id"}) {
    if (auto it = auth->find(key); it != auth->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace tamsu::runtime::oauth
