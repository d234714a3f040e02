#pragma once
// The per-provider entries of the desktop sign-in view: the fixed list of
// providers and what each entry shows (status, hint, options, whether it is
// set up, its server and preferred model). Entries are read-only summaries
// built from the credential file, the environment and the settings.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/auth/options.hpp"

namespace tamsu::desktop::auth {

struct DesktopAuthProviderRow {
  std::string_view id;
  std::string_view env_var;  // empty: the provider has no key variable
  std::string_view help_url;
};

// The rows in the order the view lists them.
inline constexpr std::array<DesktopAuthProviderRow, 10> DESKTOP_AUTH_PROVIDERS{{
    {"anthropic", "ANTHROPIC_API_KEY", "https://console.anthropic.com/settings/keys"},
    {"openai-codex", "", "https://chatgpt.com"},
    {"github-copilot", "", "https://github.com/features/copilot"},
    {"openai", "OPENAI_API_KEY", "https://platform.openai.com/api-keys"},
    {"lm-studio", "LM_STUDIO_API_KEY", "https://lmstudio.ai/docs/app/api/endpoints/openai"},
    {"ollama", "OLLAMA_API_KEY", "https://docs.ollama.com/openai"},
    {"google", "GOOGLE_API_KEY", "https://aistudio.google.com/app/apikey"},
    {"groq", "GROQ_API_KEY", "https://console.groq.com/keys"},
    {"xai", "XAI_API_KEY", "https://console.x.ai"},
    {"openrouter", "OPENROUTER_API_KEY", "https://openrouter.ai/settings/keys"},
}};

struct DesktopAuthProvider {
  std::string id;
  std::string label;
  std::string status_summary;
  std::string login_hint;
  std::string env_var;
  std::string help_url;
  bool supports_oauth = false;
  bool supports_api_key = false;
  bool configured = false;
  std::optional<std::string> authority;
  std::optional<std::string> base_url;
  std::optional<std::string> preferred_model;
  std::vector<DesktopAuthOption> options;
  bool operator==(const DesktopAuthProvider&) const = default;
};

// The thirteen members in order ("id" … "options"), an absent value as null.
nlohmann::ordered_json to_json(const DesktopAuthProvider& provider);

struct BuiltAuthProvider {
  DesktopAuthProvider provider;
  bool configured = false;  // the entry's own "configured", for the view's "hasAnyAuth"
};

// Never fails; reads the credential file and the environment, changes nothing.
BuiltAuthProvider build_auth_provider(const core::settings::Settings& settings, const DesktopAuthProviderRow& row);

}  // namespace tamsu::desktop::auth
