/*
 * Builds the sign-in and sign-out menus and the sign-in dialogs as plain event values, filled from
 * the runtime's provider table and its summaries of existing credentials. The builders return
 * their menu or dialog for the caller to send; the auth option menu is the exception, because it
 * also has to record which provider and method it was opened for. Each menu carries a fixed id
 * that handle_menu_selection compares exactly, and each row's value is the string handed back when
 * that row is picked. Ids and values therefore have to change together with the code that reads
 * them.
 */
#include "tamsu/cli/client/menus/auth_menus.hpp"

#include <algorithm>
#include <utility>

#include "tamsu/cli/credential_summaries.hpp"
#include "tamsu/cli/login_commands.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/providers.hpp"

namespace tamsu::cli::client::menus {

namespace ev = ::tamsu::tui::events;
using runtime::login::AuthSource;
using runtime::login::ProviderAuthMethod;
using runtime::login::ProviderAuthOptionSummary;

namespace {

// The separator goes in front of every part but the first, so an empty list gives an empty string
// and a single part comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

ev::TuiAuthStep step(std::string label, ev::TuiAuthStepStatus status) { return {std::move(label), status}; }

// Narrows the provider's credential summaries to one method and keeps their order, which becomes
// the row order in the auth option menu. An empty result is what tells callers that there is
// nothing to reuse.
std::vector<ProviderAuthOptionSummary> options_of_method(std::string_view provider, ProviderAuthMethod method) {
  std::vector<ProviderAuthOptionSummary> kept;
  for (auto& option : runtime::login::provider_auth_option_summaries(provider)) {
    if (option.method == method) kept.push_back(std::move(option));
  }
  return kept;
}

}  // namespace

// Falls back to the provider id itself when the table has no such provider or its menu title is
// empty, so a menu row still has a visible name.
std::string provider_title(std::string_view provider) {
  const auto* meta = runtime::login::find_provider(provider);
  return std::string(meta && !meta->menu_title.empty() ? meta->menu_title : provider);
}

// Labels depend on both method and source: an API key from the environment reads "API key (env)",
// a stored one "Saved API key". The account label, when present, tells apart several accounts that
// would otherwise share the same text.
std::string auth_option_label(const ProviderAuthOptionSummary& option) {
  const bool env = option.source == AuthSource::Environment;
  std::string label = option.method == ProviderAuthMethod::ApiKey ? (env ? "API key (env)" : "Saved API key")
                                                                  : (env ? "OAuth (env)" : "OAuth");
  if (option.account_label) label += " • " + *option.account_label;
  return label;
}

// Encodes the row's choice as a string. A profile id takes precedence over the source, so an
// option with id "abc" becomes "profile:abc"; without an id only the method is left to distinguish
// the two "env:" values.
std::string auth_option_value(const ProviderAuthOptionSummary& option) {
  if (option.profile_id) return "profile:" + *option.profile_id;
  return option.method == ProviderAuthMethod::ApiKey ? "env:api-key" : "env:oauth";
}

// Collects the optional facts first and joins them at the end, so absent ones leave no stray
// separator. With no facts it returns nullopt instead of an empty description.
std::optional<std::string> auth_option_description(const ProviderAuthOptionSummary& option) {
  std::vector<std::string> parts;
  if (option.active) parts.emplace_back("currently active");
  if (option.method == ProviderAuthMethod::ApiKey && option.source != AuthSource::Environment && option.profile_id) {
    const std::string& id = *option.profile_id;
    // Only the last six characters are shown, enough to tell similar keys apart in a narrow row:
    // "profile-12ab34" shows as "12ab34". The size check keeps the subtraction from wrapping
    // around on shorter ids, which are shown whole.
    parts.push_back("profile " + (id.size() > 6 ? id.substr(id.size() - 6) : id));
  }
  if (option.authority) parts.push_back(*option.authority);
  // The creation time wins and the update time is only a substitute. If utc_minute gives no text
  // for the value, the "saved" part is dropped.
  if (auto ms = option.created_at_ms ? option.created_at_ms : option.updated_at_ms) {
    if (auto when = utc_minute(*ms)) parts.push_back("saved " + *when);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, " • ");
}

// Extends the method's static text with what already exists for it. With fallback "Use a key" and
// two options, the second being an active saved key, the result is "Use a key • 2 options •
// active: Saved API key". With no options the fallback stands alone.
std::string auth_method_detail(std::string_view provider, ProviderAuthMethod method, std::string_view fallback) {
  const auto options = options_of_method(provider, method);
  if (options.empty()) return std::string(fallback);
  std::string out =
      std::string(fallback) + " • " + std::to_string(options.size()) + " option" + (options.size() == 1 ? "" : "s");
  for (const auto& option : options) {
    // Only the first active option is named; the break below keeps the row short even if several
    // are marked active.
    if (!option.active) continue;
    out += " • active: " + auth_option_label(option);
    if (option.authority) out += " • " + *option.authority;
    break;
  }
  return out;
}

std::string tui_auth_status_detail(std::string_view provider) {
  std::string summary = runtime::login::provider_auth_status_summary(provider);
  // The host is looked up for Copilot alone, since its sign-in can target GitHub Enterprise Server
  // as well as the public site.
  if (provider == "github-copilot") {
    if (auto host = runtime::login::github_copilot_domain()) summary += " • host: " + *host;
  }
  return summary;
}

// Renders the whole dialog from its arguments, so each progress update sends a complete
// replacement and not a patch. Steps before step_number are Done, that step is Active and later
// ones are Pending: 2 gives Done, Done, Active, Pending.
ev::TuiAuthDialog build_oauth_dialog(std::string_view display_name, std::string_view status, std::size_t step_number,
                                     const std::optional<std::string>& url,
                                     const std::optional<std::string>& browser_note) {
  static constexpr std::string_view kLabels[] = {"Open sign-in page", "Complete sign-in in your browser",
                                                 "Return via localhost callback or paste it here", "Save credentials"};
  // Clamps to the last index, so a larger number still leaves "Save credentials" Active and the
  // dialog never shows four finished steps.
  const std::size_t active = step_number < 3 ? step_number : 3;
  ev::TuiAuthDialog dialog;
  dialog.title = "Sign in to " + std::string(display_name);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto state = i < active ? ev::TuiAuthStepStatus::Done
                                  : (i == active ? ev::TuiAuthStepStatus::Active : ev::TuiAuthStepStatus::Pending);
    dialog.steps.push_back(step(std::string(kLabels[i]), state));
  }
  if (browser_note) dialog.lines.push_back(*browser_note);
  // The hint follows the url: until an address exists there is no callback to paste, so the text
  // only says that one will appear.
  dialog.lines.emplace_back(url ? "If the browser opens on another machine, paste the full localhost callback URL "
                                  "below and press Enter."
                                : "The authorization URL will appear below.");
  dialog.message = std::string(status);
  dialog.url = url;
  dialog.input_label = "Localhost callback URL";
  dialog.input_placeholder = "Paste full localhost callback URL here";
  return dialog;
}

