#pragma once
// The credential options of the desktop sign-in view, and the settings reads
// that tell whether a provider is set up by hand (an override or a custom
// model) and where its server is.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/runtime/credentials/sources.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::desktop::auth {

// One selectable credential of a provider.
struct DesktopAuthOption {
  std::string value;                      // "profile:<id>", "env:oauth" or "env:api-key"
  std::optional<std::string> profile_id;  // none for an environment option
  std::string method;                     // "OAuth" or "API key"
  std::string source;                     // "tamsu auth.json" or "environment"
  std::string label;
  std::string detail;
  bool active = false;
  std::optional<std::string> account_label;
  std::optional<std::string> authority;
  std::optional<std::int64_t> configured_at_ms;
  std::optional<std::int64_t> updated_at_ms;
  bool operator==(const DesktopAuthOption&) const = default;
};

// The eleven members in order ("value" … "updatedAtMs"), an absent value as null.
nlohmann::ordered_json to_json(const DesktopAuthOption& option);

DesktopAuthOption auth_option_from_summary(std::string_view provider,
                                           const runtime::login::ProviderAuthOptionSummary& summary);
std::string auth_option_label(std::string_view provider, const runtime::login::ProviderAuthOptionSummary& summary);
std::string auth_option_detail(std::string_view provider, const runtime::login::ProviderAuthOptionSummary& summary);

// An override of the provider with a non-blank base URL, key variable or API
// kind, or with headers; or a custom model of it with a non-blank base URL.
bool has_explicit_settings(const core::settings::Settings& settings, std::string_view provider);
// The first non-blank base URL of an override, else of a custom model (both
// trimmed), else a local server's default; none otherwise.
std::optional<std::string> desktop_provider_base_url(const core::settings::Settings& settings,
                                                     std::string_view provider);

}  // namespace tamsu::desktop::auth
