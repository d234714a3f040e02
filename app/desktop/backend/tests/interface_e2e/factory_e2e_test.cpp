// The Factory in the real window: a new skill build is shaped in the builder
// conversation (answered by the fake model server), tested in a disposable
// session of the back end and published into the skill library, disabled.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// These run in the page after kPageHelpers, since q is not declared here. nav matches the start of
// a label, while button needs the whole trimmed text, so 'Delete' does not find 'Delete agent'. A
// missing element gives undefined from nav, button and status, and '' from builder, so a condition
// can test them before the page has drawn them.
constexpr const char* kHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const builder = () => q('[role=log][aria-label="Builder messages"]')?.innerText ?? '';
  const status = () => q('[data-status]')?.getAttribute('data-status');
)JS";

// One long test, because each stage uses what the one before left in the same window. ASSERT
// guards the steps that later ones need, and EXPECT records a wrong result and lets the run go on.
TEST(FactoryEndToEnd, ASkillBuildIsShapedTestedAndPublished) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string account = "acct_e2efactory1";
  // The id is fixed before sign-up, so the same account can be named when the model settings are
  // written and again when Bea becomes a contact.
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  // Declared after the directory and before the session, so at the end the session is destroyed
  // first, then the override, and the directory last.
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(account));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "maker@example.test"));
  // ready is a JavaScript condition to wait for, and body then runs and hands its result back
  // through done. With the default body the call yields true, so the condition itself is what gets
  // checked.
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kHelpers + interface_e2e::when(ready, body));
  };

  ASSERT_EQ(page("nav('Factory')", "nav('Factory').click(); done(true);"), json(true));
  ASSERT_TRUE(flow.click("button[aria-label='Start a new Factory build']"));
  // The menu items exist only once the menu is open, so the condition looks for the entry first
  // and the body finds it again to click it.
  ASSERT_EQ(page("[...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.startsWith('New skill'))",
                 "[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.startsWith('New "
                 "skill')).click(); done(true);"),
            json(true));
  // An absent status and 'Loading' both keep the wait going, so the value compared is the first
  // settled one.
  EXPECT_EQ(page("status() && status() !== 'Loading'", "done(status());"), json("Needs testing")) << flow.shown();

  // Shaped in the builder conversation: the request and the builder's answer.
  ASSERT_TRUE(flow.type("textarea[aria-label='Message Tamsu Factory']", "Summarise release notes"));
  ASSERT_TRUE(flow.type("textarea[aria-label='Message Tamsu Factory']", kEnterKey));
  // 'Echo: ' marks the fake model's answer. The wait also needs the send button under its exact
  // label, and only then is the log checked for the request's text.
  EXPECT_EQ(page("builder().includes('Echo: ') && button('Send to Tamsu Factory')",
                 "done(builder().includes('Summarise release notes'));"),
            json(true))
      << flow.shown();

  // Tested in a disposable session, then published into the library.
  ASSERT_EQ(page("[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent === 'Runs')",
                 "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Runs').click(); "
                 "done(true);"),
            json(true));
  // A click on a disabled button does nothing, so the wait covers both that the button exists and
  // that it is enabled. The publish steps wait in the same way.
  ASSERT_EQ(page("button('Test draft') && !button('Test draft').disabled", "button('Test draft').click(); done(true);"),
            json(true));
  // Either outcome ends the wait. A failed run therefore reports false at once, instead of waiting
  // for a 'passed' text that will not come.
  EXPECT_EQ(page("document.body.innerText.includes('Runtime test passed') || "
                 "document.body.innerText.includes('Runtime test failed')",
                 "done(document.body.innerText.includes('Runtime test passed'));"),
            json(true))
      << flow.shown();
  ASSERT_EQ(page("button('Publish skill') && !button('Publish skill').disabled",
                 "button('Publish skill').click(); done(true);"),
            json(true))
      << flow.shown();
  EXPECT_EQ(page("document.body.innerText.includes('new-skill was published to Lib and remains disabled until it is "
                 "managed in Build.')"),
            json(true))
      << flow.shown();
  // The library is read from the back end as well, so the result does not rest on the message in
  // the page alone.
  const json library = session.invoke("desktop_skill_library_list");
  ASSERT_TRUE(library.contains("value") && library["value"].is_array()) << library.dump();
  bool listed = false;
  for (const json& skill : library["value"]) {
    // A missing name counts as "" and is skipped.
    if (skill.value("name", "") != "new-skill") continue;
    listed = true;
    // The default is true, so an entry with no enabled field fails here instead of passing as
    // disabled.
    EXPECT_EQ(skill.value("enabled", true), false) << skill.dump();
  }
  // Without this flag a library that lacks new-skill would pass, as the loop would have checked
  // nothing.
  EXPECT_TRUE(listed) << library.dump().substr(0, 800);

  // A new agent build, tested and published in the same window: the cloud gets the agent (its boundaries a list,
  // as the builder keeps them), "Chat with agent" offers it, and the message stays with the build.
  ASSERT_TRUE(flow.click("button[aria-label='Start a new Factory build']"));
  ASSERT_EQ(page("[...document.querySelectorAll('[role=menuitem]')].some((m) => m.textContent.startsWith('New agent') "
                 "&& !m.disabled)",
                 "[...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent.startsWith('New "
                 "agent')).click(); done(true);"),
            json(true))
      << flow.shown();
  // The window showed the skill build until now, so the wait also needs 'Publish agent'. Otherwise
  // the status read could still be that of the skill.
  EXPECT_EQ(page("status() && status() !== 'Loading' && button('Publish agent')", "done(status());"),
            json("Needs testing"))
      << flow.shown();
  ASSERT_EQ(page("[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent === 'Runs')",
                 "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Runs').click(); "
                 "done(true);"),
            json(true));
  ASSERT_EQ(page("button('Test draft') && !button('Test draft').disabled", "button('Test draft').click(); done(true);"),
            json(true));
  EXPECT_EQ(page("status() === 'Ready to publish'"), json(true)) << flow.shown();
  ASSERT_EQ(page("button('Publish agent') && !button('Publish agent').disabled",
                 "button('Publish agent').click(); done(true);"),
            json(true))
      << flow.shown();
  // Waiting for either toast and comparing its text puts the error's own words in the failure
  // output.
  EXPECT_EQ(page("q('.tamsu-toast-success') || q('.tamsu-toast-error')",
                 "done(q('.tamsu-toast-success, .tamsu-toast-error').textContent);"),
            json("New agent was created and is ready."))
      << flow.shown();
  // The published agent's Blueprint lists no change: nothing was changed since publishing.
  const std::string blueprint =
      "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Blueprint')";
  // The string is a JavaScript expression used twice: as the condition, true once the tab is
  // found, and as the element to click.
  ASSERT_EQ(page(blueprint, blueprint + ".click(); done(true);"), json(true)) << flow.shown();
  // 'Build ready to review' has the same ending, so the condition leaves it out and waits for the
  // line with the count. The second value is null when no element is labelled 'Draft changes'.
  EXPECT_EQ(page("[...document.querySelectorAll('strong')].some((s) => s.textContent.endsWith('ready to review') && "
                 "s.textContent !== 'Build ready to review')",
                 "done([[...document.querySelectorAll('strong')].find((s) => s.textContent.endsWith('ready to "
                 "review')).textContent, q('[aria-label=\"Draft changes\"]')?.innerText ?? null]);"),
            json::parse(R"(["0 changes ready to review", null])"))
      << flow.shown();
  const json created = logged_requests(cloud, "POST", "/v1/cloud/agents");
  // Exactly one request shows that publishing did not create the agent twice, and it makes
  // created[0] valid below.
  ASSERT_EQ(created.size(), 1u) << created.dump().substr(0, 800);
  EXPECT_TRUE(created[0]["body"]["boundaries"].is_array()) << created[0].dump();
  // Another section of the Factory shows no message of the build.
  ASSERT_EQ(page("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith('Lib'))",
                 "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith('Lib')).click(); "
                 "done(true);"),
            json(true));
  // The toast is looked for only once the Lib tab is selected, so the answer describes the new
  // section and not the one being left.
  EXPECT_EQ(page("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith('Lib'))"
                 ".getAttribute('aria-selected') === 'true'",
                 "done(!q('.tamsu-toast'));"),
            json(true))
      << flow.shown();
  ASSERT_TRUE(flow.click("button[aria-label='Start a chat']"));
  ASSERT_EQ(page("[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Chat with agent')",
                 "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Chat with "
                 "agent').click(); done(true);"),
            json(true));
  // Its chat answers as the agent: the answer's row is labelled with the agent's name.
  const std::string offered =
      "[...(q('ul[aria-label=Agents]')?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'New agent')";
  ASSERT_EQ(page(offered, offered + ".click(); done(true);"), json(true)) << flow.shown();
  // The match is limited to a workspace host that is not hidden, so a message box in a hidden one
  // does not count.
  ASSERT_EQ(page("!q('.tamsu-start-chat') && q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')"),
            json(true))
      << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string("plan a trip") + kEnterKey));
  // The user's own row holds 'plan a trip' without 'Echo: ' and is filtered out. One answer gives
  // ["New agent"]; a second row with the echo would add an entry and fail.
  EXPECT_EQ(
      page("transcript().includes('Echo: plan a trip')",
           "done([...document.querySelectorAll('[role=log] [data-message-key]')].filter((r) => "
           "r.innerText.includes('Echo: plan a trip')).map((r) => r.querySelector('.tamsu-sender')?.textContent));"),
      json::parse(R"(["New agent"])"))
      << flow.shown();

  // The new agent is private: its Agent page deletes it, after asking, and the cloud archives it.
  ASSERT_EQ(page("nav('Factory')", "nav('Factory').click(); done(true);"), json(true));
  const std::string agent_tab =
      "[...document.querySelectorAll('[aria-label=\"Factory sections\"] [role=tab]')].find((t) => "
      "t.textContent.startsWith('Agent'))";
  ASSERT_EQ(page(agent_tab, agent_tab + ".click(); done(true);"), json(true));
  const std::string new_agent =
      "[...document.querySelectorAll('.tamsu-agent-list button')].find((b) => b.textContent.startsWith('New agent'))";
  ASSERT_EQ(page(new_agent, new_agent + ".click(); done(true);"), json(true)) << flow.shown();
  ASSERT_EQ(page("button('Delete agent')", "button('Delete agent').click(); done(true);"), json(true)) << flow.shown();
  // The first click only opens the question. The wait needs the dialog named after this agent
  // before 'Delete' is pressed.
  ASSERT_EQ(page("q('[aria-label=\"Delete New agent\"]') && button('Delete')", "button('Delete').click(); done(true);"),
            json(true))
      << flow.shown();
  // The leading ! applies to the result of find, so the second value is true only when the agent's
  // button has left the list.
  EXPECT_EQ(page("q('.tamsu-toast-success') || q('.tamsu-toast-error')",
                 "done([q('.tamsu-toast-success, .tamsu-toast-error').textContent, !" + new_agent + "]);"),
            json::parse(R"(["Deleted New agent.", true])"))
      << flow.shown();
  const json deleted = logged_requests(cloud, "DELETE", "/v1/cloud/agents/cloud_agent_");
  EXPECT_EQ(deleted.size(), 1u) << deleted.dump().substr(0, 400);

  // A contact's agent shared with the chats she is in is listed to inspect, not to build.
  OtherDevice bea;
  ASSERT_TRUE(bea.sign_up("bea@example.test", "Bea"));
  // The token comes from the window's own signed-in session, so the contact is made between Bea
  // and the account this window uses.
  ASSERT_TRUE(become_contacts(bea, session.invoke("cloud_session_load")["value"]["token"].get<std::string>(), account));
  ASSERT_TRUE(bea.call("POST", "/v1/cloud/agents",
                       {{"name", "Scout"},
                        {"role", "Researcher"},
                        {"systemPrompt", "Find."},
                        {"accessScope", "participant_conversations"}})
                  .contains("agent"));
  ASSERT_EQ(page(agent_tab, agent_tab + ".click(); done(true);"), json(true));
  const std::string scout =
      "[...document.querySelectorAll('.tamsu-agent-list button')].find((b) => b.textContent.startsWith('Scout'))";
  ASSERT_EQ(page(scout, scout + ".click(); done(true);"), json(true)) << flow.shown();
  // The missing 'Edit in Build' button proves something only once the inspection view is shown, so
  // its text is awaited first. That also lets the body read innerText without a null check.
  EXPECT_EQ(page("q('.tamsu-agent-inspection')?.innerText.includes('People in my chats can mention it')",
                 "done(!button('Edit in Build') && q('.tamsu-agent-inspection').innerText.includes('Shared by Bea'));"),
            json(true))
      << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
