#pragma once
// The providers the agent can sign in to, and the small facts about them that
// credentials, model choice and both front ends share. Ids are compared byte
// for byte; "openai-codex" (the ChatGPT subscription) shares credentials and
// models with "openai" wherever they are looked up.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsu::runtime::login {

struct ProviderMeta {
  std::string_view id;
  std::string_view display_name;
  std::string_view api_key_env;  // empty: none
  std::string_view key_page;     // where a key (or the subscription) is obtained
  std::optional<std::string_view> api_key_variant;
  std::optional<std::string_view> local_base_url;
};

inline constexpr std::string_view kLmStudioBaseUrl = "http://localhost:1234/v1";
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434/v1";

// The ten known providers in listing order: anthropic, openai-codex,
// github-copilot, openai, lm-studio, ollama, google, groq, xai, openrouter.
std::span<const ProviderMeta> provider_table();

struct ProviderKeyInfo {
  std::string_view api_key_env;
  std::string_view key_page;
};
// Not normalised; ("API_KEY", "") for an unknown id.
ProviderKeyInfo provider_meta(std::string_view provider);
// The table's display name, else the id itself.
std::string provider_display_name(std::string_view provider);
// One sentence of sign-in advice; the Copilot hint names the stored GitHub target.
std::string provider_login_hint(std::string_view provider);

// "openai-codex" becomes "openai"; every other text is returned unchanged.
std::string normalize_provider_for_model_selection(std::string_view provider);
bool provider_names_match(std::string_view a, std::string_view b);
// The provider under which this provider's API key is stored; none for
// "github-copilot" and unknown ids.
std::optional<std::string> provider_api_key_variant(std::string_view provider);
bool is_local_openai_provider(std::string_view provider);
// LM Studio's and Ollama's local server where the settings name none: their
// default address, or the one this process was moved to at start-up.
std::optional<std::string> local_openai_provider_base_url(std::string_view provider);
// Moves a local server's default address for this process (the end-to-end
// program's test runs its own server on a port it was given); call it before
// any other thread starts. Ignored for a provider that is not local.
void set_local_openai_provider_base_url(std::string_view provider, std::string base_url);
// http(s) URL whose host is localhost, 127.x.y.z or ::1.
bool is_loopback_base_url(std::string_view url);
// With a base URL, whether it is a loopback URL; without, whether the provider is a local server.
bool provider_allows_no_auth(std::string_view provider, std::optional<std::string_view> base_url);

}  // namespace tamsu::runtime::login
