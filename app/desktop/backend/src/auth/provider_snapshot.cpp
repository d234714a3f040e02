/*
 * Builds the credential payload that a cloud session receives from the local login. The request's
 * provider and choice are trimmed and resolved to one credential, a model is picked that fits it,
 * and the credential's kind decides which payload type is returned. The store is checked before
 * any credential is looked up, and a credential that cannot be resolved or sent ends in an
 * AuthError.
 */
#include "tamsu/desktop/auth/provider_snapshot.hpp"

#include <fmt/format.h>

#include "tamsu/core/agent_session/model_arg.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/auth/error.hpp"
#include "tamsu/desktop/auth/state.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/credentials/sources.hpp"

namespace tamsu::desktop::auth::provider_snapshot {

namespace login = runtime::login;

namespace {

// Turns blank text into no value, so that the defaults apply to an empty field just as to a
// missing one.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = core::text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The returned views point at string literals, so they stay valid after the provider string is
// gone.
std::optional<std::string_view> expected_family(std::string_view provider) {
  if (provider == "anthropic" || provider == "anthropic-oauth") return "anthropic";
  if (provider == "google") return "google";
  if (provider == "openai" || provider == "openai-codex") return "openai";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> cloud_provider_auth_snapshot_model_for(std::string_view model) {
  // Only the part after the last slash is judged, in lower case: "router/vendor/Claude-X" becomes
  // "claude-x" and gives "anthropic".
  auto slash = model.rfind('/');
  std::string name = core::text::ascii_lower(slash == std::string_view::npos ? model : model.substr(slash + 1));
  if (name.starts_with("claude")) return "anthropic";
  if (name.starts_with("gemini")) return "google";
  if (name.starts_with("gpt-") || name.starts_with("codex")) return "openai";
  return std::nullopt;
}

CloudAuthSnapshot desktop_cloud_provider_auth_snapshot_payload(const SnapshotRequest& request) {
  ensure_auth_store_readable();
  const std::string provider = trimmed(request.provider).value_or("openai");
  std::optional<login::ResolvedProviderAuth> auth;
  // An explicit choice is binding: if it cannot be resolved the call fails and does not fall back
  // to the provider's default credential.
  if (auto choice = trimmed(request.auth_choice)) {
    auth = login::resolve_provider_runtime_auth_choice(provider, *choice);
    if (!auth) throw AuthError(fmt::format("Could not resolve local auth choice {} for {}", *choice, provider));
  } else {
    auth = login::resolve_provider_auth(provider);
    if (!auth) throw AuthError(fmt::format("Could not resolve local auth for {}", provider));
  }
  const bool oauth = auth->method == login::ProviderAuthMethod::OAuth;
  // The returns at the end rely on this test: once anthropic-oauth is handled there, the only
  // OAuth provider left is openai-codex.
  if (oauth && auth->provider != "anthropic-oauth" && auth->provider != "openai-codex") {
    throw AuthError(
        fmt::format("Cloud fallback provider-auth sync does not support OAuth credentials from {}", auth->provider));
  }

  auto expected = expected_family(auth->provider);
  std::string model;
  auto wanted = trimmed(request.model);
  auto family = wanted ? cloud_provider_auth_snapshot_model_for(*wanted) : std::nullopt;
  // The wanted model is dropped only when both families are known and differ. With an openai
  // credential "claude-x" gives way to the default model, while a name of unknown family is kept.
  if (wanted && (!expected || !family || *family == *expected)) {
    model = *wanted;
  } else {
    // The default model is looked up under "anthropic", since anthropic-oauth names a kind of
    // login.
    const std::string model_provider = auth->provider == "anthropic-oauth" ? std::string("anthropic") : auth->provider;
    model = core::agent_session::parse_model_arg(model_provider, std::nullopt).model;
  }

  if (!oauth) return {"local-active-api-key", ApiKeyPayload{auth->credential, model}, auth->provider};
  if (auth->provider == "anthropic-oauth") {
    return {"local-active-oauth", AnthropicOAuthPayload{auth->credential, "anthropic-oauth", model}, "anthropic"};
  }
  return {"local-active-oauth", CodexOAuthPayload{auth->credential, auth->account_id, "openai-codex-oauth", model},
          "openai-codex"};
}

}  // namespace tamsu::desktop::auth::provider_snapshot
