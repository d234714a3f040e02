#pragma once
// The models each signed-in provider actually serves, fetched live, and the
// rules that turn a provider's answer into usable model ids and records.
//
// A list that cannot be fetched (no connection, time limit, a status outside
// 2xx, a body that is not JSON) is simply absent: it is never retried, logged
// or reported, and the caller keeps the catalogue entries.
//
// The settings handed to the fetches decide where the requests go and which
// credential sources they read (`providers` base URLs and `api_key_env`):
// callers hand in the session's view (runtime/settings_view.hpp), whose
// providers come from the global settings only in an untrusted project, so a
// project file cannot send the user's key to a host it names.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/http/client.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_method.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::runtime::live_models {

// Trimmed: 1 to 128 bytes, no white space, at most one "/" and not at either end.
bool is_safe_model_id(std::string_view text);

// Trimmed, with every leading "models/" removed.
std::string normalize_model_id(std::string_view text);

// Whether the last path segment, lower-cased, names an embedding model.
bool looks_like_embedding_model_id(std::string_view id);

// A safe id of a known chat-model family that is not an embedding model.
bool looks_like_model_id(std::string_view text);

// The first of an object's "id", "slug", "model", "name" that is a string and,
// normalised, a safe id; none for other values.
std::optional<std::string> model_id_from_json_object(const nlohmann::json& value);

// Normalised, filtered (a custom or local server keeps every safe non-embedding
// id, a known provider only chat-model families), first occurrence kept,
// sorted by bytes.
std::vector<std::string> sanitize_model_ids_for_provider(const core::settings::Settings& settings,
                                                         std::string_view provider, std::vector<std::string> ids);

// The known models (first of each key kept) plus a synthesised record for
// each cleaned fetched id not among them, ordered by catalogue rank, then id.
// Anthropic ids are compared without regard to ASCII case.
std::vector<provider::Model> merge_live_model_ids_with_settings(const provider::ModelRegistry& registry,
                                                                const core::settings::Settings& settings,
                                                                std::string_view provider,
                                                                const std::vector<provider::Model>& known,
                                                                std::vector<std::string> fetched);

// The client of a list request and the limit on its whole exchange, body
// included.
struct ModelListClient {
  core::http::HttpClient http;
  std::optional<std::chrono::milliseconds> total_timeout;
};

inline constexpr std::chrono::milliseconds kLoopbackListTimeout{2000};
inline constexpr std::chrono::milliseconds kRemoteListTimeout{4000};

// 4 s for the Google and Anthropic lists.
ModelListClient live_model_client();
// `loopback_limit` (2 s) when the base URL is a loopback URL, 4 s otherwise.
ModelListClient openai_compatible_model_client(std::string_view base_url,
                                               std::chrono::milliseconds loopback_limit = kLoopbackListTimeout);

// Where the lists are read from: a provider's API origin and a local
// server's base URL in place of the provider table's (tests point them at
// servers of their own), and the limit of a list from a loopback server.
struct LiveModelOrigins {
  std::map<std::string, std::string, std::less<>> api{};
  std::map<std::string, std::string, std::less<>> local{};
  std::chrono::milliseconds loopback_limit{kLoopbackListTimeout};
  // The origin given here, else the table's (empty for none).
  std::string api_origin(std::string_view provider) const;
  // The base URL given here, else the server's default address (or the one
  // this process was moved to).
  std::string local_base_url(std::string_view provider) const;
};

// The raw ids of one endpoint, uncleaned, or why it gave no list ("HTTP 500
// Internal Server Error", the transport's description, "response is not
// JSON"; never a credential). No local server listening is the usual answer
// of a machine without one, so it is a value, not an exception.
using ListedIds = std::variant<std::vector<std::string>, std::string>;

// Each runs its request on the blocking pool.
// GET {base without trailing "/"}/models; a blank credential sends no
// Authorization, any other is sent as given.
asio::awaitable<ListedIds> fetch_openai_compatible_model_ids(
    std::string base_url, std::string credential, std::chrono::milliseconds loopback_limit = kLoopbackListTimeout);
// GET /v1/models with the API-key or the OAuth header set.
asio::awaitable<ListedIds> fetch_anthropic_model_ids(std::string credential, login::ProviderAuthMethod method,
                                                     std::string origin = std::string(provider::kAnthropicBaseUrl));
// GET /v1beta/models with the key in "x-goog-api-key" (never in the URL,
// where it would reach logs and proxies); only models that can
// "generateContent".
asio::awaitable<ListedIds> fetch_google_model_ids(std::string credential,
                                                  std::string origin = std::string(provider::kGoogleBaseUrl));

// One provider's answer: the provider as it was given, and a non-empty cleaned
// list, or none; when a list was asked for and none came, why, as a short
// sentence for the user (`list_failure_sentence`).
struct ProviderLiveModels {
  std::string provider;
  std::optional<std::vector<std::string>> model_ids;
  std::optional<std::string> failure{};
  bool operator==(const ProviderLiveModels&) const = default;
};

// What the user is told of an endpoint's reason for giving no list (a `ListedIds` failure): a refused key, an
// error answer, no connection, an answer that is no list. Made of fixed words and the status number alone, so
// nothing of the request, the answer or a credential reaches it.
// `local`: the provider is a server on this machine (LM Studio, Ollama), which no network reaches.
std::string list_failure_sentence(std::string_view reason, bool local = false);
// The sentence for a list that came but holds no model the desktop can offer.
inline constexpr std::string_view kNoListedModels = "The provider lists no chat models for this access.";

// Never throws. "openai" signed in with OAuth and without an override asks
// nothing; "github-copilot" reads the ids cached with its sign-in.
asio::awaitable<ProviderLiveModels> fetch_live_model_ids_for_provider_with_settings(core::settings::Settings settings,
                                                                                    std::string provider,
                                                                                    LiveModelOrigins origins = {});

// Every provider with a credential, fetched side by side on the blocking pool,
// answers in the order of `authenticated_providers_for_settings`.
asio::awaitable<std::vector<ProviderLiveModels>> fetch_authenticated_provider_model_ids(
    core::settings::Settings settings, LiveModelOrigins origins = {});

// One provider's models to choose from.
struct ProviderModels {
  std::string provider;
  std::vector<provider::Model> models;
};

// What `--list-models` and the terminal client's "/model" offer for every
// provider with a credential, in the order of
// `authenticated_providers_for_settings`: the registry's models of the
// provider that its credential allows
// (login::model_candidates_for_provider_auth_mode), merged with the ids of its
// answer in `live` when that holds a list. Reads the credential file: blocks.
std::vector<ProviderModels> authenticated_model_choices(const provider::ModelRegistry& registry,
                                                        const core::settings::Settings& settings,
                                                        const std::vector<ProviderLiveModels>& live);

}  // namespace tamsu::runtime::live_models