ev::TuiAuthDialog build_api_key_dialog(std::string_view display_name, std::string_view key_page) {
  ev::TuiAuthDialog dialog;
  dialog.title = "Sign in to " + std::string(display_name);
  // The first step starts as Done because opening the key page is optional; the user can paste
  // straight away.
  dialog.steps = {step("Open API key page if needed", ev::TuiAuthStepStatus::Done),
                  step("Paste API key", ev::TuiAuthStepStatus::Active),
                  step("Save credentials", ev::TuiAuthStepStatus::Pending)};
  dialog.lines = {"Your input stays local and will be stored in auth.json."};
  dialog.message = "Paste your API key to continue";
  dialog.url = std::string(key_page);
  dialog.input_label = "API key";
  dialog.input_placeholder = "Paste API key here";
  // Marks the input as secret, which the other dialogs here leave at its default.
  dialog.secret_input = true;
  return dialog;
}

// No input label or placeholder is set because the code is typed in the browser, not here. The
// first two steps are Done from the start, as the page address and the code are both arguments.
ev::TuiAuthDialog build_device_oauth_dialog(std::string_view display_name, std::string_view status,
                                            std::string_view verification_url, std::string_view device_code) {
  ev::TuiAuthDialog dialog;
  dialog.title = "Sign in to " + std::string(display_name);
  dialog.steps = {step("Open verification page", ev::TuiAuthStepStatus::Done),
                  step("Get the device code from this Tamsu screen", ev::TuiAuthStepStatus::Done),
                  step("Enter the device code in your browser", ev::TuiAuthStepStatus::Active),
                  step("Wait for Tamsu to finish sign-in automatically", ev::TuiAuthStepStatus::Pending)};
  dialog.lines = {
      "Tamsu generated the device code for you. Copy the code shown below from this screen and enter it "
      "on the GitHub verification page.",
      "Device code (from Tamsu): " + std::string(device_code), "This flow does not use a localhost callback URL."};
  dialog.message = std::string(status);
  dialog.url = std::string(verification_url);
  return dialog;
}

ev::TuiAuthDialog build_copilot_enterprise_dialog() {
  ev::TuiAuthDialog dialog;
  dialog.title = "GitHub Copilot Enterprise";
  dialog.steps = {step("Choose GitHub Enterprise Server host", ev::TuiAuthStepStatus::Active),
                  step("Store host configuration", ev::TuiAuthStepStatus::Pending),
                  step("Start Copilot OAuth/device flow", ev::TuiAuthStepStatus::Pending)};
  dialog.lines = {
      "Examples: " + std::string(kExampleEnterpriseHost) + " or https://" + std::string(kExampleEnterpriseHost),
      "Press Esc to cancel. Press Enter to save the host target, then Tamsu will open the Copilot auth "
      "skeleton."};
  dialog.message = "Enter your GitHub Enterprise Server domain";
  dialog.input_label = "GitHub Enterprise Server domain";
  dialog.input_placeholder = std::string(kExampleEnterpriseHost);
  return dialog;
}

