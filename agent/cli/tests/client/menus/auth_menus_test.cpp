// Sign-in menus and dialogs over a real auth.json in a temporary storage
// root, with provider variables set only where a case asks for them.

#include "tamsu/cli/client/menus/auth_menus.hpp"

#include <gtest/gtest.h>

#include "command_log.hpp"
#include "support/credential_fixture.hpp"
#include "support/made_up_provider.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::cli::client::menus {
namespace {

using testing::CommandLog;
namespace ev = ::tamsu::tui::events;
using runtime::login::ProviderAuthMethod;
using Status = ev::TuiAuthStepStatus;

// Base for the cases that save keys or set provider variables. Their expected texts hold just when
// the test starts with no saved login and no provider variable, so each case adds what it needs
// itself.
class AuthMenusTest : public runtime::testing::CredentialTest {};

// Keeps only the status of each step, so one comparison checks the number of steps and their order
// without depending on their label text.
std::vector<Status> statuses(const ev::TuiAuthDialog& dialog) {
  std::vector<Status> out;
  for (const auto& s : dialog.steps) out.push_back(s.status);
  return out;
}

TEST(AuthDialogs, BrowserDialogStepsFollowTheStepNumber) {
  struct Case {
    std::size_t step;
    std::vector<Status> expected;
  };
  // Steps before the given number are Done, the one at it is Active and the later ones are
  // Pending: 2 gives Done, Done, Active, Pending. The number 7 lies past the fourth step and gives
  // the same row as 3, so a too large number leaves the last step Active instead of marking
  // everything Done.
  const Case cases[] = {
      {0, {Status::Active, Status::Pending, Status::Pending, Status::Pending}},
      {1, {Status::Done, Status::Active, Status::Pending, Status::Pending}},
      {2, {Status::Done, Status::Done, Status::Active, Status::Pending}},
      {3, {Status::Done, Status::Done, Status::Done, Status::Active}},
      {7, {Status::Done, Status::Done, Status::Done, Status::Active}},
  };
  for (const auto& c : cases) {
    // The step number is streamed because the loop carries on after a mismatch, and the message
    // must tell which row failed.
    EXPECT_EQ(statuses(build_oauth_dialog("X", "s", c.step, std::nullopt, std::nullopt)), c.expected) << c.step;
  }
  // With neither URL nor note, a placeholder sentence is the only line and url stays nullopt, so
  // the dialog can open before the authorization URL is known.
  const auto without = build_oauth_dialog("Claude Pro/Max", "Starting…", 0, std::nullopt, std::nullopt);
  EXPECT_EQ(without.title, "Sign in to Claude Pro/Max");
  EXPECT_EQ(without.lines, (std::vector<std::string>{"The authorization URL will appear below."}));
  EXPECT_EQ(without.url, std::nullopt);
  EXPECT_EQ(without.input_label, "Localhost callback URL");
  EXPECT_FALSE(without.secret_input);
  // With both given, the note comes first and the paste hint takes the place of the placeholder
  // sentence. The order matters because the whole vector is compared.
  const auto with = build_oauth_dialog("X", "s", 1, std::string("https://a/b"), std::string("note"));
  EXPECT_EQ(with.lines, (std::vector<std::string>{"note",
                                                  "If the browser opens on another machine, paste the full "
                                                  "localhost callback URL below and press Enter."}));
  EXPECT_EQ(with.url, "https://a/b");
}

TEST(AuthDialogs, DeviceDialogTakesNoInputAndTheEnterpriseDialogDoes) {
  // The user types the device code elsewhere, so label and placeholder are both absent. This call
  // passes no step number, yet the first two steps are already Done and the third is Active.
  const auto device = build_device_oauth_dialog("GitHub Copilot", "wait", "https://v", "AB-12");
  EXPECT_FALSE(device.input_label);
  EXPECT_FALSE(device.input_placeholder);
  // at(1) throws if the dialog has fewer than two lines, so a lost line fails the test rather than
  // reading past the end.
  EXPECT_EQ(device.lines.at(1), "Device code (from Tamsu): AB-12");
  EXPECT_EQ(statuses(device), (std::vector<Status>{Status::Done, Status::Done, Status::Active, Status::Pending}));
  const auto host = build_copilot_enterprise_dialog();
  EXPECT_EQ(host.input_label, "GitHub Enterprise Server domain");
  EXPECT_EQ(host.input_placeholder, "github.example.com");
  EXPECT_EQ(host.lines.at(0), "Examples: github.example.com or https://github.example.com");
  EXPECT_FALSE(host.url);
  // A pasted key counts as secret input, while the browser dialog above expects secret_input to be
  // false for its callback URL.
  const auto key = build_api_key_dialog("OpenAI", "");
  EXPECT_TRUE(key.secret_input);
  EXPECT_EQ(key.url, "");  // present even when empty
}

TEST(AuthWording, OptionLabelsValuesAndDescriptions) {
  // method and source are left at their defaults here, and the expected texts show what those
  // mean: an API key held in a saved profile.
  runtime::login::ProviderAuthOptionSummary saved;
  saved.profile_id = "prof-abcdef123456";
  saved.account_label = "work";
  saved.authority = "ghe.example.com";
  // 1735787040 s is 97440 s after the start of 2025: one day (86400 s) plus 11040 s, which is 3 h
  // 4 min. With updated_at_ms at 0, the description takes its time from this field.
  saved.created_at_ms = 1735787040000;  // 2025-01-02 03:04 UTC
  saved.updated_at_ms = 0;
  saved.active = true;
  EXPECT_EQ(auth_option_label(saved), "Saved API key • work");
  EXPECT_EQ(auth_option_value(saved), "profile:prof-abcdef123456");
  // The description shows just the last six characters of the id, so "prof-abcdef123456" becomes
  // "123456", while the value above keeps the full id because it has to identify the profile.
  EXPECT_EQ(auth_option_description(saved),
            "currently active • profile 123456 • ghe.example.com • saved 2025-01-02 03:04 UTC");

  // An environment entry has no profile id, so its value is built from the method instead. With no
  // account, authority, time or active flag to report, the description is nullopt and not an empty
  // string.
  runtime::login::ProviderAuthOptionSummary env;
  env.method = ProviderAuthMethod::OAuth;
  env.source = runtime::login::AuthSource::Environment;
  EXPECT_EQ(auth_option_label(env), "OAuth (env)");
  EXPECT_EQ(auth_option_value(env), "env:oauth");
  EXPECT_EQ(auth_option_description(env), std::nullopt);
  // A short profile id is shown whole; a time outside the calendar is left out.
  runtime::login::ProviderAuthOptionSummary odd;
  odd.profile_id = "p1";
  odd.updated_at_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(auth_option_description(odd), "profile p1");

  // The first element names std::pair so the loop can deduce the type of the braced ones after it.
  // "lm-studio" has no title of its own and comes back unchanged.
  for (auto [id, title] : {std::pair{"google", "Google Gemini"}, {"xai", "xAI"}, {"lm-studio", "lm-studio"}}) {
    EXPECT_EQ(provider_title(id), title);
  }
}

TEST_F(AuthMenusTest, MethodMenusOfKnownAndUnknownProviders) {
  // A provider without sign-in methods still gets a menu with id and title. Only the empty item
  // list tells the caller that there is nothing to choose.
  const auto unknown = login_method_menu("lm-studio");
  EXPECT_EQ(unknown.menu_id, "login-method");
  EXPECT_EQ(unknown.title, "Sign in method: lm-studio");
  EXPECT_TRUE(unknown.items.empty());

  const auto copilot = login_method_menu("github-copilot");
  // The size is asserted, not just expected, because the next lines index into items and must not
  // run on a shorter list.
  ASSERT_EQ(copilot.items.size(), 3u);
  EXPECT_EQ(copilot.items[1].label, "Sign in with GitHub.com");
  EXPECT_EQ(copilot.items[1].description, "Start a new github.com Copilot login");
  EXPECT_EQ(copilot.items[2].value, "copilot:enterprise");

  const auto anthropic = login_method_menu("anthropic");
  ASSERT_EQ(anthropic.items.size(), 2u);
  EXPECT_EQ(anthropic.items[1].description, "Use ANTHROPIC_API_KEY or paste a key");
  // The menu is built anew on each call, so the next one already sees this key. Its description
  // gains the option count and the active option, named by the last four characters:
  // "sk-saved-one" ends in "-one".
  runtime::login::save_api_key("anthropic", "sk-saved-one");
  EXPECT_EQ(login_method_menu("anthropic").items[1].description,
            "Use ANTHROPIC_API_KEY or paste a key • 1 option • active: Saved API key • ending in -one");
  // The variable counts as an option next to the saved key, which makes two. Only the start of the
  // text is compared, so this case does not fix which of the two is active.
  set_env("ANTHROPIC_API_KEY", "sk-from-env");
  const auto two = login_method_menu("anthropic").items[1].description.value();
  EXPECT_EQ(two.rfind("Use ANTHROPIC_API_KEY or paste a key • 2 options", 0), 0u) << two;
}

TEST_F(AuthMenusTest, EveryProvidersRowsInTheSignInMenus) {
  // Labels and values are compared in menu order. Descriptions are left out here because they
  // contain the authentication status.
  std::vector<std::pair<std::string, std::string>> providers;
  for (const auto& item : login_provider_menu().items) providers.emplace_back(item.label, item.value);
  EXPECT_EQ(providers, (std::vector<std::pair<std::string, std::string>>{{"Anthropic", "anthropic"},
                                                                         {"OpenAI", "openai"},
                                                                         {"GitHub Copilot", "github-copilot"},
                                                                         {"Google Gemini", "google"},
                                                                         {"Groq", "groq"},
                                                                         {"xAI", "xai"},
                                                                         {"OpenRouter", "openrouter"}}));
  struct Case {
    const char* provider;
    std::vector<ev::SelectItem> items;
  };
  // Nothing is saved or set in this case, so no description carries an option count. The OAuth row
  // of "openai" has the value "oauth:openai-codex", an id other than the provider's own; used as a
  // provider, that id has no rows, just like "ollama".
  const Case cases[] = {
      {"anthropic",
       {{"Claude Pro/Max", "oauth:anthropic", std::string("OAuth subscription login")},
        {"Anthropic API key", "api_key:anthropic", std::string("Use ANTHROPIC_API_KEY or paste a key")}}},
      {"openai",
       {{"ChatGPT Plus/Pro (Codex)", "oauth:openai-codex", std::string("OAuth subscription login")},
        {"OpenAI API key", "api_key:openai", std::string("Use OPENAI_API_KEY or paste a key")}}},
      {"github-copilot",
       {{"Use existing Copilot login", "oauth:github-copilot",
         std::string("Switch between saved or env-backed Copilot auth")},
        {"Sign in with GitHub.com", "copilot:github", std::string("Start a new github.com Copilot login")},
        {"GitHub Enterprise Server", "copilot:enterprise", std::string("Enter your GitHub Enterprise Server domain")}}},
      {"google",
       {{"Google API key", "api_key:google", std::string("Use GOOGLE_API_KEY / GEMINI_API_KEY or paste a key")}}},
      {"groq", {{"Groq API key", "api_key:groq", std::string("Use GROQ_API_KEY or paste a key")}}},
      {"xai", {{"xAI API key", "api_key:xai", std::string("Use XAI_API_KEY or paste a key")}}},
      {"openrouter",
       {{"OpenRouter API key", "api_key:openrouter", std::string("Use OPENROUTER_API_KEY or paste a key")}}},
      {"openai-codex", {}},
      {"ollama", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(login_method_menu(c.provider).items, c.items) << c.provider;
  // The id appears in a row value of OpenAI's menu but has no title of its own, so it is returned
  // as it is.
  EXPECT_EQ(provider_title("openai-codex"), "openai-codex");
}

TEST_F(AuthMenusTest, AProviderAddedToTheTableIsOfferedForSignIn) {
  // Must run before the object below exists: without a table entry the id is its own title, and
  // constructing MadeUpProvider is what changes "acme" to "Acme".
  EXPECT_EQ(provider_title("acme"), "acme");
  runtime::testing::MadeUpProvider acme;
  EXPECT_EQ(provider_title("acme"), "Acme");
  const auto menu = login_provider_menu();
  // The seven providers listed in the previous test plus the added one, which is appended at the
  // end.
  ASSERT_EQ(menu.items.size(), 8u);
  EXPECT_EQ(menu.items.back(), (ev::SelectItem{"Acme", "acme", std::string("API key • [not authenticated]")}));
  EXPECT_EQ(
      login_method_menu("acme").items,
      (std::vector<ev::SelectItem>{{"Acme API key", "api_key:acme", std::string("Use ACME_API_KEY or paste a key")}}));
  // A variable alone is enough to be counted as an option and to be the active one; no key is
  // saved for this provider.
  set_env("ACME_API_KEY", "acme-key");
  EXPECT_EQ(login_method_menu("acme").items.at(0).description,
            "Use ACME_API_KEY or paste a key • 1 option • active: API key (env)");
}

TEST_F(AuthMenusTest, OptionMenuListsEnvAndSavedKeysThenTheNewItem) {
  // Starts with another provider and method than those asked for below, so a call that wrongly
  // overwrites the choice is noticed.
  std::optional<PendingLoginProvider> pending = PendingLoginProvider{"openai", ProviderAuthMethod::OAuth};
  CommandLog log;
  // Nothing of the method: no menu, the earlier pending choice stays.
  EXPECT_FALSE(maybe_open_login_auth_option_menu("anthropic", ProviderAuthMethod::ApiKey, pending, log.sink()));
  EXPECT_EQ(pending, (PendingLoginProvider{"openai", ProviderAuthMethod::OAuth}));
  EXPECT_EQ(log.size(), 0u);

  set_env("ANTHROPIC_API_KEY", "sk-from-env");
  runtime::login::save_api_key("anthropic", "sk-saved-one");
  // The provider now has two options, but both are API keys. Options are filtered by method, so
  // asking for OAuth still opens nothing.
  EXPECT_FALSE(maybe_open_login_auth_option_menu("anthropic", ProviderAuthMethod::OAuth, pending, log.sink()));
  // Success has two effects, checked next: the pending choice is replaced by this provider and
  // method, and exactly one menu is sent.
  ASSERT_TRUE(maybe_open_login_auth_option_menu("anthropic", ProviderAuthMethod::ApiKey, pending, log.sink()));
  EXPECT_EQ(pending, (PendingLoginProvider{"anthropic", ProviderAuthMethod::ApiKey}));
  const auto menus = log.of<ev::cmd::OpenSelectMenu>();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].menu_id, "login-auth-option");
  EXPECT_EQ(menus[0].title, "Use Anthropic API key");
  // The menu repeats the summaries in their own order and adds one item, so two summaries give
  // three rows. The size checks guard the indexing in the loop.
  const auto summaries = runtime::login::provider_auth_option_summaries("anthropic");
  ASSERT_EQ(summaries.size(), 2u);
  ASSERT_EQ(menus[0].items.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(menus[0].items[i].value, auth_option_value(summaries[i]));
  const auto& items = menus[0].items;
  // Looked up by value because this test does not fix whether the environment key or the saved key
  // comes first.
  auto env_item = std::find_if(items.begin(), items.end(), [](auto& it) { return it.value == "env:api-key"; });
  ASSERT_NE(env_item, items.end());
  EXPECT_EQ(env_item->label, "API key (env)");
  auto saved = std::find_if(items.begin(), items.end(), [](auto& it) { return it.value.rfind("profile:", 0) == 0; });
  ASSERT_NE(saved, items.end());
  // The store names a saved key by its last characters.
  EXPECT_EQ(saved->label, "Saved API key • ending in -one");
  // "profile:" has 8 characters, so substr(8) leaves the bare id. The id needs at least six
  // characters, or the subtraction on the next line would wrap around.
  const std::string id = saved->value.substr(8);
  EXPECT_NE(saved->description.value_or("").find("profile " + id.substr(id.size() - 6)), std::string::npos);
  // The row for a new key comes last, and its "action:" prefix sets it apart from the "env:" and
  // "profile:" values that pick an existing option.
  EXPECT_EQ(items.back(), (ev::SelectItem{"Paste a new API key", "action:login-new",
                                          std::string("Save or replace the API key stored in auth.json")}));
}

TEST_F(AuthMenusTest, ProviderMenusOfLoginAndLogout) {
  // With nothing to sign out of, the result is an empty optional and not a menu without rows. This
  // has to be checked before the key is saved below.
  EXPECT_FALSE(logout_provider_menu());
  const auto login_menu = login_provider_menu();
  EXPECT_EQ(login_menu.menu_id, "login-provider");
  ASSERT_EQ(login_menu.items.size(), 7u);
  EXPECT_EQ(login_menu.items[0].label, "Anthropic");
  // The expected text calls the same status function as the menu, so this checks how methods and
  // status are joined, not the wording of the status.
  EXPECT_EQ(login_menu.items[0].description,
            "OAuth + API key • " + runtime::login::provider_auth_status_summary("anthropic"));
  EXPECT_EQ(login_menu.items[2].description.value().rfind("OAuth • ", 0), 0u);
  EXPECT_EQ(login_menu.items[6].value, "openrouter");

  // One saved key makes this provider the only logout row. Its description is the bare status,
  // without the list of methods that the login menu puts in front.
  runtime::login::save_api_key("groq", "gsk-one");
  const auto logout = logout_provider_menu();
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->menu_id, "logout-provider");
  ASSERT_EQ(logout->items.size(), 1u);
  EXPECT_EQ(logout->items[0], (ev::SelectItem{"Groq", "groq", runtime::login::provider_auth_status_summary("groq")}));
}

}  // namespace
}  // namespace tamsu::cli::client::menus
