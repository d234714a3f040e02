// Signing in and out through the controller, as the UI would drive it: the
// /login and /logout menus, an API key pasted outside and during a turn, the
// browser and device sign-ins against fake servers on 127.0.0.1, the GitHub
// Enterprise host question, and stale, unknown or empty menu values. The
// credential file lives in the harness's temporary storage root.

#include <gtest/gtest.h>

#include <memory>

#include "controller_harness.hpp"
#include "support/async_runner.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/runtime/credentials/auth_store.hpp"
#include "tamsu/runtime/credentials/browser.hpp"
#include "tamsu/runtime/credentials/copilot_profile.hpp"
#include "tamsu/runtime/credentials/profiles.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
using ::tamsu::testing::FakeResponse;
namespace ev = ::tamsu::tui::events;

std::vector<std::unique_ptr<ScopedOverride>> without_machine_credentials() {
  std::vector<std::unique_ptr<ScopedOverride>> cleared;
  for (const char* name : runtime::testing::kCredentialVariables) {
    cleared.push_back(std::make_unique<ScopedOverride>(name, std::nullopt));
  }
  return cleared;
}

std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

// What one selection showed: its status, note or menu.
std::vector<std::string> outcomes(const ControllerHarness& h) {
  std::vector<std::string> out;
  for (const auto& c : h.seen) {
    if (auto* s = std::get_if<cmd::SetStatus>(&c)) out.push_back("status " + s->text);
    if (auto* n = std::get_if<cmd::Note>(&c)) out.push_back("note " + n->text);
    if (auto* m = std::get_if<cmd::OpenSelectMenu>(&c)) {
      out.push_back("menu " + m->menu_id + " \"" + m->title + "\" " + std::to_string(m->items.size()));
    }
    if (std::holds_alternative<cmd::OpenAuthDialog>(c)) out.push_back("dialog");
  }
  return out;
}

class ControllerSignIn : public ::testing::Test {
 protected:
  ControllerSignIn() {
    // A credential applied to the session keeps the test model on the fake
    // server, and so does the switch to OpenAI's default model after a sign-in.
    h.controller->setup.model.base_url = h.server.base_url();
    tamsu::testing::write_text(
        core::config::global_settings_path(),
        nlohmann::json{{"default_provider", "openai"},
                       {"default_model", "test-model"},
                       {"models", {{{"id", "test-model"}, {"provider", "openai"}, {"base_url", h.server.base_url()}}}}}
            .dump());
    h.controller->resource_watch = ResourceWatchState::capture(h.work);
    runtime::oauth::OAuthEndpoints e{
        remotes.claude.base_url(),     remotes.chatgpt.base_url(),    "github.com",
        remotes.github_web.base_url(), remotes.github_api.base_url(), remotes.copilot_api.base_url()};
    e.claude_authorize_origin = remotes.claude.base_url();
    e.chatgpt_callback_port = runtime::testing::free_port();
    e.claude_callback_port = runtime::testing::free_port();
    endpoints = std::make_unique<runtime::oauth::ScopedEndpoints>(std::move(e));
    // Device polls cost no time.
    h.controller->sign_in_device_clock = runtime::oauth::DevicePollClock{
        nullptr, [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; }};
  }

  // The controller's sign-in state when the UI went away (the harness drops
  // the controller once its run ends).
  struct Left {
    std::optional<runtime::login::ResolvedProviderAuth> auth;
    std::string credential;
    bool api_key_pending = false;
    bool host_pending = false;
    bool login_pending = false;
  };
  void finish_when(std::function<bool()> done) {
    h.done_when = [this, done = std::move(done)] {
      if (!done()) return false;
      const auto& c = *h.controller;
      left = Left{c.setup.auth, c.setup.credential, c.pending_api_key_provider.has_value(), c.copilot_host_pending,
                  c.pending_login_provider.has_value()};
      return true;
    };
  }

  bool last_status_is(std::string_view text) const {
    auto statuses = h.statuses();
    return !statuses.empty() && statuses.back() == text;
  }

