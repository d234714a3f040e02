#pragma once
// What the terminal client shows around a sign-in: the provider, method and
// credential menus, the wording of providers and credentials in them, and
// the four sign-in dialogs. Credential listings are read afresh on each call.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/credentials/auth_method.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/tui/events/messages.hpp"

namespace tamsu::cli::client::menus {

using CommandSink = std::function<void(::tamsu::tui::events::TuiCommand)>;

// The public GitHub service: its host and the page where a device code is entered.
inline constexpr std::string_view kGithubLabelHost = "GitHub.com";
inline constexpr std::string_view kGithubDevicePage = "https://github.com/login/device";
inline constexpr std::string_view kExampleEnterpriseHost = "github.example.com";

// The short menu name of a provider ("Google Gemini"); unknown ids unchanged.
std::string provider_title(std::string_view provider);

// "Saved API key • work", "OAuth (env)", ...
std::string auth_option_label(const runtime::login::ProviderAuthOptionSummary& option);
// "profile:<id>", else "env:api-key" / "env:oauth".
std::string auth_option_value(const runtime::login::ProviderAuthOptionSummary& option);
// "currently active • profile abc123 • host • saved 2025-01-02 03:04 UTC"; none when nothing applies.
std::optional<std::string> auth_option_description(const runtime::login::ProviderAuthOptionSummary& option);

// The fallback, or "{fallback} • {n} option(s)" with the active option named.
std::string auth_method_detail(std::string_view provider, runtime::login::ProviderAuthMethod method,
                               std::string_view fallback);
// The provider's status summary; Copilot adds its stored host.
std::string tui_auth_status_detail(std::string_view provider);

::tamsu::tui::events::TuiAuthDialog build_oauth_dialog(std::string_view display_name, std::string_view status,
                                                       std::size_t step, const std::optional<std::string>& url,
                                                       const std::optional<std::string>& browser_note);
::tamsu::tui::events::TuiAuthDialog build_api_key_dialog(std::string_view display_name, std::string_view key_page);
::tamsu::tui::events::TuiAuthDialog build_device_oauth_dialog(std::string_view display_name, std::string_view status,
                                                              std::string_view verification_url,
                                                              std::string_view device_code);
::tamsu::tui::events::TuiAuthDialog build_copilot_enterprise_dialog();

// "/login": menu "login-provider".
::tamsu::tui::events::cmd::OpenSelectMenu login_provider_menu();
// "/logout": menu "logout-provider"; none when no provider has stored credentials.
std::optional<::tamsu::tui::events::cmd::OpenSelectMenu> logout_provider_menu();
// Menu "login-method"; an unknown provider gets no items.
::tamsu::tui::events::cmd::OpenSelectMenu login_method_menu(std::string_view provider);

// The provider and method whose credential menu is open.
struct PendingLoginProvider {
  std::string provider;
  runtime::login::ProviderAuthMethod method = runtime::login::ProviderAuthMethod::ApiKey;
  bool operator==(const PendingLoginProvider&) const = default;
};

// Opens "login-auth-option" when the provider has credentials of the method
// (recording them in `pending`), and says whether it did; otherwise nothing
// is sent and `pending` stays as it was.
bool maybe_open_login_auth_option_menu(std::string_view provider, runtime::login::ProviderAuthMethod method,
                                       std::optional<PendingLoginProvider>& pending, const CommandSink& send);

}  // namespace tamsu::cli::client::menus
