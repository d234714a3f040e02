// Settings › Authentication in the real window, opened with Ctrl+.. Ollama's panel, on a server
// that answers with a model running while no `ollama` program is found, says
// it is ready rather than asking to install Ollama. A credential saved there
// reaches the composer at once: with OpenRouter's key in the environment, the
// composer's Provider menu offers OpenRouter only; an OpenAI key saved in the
// settings adds the OpenAI key to that menu without a reload. xAI's key, in
// the environment too, is refused by its model list: the menu names xAI with
// "Model list unavailable" and why. OpenAI's and xAI's model lists and
// Ollama's server are a fake model server, which the settings name as their
// address.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

TEST(ProviderMenuEndToEnd, AKeySavedInTheSettingsIsOfferedByTheComposerWithoutAReload) {
  const std::string me = "acct_e2eprovmenu1";
  const std::string server = kModelServer + "/v1";
  json settings = {{"default_provider", "openrouter"},
                   {"default_model", "fake-model"},
                   {"providers",
                    {{{"name", "openrouter"}, {"base_url", server}},
                     {{"name", "ollama"}, {"base_url", server}},
                     {{"name", "xai"}, {"base_url", kModelServer + "/__fake/refused/v1"}}}}};
  SignedInWindow window({.account = me,
                         .email = "provider-menu@example.test",
                         .env = {{"OPENROUTER_API_KEY", "sk-or-e2e-menu"}, {"XAI_API_KEY", "xai-e2e-refused"}},
                         .settings = settings});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;
  // OpenAI's address, for the model list its key is to bring, once the window has loaded its models.
  ASSERT_EQ(flow.when("q('.app-workspace-host:not([hidden]) button[aria-label=Provider]')"), json(true));
  settings["providers"].push_back({{"name", "openai"}, {"base_url", server}});
  ASSERT_TRUE(write_settings(me, settings));

  // The Provider menu's items of `role`, once they are `ready` (page script over `items`, their texts).
  const std::string button = "q('.app-workspace-host:not([hidden]) button[aria-label=Provider]')";
  const auto provider_menu = [&](const std::string& ready, const std::string& role = "menuitemradio") {
    const std::string items = "[...document.querySelectorAll('[role=menu][aria-label=Provider] [role=" + role +
                              "]')].map((b) => b.innerText.replace(/\\s+/g, ' ').trim())";
    const json opened = flow.when(button + " && !" + button + ".disabled", button + ".click(); done(true);");
    const json answer =
        flow.when("(() => { const items = " + items + "; return " + ready + "; })()", "done(" + items + ");");
    flow.when(button, button + ".click(); done(true);");
    return opened == json(true) ? answer : opened;
  };
  const json before = provider_menu("items.length > 0");
  ASSERT_TRUE(before.is_array()) << before.dump() << flow.shown();
  EXPECT_EQ(before.dump().find("OpenAI API key"), std::string::npos) << before.dump();
  EXPECT_EQ(before.dump().find("xAI"), std::string::npos) << before.dump();
  // xAI, whose key its list refused, is named with the reason.
  EXPECT_EQ(provider_menu("items.some((t) => t.includes('refused'))", "menuitem"),
            json::array({"xAI Model list unavailable The provider refused the saved key."}))
      << flow.shown();

  // Settings › Authentication › OpenAI › Add key, saved.
  const std::string tab =
      "[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => t.textContent === 'Authentication')";
  const auto card = [](const std::string& label) {
    return "[...document.querySelectorAll('section[aria-label=Authentication] button.provider-row')].find((b) => "
           "b.querySelector('strong')?.textContent === " +
           json(label).dump() + ")";
  };
  // Ctrl+. opens the settings, as "/hotkeys" says.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string(kControlKey) + "." + kNullKey));
  ASSERT_EQ(flow.when(tab, tab + ".click(); done(true);"), json(true)) << flow.shown();

  // Ollama's server answers with its model running: ready, whatever the program's badge says.
  ASSERT_EQ(flow.when(card("Ollama"), card("Ollama") + ".click(); done(true);"), json(true)) << flow.shown();
  const std::string panel = "q('[aria-label=\"Ollama setup\"]')";
  const std::string headline = panel + "?.querySelector('.setup-head h3')?.textContent";
  EXPECT_EQ(
      flow.when(
          panel + "?.innerText.includes('API reachable') && " + panel + ".innerText.includes('fake-model:latest')",
          "done({headline: " + headline + ", ready: [..." + panel +
              ".querySelectorAll('.setup-head .provider-badge')].some((b) => b.textContent === 'Ready')});"),
      json({{"headline", "One Ollama model, pulled locally, ready for Tamsu chat."}, {"ready", true}}))
      << flow.shown();
  const std::string back =
      "[...document.querySelectorAll('section[aria-label=Authentication] button')].find((b) => b.textContent.includes("
      "'Back to providers'))";
  ASSERT_EQ(flow.when(back, back + ".click(); done(true);"), json(true)) << flow.shown();

  ASSERT_EQ(flow.when(card("OpenAI"), card("OpenAI") + ".click(); done(true);"), json(true)) << flow.shown();
  const std::string add =
      "[...(q('[aria-label=\"OpenAI sign-in\"]')?.querySelectorAll('button') ?? [])].find((b) => b.textContent === "
      "'Add key')";
  ASSERT_EQ(flow.when(add, add + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.type(".sign-in-dialog input[type=password]", "sk-e2e-menu-key-0123456789abcd"));
  const std::string save =
      "[...document.querySelectorAll('.sign-in-dialog button')].find((b) => b.textContent === 'Save key' && "
      "!b.disabled)";
  ASSERT_EQ(flow.when(save, save + ".click(); done(true);"), json(true));
  ASSERT_EQ(flow.when("!q('.sign-in-dialog') && q('[aria-label=\"OpenAI sign-in\"] section[aria-label=\"Saved "
                      "access\"]')"),
            json(true))
      << flow.shown();
  ASSERT_EQ(flow.when("q('[role=dialog] [role=tab]')",
                      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); done(true);"),
            json(true));
  ASSERT_EQ(flow.when("!q('[role=dialog] [role=tab]')"), json(true)) << flow.shown();

  // The same window, not reloaded: the menu offers the saved key, beside OpenRouter.
  const json after = provider_menu("items.some((t) => t.startsWith('OpenAI API key'))");
  ASSERT_TRUE(after.is_array()) << after.dump() << flow.shown();
  EXPECT_NE(after.dump().find("OpenRouter"), std::string::npos) << after.dump();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