  // Every text the UI was shown: statuses, notes, dialogs and menus.
  std::string everything_shown() const {
    std::string out;
    for (const auto& c : h.seen) {
      if (auto* s = std::get_if<cmd::SetStatus>(&c)) out += s->text + "\n";
      if (auto* n = std::get_if<cmd::Note>(&c)) out += n->text + "\n";
      if (auto* i = std::get_if<cmd::SetInput>(&c)) out += i->text + "\n";
      if (auto* m = std::get_if<cmd::OpenSelectMenu>(&c)) {
        for (const auto& item : m->items) out += item.label + " " + item.description.value_or("") + "\n";
      }
      const ev::TuiAuthDialog* dialog = nullptr;
      if (auto* o = std::get_if<cmd::OpenAuthDialog>(&c)) dialog = &o->dialog;
      if (auto* u = std::get_if<cmd::UpdateAuthDialog>(&c)) dialog = &u->dialog;
      if (dialog) {
        out += dialog->message.value_or("") + "\n";
        for (const auto& line : dialog->lines) out += line + "\n";
      }
    }
    return out;
  }

  std::vector<std::unique_ptr<ScopedOverride>> clean_env = without_machine_credentials();
  ControllerHarness h;
  runtime::testing::FakeRemotes remotes;
  std::unique_ptr<runtime::oauth::ScopedEndpoints> endpoints;
  runtime::login::ScopedBrowserOpener opener{"/nonexistent/browser-opener"};
  Left left;
};

TEST_F(ControllerSignIn, ApiKeyPastedDuringATurnIsSavedAndNeverQueuedSentOrStored) {
  const std::string key = "sk-pasted-during-turn-5b1e";
  // The turn ends once the key was taken.
  auto answered = std::make_shared<::tamsu::testing::Gate>();
  h.server.enqueue(gated_answer(answered));
  h.server.enqueue(text_answer("second answer"));
  bool asked = false;
  bool logged_in = false;
  bool followed = false;
  h.react = [&](const TuiCommand& c) {
    if (!asked && std::holds_alternative<cmd::TextDelta>(c)) {
      asked = true;
      h.send(sub::MenuSelection{"login-method", "api_key:openai"});
      h.send(sub::Text{"  " + key + "  "});
    }
    if (last_status_is("Logged in to OpenAI • switched to openai/test-model • use /model to change")) {
      logged_in = true;
      answered->open();
    }
    if (!followed && logged_in && h.idle() && !h.all<cmd::TurnCompleted>().empty()) {
      followed = true;
      h.send(sub::Text{"next"});
    }
  };
  h.send(sub::Text{"first"});
  finish_when([&] { return followed && h.server.request_count() >= 2 && h.idle(); });
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);

  // Answered while the turn ran, before it completed, and without aborting it.
  const auto login_status = std::find_if(h.seen.begin(), h.seen.end(), [](const TuiCommand& c) {
    auto* s = std::get_if<cmd::SetStatus>(&c);
    return s && s->text == "Logged in to OpenAI • switched to openai/test-model • use /model to change";
  });
  ASSERT_NE(login_status, h.seen.end());
  EXPECT_LT(login_status - h.seen.begin(), static_cast<std::ptrdiff_t>(h.first_index<cmd::TurnCompleted>()));
  EXPECT_TRUE(h.all<cmd::TurnAborted>().empty());
  const auto dialogs = h.all<cmd::OpenAuthDialog>();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].dialog.secret_input);
  EXPECT_EQ(h.all<cmd::CloseAuthDialog>().size(), 1u);

  // Stored in the credential file, never in the session, never sent as a prompt.
  const auto store = runtime::login::load_auth();
  ASSERT_EQ(store.profiles.at("openai").size(), 1u);
  EXPECT_EQ(std::get<runtime::login::ApiKeyEntry>(store.profiles.at("openai")[0].entry).key, key);
  std::vector<std::string> prompts;
  for (const auto& m : h.stored_messages()) {
    if (const auto* u = std::get_if<core::types::UserMessage>(&m.value))
      prompts.push_back(text_from_blocks(u->content, ""));
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"first", "next"}));
  ASSERT_EQ(h.server.request_count(), 2u);
  for (const auto& request : h.server.requests()) EXPECT_EQ(request.body.find(key), std::string::npos);
  runtime::testing::expect_no_secret(everything_shown(), {key});
  // The session now uses the new key.
  EXPECT_EQ(h.server.requests()[0].header("authorization"), "Bearer test-key");
  EXPECT_EQ(h.server.requests()[1].header("authorization"), "Bearer " + key);
}