// Gathers pointers to table entries, not copies, so the entries must stay in place until the menu
// is built.
ev::cmd::OpenSelectMenu login_provider_menu() {
  std::vector<const runtime::login::ProviderMeta*> listed;
  for (const auto& meta : runtime::login::provider_table()) {
    // A position of zero or below keeps a provider out of this menu.
    if (meta.menu_position > 0) listed.push_back(&meta);
  }
  // The stable sort leaves providers with equal positions in table order, so rows don't move
  // between openings.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto* a, const auto* b) { return a->menu_position < b->menu_position; });
  ev::cmd::OpenSelectMenu menu{"login-provider", "Sign in provider", {}, std::nullopt};
  for (const auto* meta : listed) {
    bool oauth = false;
    bool api_key = false;
    for (const auto& method : meta->menu_methods) {
      (method.method == ProviderAuthMethod::OAuth ? oauth : api_key) = true;
    }
    const std::string_view hint = oauth && api_key ? "OAuth + API key" : oauth ? "OAuth" : "API key";
    menu.items.push_back({provider_title(meta->id), std::string(meta->id),
                          std::string(hint) + " • " + tui_auth_status_detail(meta->id)});
  }
  return menu;
}

// Returns nullopt when no provider is configured, so the caller can report that instead of opening
// an empty menu.
std::optional<ev::cmd::OpenSelectMenu> logout_provider_menu() {
  const auto providers = configured_providers();
  if (providers.empty()) return std::nullopt;
  ev::cmd::OpenSelectMenu menu{"logout-provider", "Logout provider", {}, std::nullopt};
  for (const auto& id : providers) {
    menu.items.push_back({runtime::login::provider_display_name(id), id, tui_auth_status_detail(id)});
  }
  return menu;
}

// Rows come from the provider's table entry; an unknown provider adds none. Copilot gets two
// further rows whose "copilot:" values choose between the public host and an enterprise one.
ev::cmd::OpenSelectMenu login_method_menu(std::string_view provider) {
  ev::cmd::OpenSelectMenu menu{"login-method", "Sign in method: " + provider_title(provider), {}, std::nullopt};
  if (const auto* meta = runtime::login::find_provider(provider)) {
    for (const auto& method : meta->menu_methods) {
      menu.items.push_back({std::string(method.label), std::string(method.value),
                            auth_method_detail(provider, method.method, method.detail)});
    }
  }
  if (provider == "github-copilot") {
    const std::string host(kPublicGithubHost);
    menu.items.push_back(
        {"Sign in with " + std::string(kGithubLabelHost), "copilot:github", "Start a new " + host + " Copilot login"});
    menu.items.push_back(
        {"GitHub Enterprise Server", "copilot:enterprise", std::string("Enter your GitHub Enterprise Server domain")});
  }
  return menu;
}

// Returns false, with nothing sent and pending untouched, when the provider has no existing
// credential for this method; the caller then has to start a new login itself. True means the menu
// has been sent and the flow continues with the user's pick.
bool maybe_open_login_auth_option_menu(std::string_view provider, ProviderAuthMethod method,
                                       std::optional<PendingLoginProvider>& pending, const CommandSink& send) {
  const auto options = options_of_method(provider, method);
  if (options.empty()) return false;
  // A picked row hands back only its value, such as "env:oauth", which names no provider. Storing
  // provider and method before the menu is sent lets that value be interpreted later.
  pending = PendingLoginProvider{std::string(provider), method};
  ev::cmd::OpenSelectMenu menu{
      "login-auth-option",
      "Use " + provider_title(provider) + " " + (method == ProviderAuthMethod::OAuth ? "OAuth" : "API key"),
      {},
      std::nullopt};
  for (const auto& option : options) {
    menu.items.push_back({auth_option_label(option), auth_option_value(option), auth_option_description(option)});
  }
  // Ends the list with a way to start afresh. Copilot OAuth needs one row per kind of host, an API
  // key gets a paste row, and other OAuth providers get a row for adding another account.
  if (provider == "github-copilot" && method == ProviderAuthMethod::OAuth) {
    menu.items.push_back({"Sign in with " + std::string(kGithubLabelHost), "action:copilot-github",
                          "Start a new Copilot OAuth/device login for " + std::string(kPublicGithubHost)});
    menu.items.push_back({"Sign in with GitHub Enterprise Server", "action:copilot-enterprise",
                          std::string("Choose a GitHub Enterprise Server host and start a new Copilot login")});
  } else if (method == ProviderAuthMethod::ApiKey) {
    menu.items.push_back(
        {"Paste a new API key", "action:login-new", std::string("Save or replace the API key stored in auth.json")});
  } else {
    menu.items.push_back(
        {"Sign in another account", "action:login-new", std::string("Store another saved OAuth profile")});
  }
  send(std::move(menu));
  return true;
}

}  // namespace tamsu::cli::client::menus
