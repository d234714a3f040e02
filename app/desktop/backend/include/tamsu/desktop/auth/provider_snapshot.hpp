#pragma once
// The credential a local run of a provider would use, with a model that fits
// it, handed to the interface for the cloud fallback. The payload holds a
// secret: it goes only to the main window's page and into no log or error.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::desktop::auth::provider_snapshot {

// "anthropic", "google" or "openai" by the id's last "/"-part, or none.
std::optional<std::string> cloud_provider_auth_snapshot_model_for(std::string_view model);

struct SnapshotRequest {
  std::optional<std::string> provider;     // blank: "openai"
  std::optional<std::string> auth_choice;  // blank: the active credential
  std::optional<std::string> model;        // blank: the credential's default
};

// The payload's three forms; each writes its keys ascending.
struct ApiKeyPayload {
  std::string api_key;
  std::string model;
};
struct AnthropicOAuthPayload {
  std::string access_token;
  std::string api_mode;  // "anthropic-oauth"
  std::string model;
};
struct CodexOAuthPayload {
  std::string access_token;
  std::optional<std::string> account_id;  // written as null when unknown
  std::string api_mode;                   // "openai-codex-oauth"
  std::string model;
};

struct CloudAuthSnapshot {
  std::string auth_choice;
  std::variant<ApiKeyPayload, AnthropicOAuthPayload, CodexOAuthPayload> payload;
  std::string provider;
};
// {"authChoice", "payload", "provider"}, keys ascending at both levels.
nlohmann::ordered_json to_json(const CloudAuthSnapshot& snapshot);

// AuthError for an unreadable credential file, nothing to resolve, or an
// OAuth credential the cloud cannot use. Blocks (token refresh).
CloudAuthSnapshot desktop_cloud_provider_auth_snapshot_payload(const SnapshotRequest& request);

// The refusal for a request from any window but the main one.
inline constexpr std::string_view kMainWindowOnly = "Provider credential export is only available for the main window.";

}  // namespace tamsu::desktop::auth::provider_snapshot