TEST_F(ControllerSignIn, EscAndASlashCancelAQuestionDuringATurnWithoutEndingIt) {
  // The turn ends once both questions were cancelled.
  auto answered = std::make_shared<::tamsu::testing::Gate>();
  h.server.enqueue(gated_answer(answered));
  bool asked = false;
  h.react = [&](const TuiCommand& c) {
    const auto statuses = h.statuses();
    if (std::count(statuses.begin(), statuses.end(), "Authentication cancelled") == 2 &&
        h.all<cmd::CloseAuthDialog>().size() == 2) {
      answered->open();
    }
    if (!asked && std::holds_alternative<cmd::TextDelta>(c)) {
      asked = true;
      h.send(sub::MenuSelection{"login-method", "api_key:groq"});
      h.send(sub::Cancel{});
      h.send(sub::MenuSelection{"login-method", "copilot:enterprise"});
      h.send(sub::Text{"/"});
    }
  };
  h.send(sub::Text{"first"});
  finish_when([&] { return asked && h.idle() && !h.all<cmd::TurnCompleted>().empty(); });
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(h.all<cmd::TurnAborted>().empty());
  auto statuses = h.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Authentication cancelled"), 2);
  EXPECT_EQ(h.all<cmd::CloseAuthDialog>().size(), 2u);
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(runtime::login::auth_path()));
  EXPECT_FALSE(left.api_key_pending);
  EXPECT_FALSE(left.host_pending);
}

TEST_F(ControllerSignIn, LoginMenusLeadToAnApiKeyAndThenOfferTheSavedOne) {
  const std::string key = "sk-ant-typed-0c9d4e";
  h.controller->setup.model.provider = "anthropic";
  std::string profile_value;
  h.react = [&](const TuiCommand& c) {
    auto* menu = std::get_if<cmd::OpenSelectMenu>(&c);
    auto* dialog = std::get_if<cmd::OpenAuthDialog>(&c);
    if (menu && menu->menu_id == "login-provider") h.send(sub::MenuSelection{"login-provider", "anthropic"});
    if (menu && menu->menu_id == "login-method") h.send(sub::MenuSelection{"login-method", "api_key:anthropic"});
    if (dialog) h.send(sub::Text{key});
    if (menu && menu->menu_id == "login-auth-option") {
      profile_value = menu->items.at(0).value;
      h.send(sub::MenuSelection{"login-auth-option", profile_value});
    }
    if (auto* s = std::get_if<cmd::SetStatus>(&c);
        s && s->text.starts_with("Logged in to Claude Pro/Max • switched to anthropic/")) {
      h.send(sub::Text{"/login"});
    }
  };
  h.send(sub::Text{"/login"});
  finish_when([&] { return !h.statuses().empty() && h.statuses().back().starts_with("Using "); });
  h.run();
  ASSERT_TRUE(h.finished);

  const auto menus = h.all<cmd::OpenSelectMenu>();
  ASSERT_EQ(menus.size(), 5u);
  EXPECT_EQ(menus[0].title, "Sign in provider");
  ASSERT_EQ(menus[0].items.size(), 7u);
  EXPECT_EQ(menus[0].items[0].label, "Anthropic");
  EXPECT_EQ(menus[0].items[0].description, "OAuth + API key • [not authenticated]");
  EXPECT_EQ(menus[1].title, "Sign in method: Anthropic");
  EXPECT_EQ(menus[1].items.at(1).description, "Use ANTHROPIC_API_KEY or paste a key");
  // The second round: the key is saved, so the method row counts it and the
  // option menu offers it before a new one.
  EXPECT_EQ(menus[2].items.at(0).description, "OAuth + API key • [API key configured]");
  EXPECT_EQ(menus[3].items.at(1).description,
            "Use ANTHROPIC_API_KEY or paste a key • 1 option • active: Saved API key • ending in 9d4e");
  EXPECT_EQ(menus[4].title, "Use Anthropic API key");
  ASSERT_EQ(menus[4].items.size(), 2u);
  EXPECT_EQ(menus[4].items[0].label, "Saved API key • ending in 9d4e");
  EXPECT_TRUE(profile_value.starts_with("profile:"));
  EXPECT_EQ(menus[4].items[1].value, "action:login-new");

  EXPECT_TRUE(h.statuses().back().ends_with(" for current model")) << h.statuses().back();
  EXPECT_FALSE(left.login_pending);
  ASSERT_TRUE(left.auth);
  EXPECT_EQ(left.credential, key);
  runtime::testing::expect_no_secret(everything_shown(), {key});
}

TEST_F(ControllerSignIn, PastedCallbackUrlSignsInToChatgptAndTheSessionUsesIt) {
  remotes.chatgpt.enqueue(FakeResponse::json(200, R"({"access_token":"at-pasted","expires_in":3600})"));
  bool pasted = false;
  h.react = [&](const TuiCommand& c) {
    auto* update = std::get_if<cmd::UpdateAuthDialog>(&c);
    if (!pasted && update && update->dialog.url) {
      pasted = true;
      h.send(sub::Text{"   "});
      h.send(sub::Text{"http://localhost:1455/auth/callback?code=pasted-code&state=" +
                       query_value(*update->dialog.url, "state")});
    }
  };
  // "openai" runs the ChatGPT subscription sign-in.
  h.send(sub::MenuSelection{"login-method", "oauth:openai"});
  finish_when([&] { return !h.statuses().empty() && h.statuses().back().starts_with("Logged in"); });
  h.run();
  ASSERT_TRUE(h.finished);

  auto statuses = h.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Starting OAuth login for ChatGPT Plus/Pro (Codex)..."),
            statuses.end());
  // The subscription's own preferred OpenAI model.
  EXPECT_TRUE(statuses.back().starts_with("Logged in to ChatGPT Plus/Pro (Codex) • switched to openai/"))
      << statuses.back();
  EXPECT_TRUE(statuses.back().ends_with(" • use /model to change"));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Processing pasted callback..."), 1);
  const auto updates = h.all<cmd::UpdateAuthDialog>();
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[0].dialog.lines.at(0), "No local browser launcher detected. Open the URL manually.");
  EXPECT_EQ(h.all<cmd::CloseAuthDialog>().size(), 1u);
  EXPECT_FALSE(h.all<cmd::SetBusy>().back().busy);
  EXPECT_TRUE(h.notes(TuiNoteKind::Error).empty());
  EXPECT_NE(remotes.chatgpt.requests().at(0).body.find("code=pasted-code&"), std::string::npos);
  // The OpenAI model now runs on the subscription's token.
  ASSERT_TRUE(left.auth);
  EXPECT_EQ(left.auth->method, runtime::login::ProviderAuthMethod::OAuth);
  EXPECT_EQ(left.credential, "at-pasted");
  runtime::testing::expect_no_secret(everything_shown(), {"at-pasted", "pasted-code"});
}

TEST_F(ControllerSignIn, GithubDeviceSignInStoresThePublicHostAndCountsModels) {
  remotes.script_copilot_device_sign_in();
  h.send(sub::MenuSelection{"login-method", "copilot:github"});
  finish_when([&] { return !h.statuses().empty() && h.statuses().back().starts_with("Logged in"); });
  h.run();
  ASSERT_TRUE(h.finished);
  auto statuses = h.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Saved GitHub Copilot host: github.com"), statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Enter device code ABCD-1234 from Tamsu in your browser"),
            statuses.end());
  EXPECT_TRUE(
      statuses.back().starts_with("Logged in to GitHub Copilot • refreshed 2 models • switched to github-copilot/"))
      << statuses.back();
  EXPECT_EQ(runtime::login::github_copilot_domain(), "github.com");
  bool device_dialog = false;
  for (const auto& u : h.all<cmd::UpdateAuthDialog>()) {
    if (u.dialog.lines.size() == 3 && u.dialog.lines[1] == "Device code (from Tamsu): ABCD-1234") device_dialog = true;
  }
  EXPECT_TRUE(device_dialog);
  runtime::testing::expect_no_secret(everything_shown(), {"gho_T", "cop_T"});
}

TEST_F(ControllerSignIn, AnUnusableEnterpriseHostKeepsTheQuestionOpenForTheNextTry) {
  remotes.script_copilot_device_sign_in();
  h.react = [&](const TuiCommand& c) {
    if (std::holds_alternative<cmd::OpenAuthDialog>(c) && h.all<cmd::OpenAuthDialog>().size() == 1) {
      h.send(sub::Text{"/ghe"});
    }
    if (auto* n = std::get_if<cmd::Note>(&c); n && n->kind == TuiNoteKind::Error) {
      // The public host written as an address stands in for an enterprise
      // server, so the device flow reaches the fake servers.
      h.send(sub::Text{"https://GitHub.com/"});
    }
  };
  h.send(sub::MenuSelection{"login-method", "copilot:enterprise"});
  finish_when([&] { return !h.statuses().empty() && h.statuses().back().starts_with("Logged in"); });
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.all<cmd::OpenAuthDialog>().at(0).dialog.title, "GitHub Copilot Enterprise");
  auto errors = h.notes(TuiNoteKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Invalid GitHub authority"), std::string::npos) << errors[0];
  auto statuses = h.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Saved GitHub Copilot host: github.com"), statuses.end());
  EXPECT_TRUE(
      statuses.back().starts_with("Logged in to GitHub Copilot • refreshed 2 models • switched to github-copilot/"))
      << statuses.back();
  // "/ghe" was the host's answer, never a prompt or a command.
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_TRUE(h.stored_messages().empty());
}

TEST_F(ControllerSignIn, LogoutRemovesSavedCredentialsAndClearsTheCurrentOne) {
  ScopedOverride env_key{"OPENAI_API_KEY", "sk-env-only"};
  runtime::login::save_api_key("openai", "sk-saved-openai");
  runtime::login::save_api_key("groq", "gsk-saved-groq");
  h.send(sub::Text{"/logout"});
  h.send(sub::MenuSelection{"logout-provider", "groq"});
  h.send(sub::MenuSelection{"logout-provider", "openai"});
  h.send(sub::MenuSelection{"logout-provider", "openai"});
  h.send(sub::Text{"/logout"});
  finish_when([&] { return last_status_is("No logged-in providers"); });
  h.run();
  ASSERT_TRUE(h.finished);

  const auto menus = h.all<cmd::OpenSelectMenu>();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].menu_id, "logout-provider");
  EXPECT_EQ(menus[0].title, "Logout provider");
  ASSERT_EQ(menus[0].items.size(), 2u);
  EXPECT_EQ(menus[0].items[0].label, "Groq");
  EXPECT_EQ(menus[0].items[1].label, "OpenAI");
  EXPECT_EQ(menus[0].items[1].value, "openai");
  EXPECT_EQ(h.statuses(),
            (std::vector<std::string>{"Logged out of groq", "Logged out of openai • cleared current session auth",
                                      "No saved credentials for openai", "No logged-in providers"}));
  // No credential for the session, although the environment holds one.
  EXPECT_FALSE(left.auth);
  EXPECT_TRUE(left.credential.empty());
  EXPECT_FALSE(h.all<cmd::SetFooter>().empty());
  runtime::testing::expect_no_secret(everything_shown(), {"sk-env-only", "sk-saved-openai", "gsk-saved-groq"});
}

TEST_F(ControllerSignIn, ACredentialOfAnotherProviderIsOnlySelected) {
  ScopedOverride env_key{"ANTHROPIC_API_KEY", "sk-ant-env-3a"};
  runtime::login::save_api_key("anthropic", "sk-ant-first-11");
  const std::string first = runtime::login::stored_auth_profiles("anthropic").at(0).profile_id;
  runtime::login::save_api_key("groq", "gsk-other-22");
  // Choosing the environment key makes it the one in use; then the saved profile again.
  const std::string values[] = {"env:api-key", "profile:" + first};
  std::size_t next = 0;
  auto choose = [&] {
    h.controller->pending_login_provider =
        menus::PendingLoginProvider{"anthropic", runtime::login::ProviderAuthMethod::ApiKey};
    h.send(sub::MenuSelection{"login-auth-option", values[next++]});
  };
  h.react = [&](const TuiCommand& c) {
    auto* status = std::get_if<cmd::SetStatus>(&c);
    if (next == 0 || (next == 1 && status && status->text.starts_with("Selected "))) choose();
  };
  h.send(sub::Text{"/hotkeys"});
  finish_when([&] { return next == 2 && h.statuses().back().ends_with(" as the active saved auth"); });
  h.run();
  ASSERT_TRUE(h.finished);
  const auto statuses = h.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_TRUE(statuses[statuses.size() - 2].starts_with("Selected ")) << statuses[statuses.size() - 2];
  EXPECT_TRUE(statuses[statuses.size() - 2].ends_with(
      " for this session only • use /model on a Claude Pro/Max model to apply it"));
  EXPECT_TRUE(statuses.back().starts_with("Selected ")) << statuses.back();
  EXPECT_TRUE(statuses.back().ends_with(" as the active saved auth")) << statuses.back();
  // The OpenAI model kept its own credential.
  EXPECT_EQ(left.credential, "test-key");
  EXPECT_TRUE(runtime::login::stored_auth_profiles("anthropic").at(0).active);
  runtime::testing::expect_no_secret(everything_shown(), {"sk-ant-env-3a", "sk-ant-first-11", "gsk-other-22"});
}

TEST_F(ControllerSignIn, ALoneSlashCancelsEachQuestion) {
  // The key question leaves the input box as it was; the host question clears it.
  h.send(sub::MenuSelection{"login-method", "api_key:openrouter"});
  h.send(sub::Text{" / "});
  h.send(sub::MenuSelection{"login-method", "copilot:enterprise"});
  h.send(sub::Text{"/"});
  finish_when([&] { return h.all<cmd::CloseAuthDialog>().size() == 2; });
  h.run();
  ASSERT_TRUE(h.finished);
  auto statuses = h.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Authentication cancelled"), 2);
  const auto inputs = h.all<cmd::SetInput>().size();
  // One empty input as each dialog opened, one more when the host question was cancelled.
  EXPECT_EQ(inputs, 3u);
  EXPECT_FALSE(left.api_key_pending);
  EXPECT_FALSE(left.host_pending);
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(runtime::login::auth_path()));
}

TEST_F(ControllerSignIn, StaleUnknownAndEmptyMenuValuesOnlyAnswer) {
  const std::pair<sub::MenuSelection, std::string> cases[] = {
      {{"login-provider", ""}, "menu login-method \"Sign in method: \" 0"},
      {{"login-provider", "lm-studio"}, "menu login-method \"Sign in method: lm-studio\" 0"},
      {{"login-provider", "groq"}, "menu login-method \"Sign in method: Groq\" 1"},
      {{"login-method", ""}, "note Unknown login method selection: "},
      {{"login-method", "oauth:"}, "note Unknown login method selection: oauth:"},
      {{"login-method", "api_key:"}, "note Unknown login method selection: api_key:"},
      {{"login-method", "copilot:other"}, "note Unknown login method selection: copilot:other"},
      {{"login-auth-option", "profile:gone"}, "status No pending login-auth selection"},
      {{"login-auth-option", ""}, "status No pending login-auth selection"},
      {{"logout-provider", "anthropic"}, "status No saved credentials for anthropic"},
      {{"logout-provider", ""}, "status No saved credentials for "},
  };
  std::vector<std::string> expected;
  for (const auto& [selection, outcome] : cases) {
    h.send(selection);
    expected.push_back(outcome);
  }
  // A credential menu whose choice is gone, or whose variable is not set:
  // the pending provider is taken either way.
  const std::string stale[] = {"profile:gone", "env:api-key", ""};
  for (const auto& value : stale) expected.push_back("status Auth option not found: " + value);
  expected.emplace_back("status No pending login-auth selection");
  std::size_t next_stale = 0;
  h.react = [&](const TuiCommand&) {
    if (outcomes(h).size() == std::size(cases) + next_stale && next_stale < std::size(stale)) {
      h.controller->pending_login_provider =
          menus::PendingLoginProvider{"anthropic", runtime::login::ProviderAuthMethod::ApiKey};
      h.send(sub::MenuSelection{"login-auth-option", stale[next_stale++]});
      if (next_stale == std::size(stale)) h.send(sub::MenuSelection{"login-auth-option", "env:api-key"});
    }
  };
  finish_when([&] { return outcomes(h).size() >= expected.size(); });
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(outcomes(h), expected);
  EXPECT_FALSE(std::filesystem::exists(runtime::login::auth_path()));
  EXPECT_FALSE(left.api_key_pending);
}

TEST_F(ControllerSignIn, ASavedKeyThatCannotBeWrittenClosesTheDialog) {
  // The credential file's place is taken by a folder: the save fails.
  std::filesystem::create_directories(runtime::login::auth_path());
  h.send(sub::MenuSelection{"login-method", "api_key:xai"});
  h.send(sub::Text{"xai-unsaved-key-77"});
  h.send(sub::Text{"hello"});
  finish_when([&] { return h.server.request_count() >= 1 && h.idle(); });
  h.server.enqueue(text_answer("hi"));
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.all<cmd::CloseAuthDialog>().size(), 1u);
  EXPECT_EQ(h.notes(TuiNoteKind::Error).size(), 1u);
  EXPECT_FALSE(left.api_key_pending);
  // The next text is an ordinary prompt again; the key went nowhere.
  ASSERT_EQ(h.server.request_count(), 1u);
  EXPECT_EQ(h.server.requests()[0].body.find("xai-unsaved-key-77"), std::string::npos);
  runtime::testing::expect_no_secret(everything_shown(), {"xai-unsaved-key-77"});
}

}  // namespace
}  // namespace tamsu::cli::client::test
