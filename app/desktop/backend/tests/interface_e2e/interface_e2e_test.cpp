// The interface in the real program, end to end: tamsu-desktop-e2e (the
// interface built for the fake cloud on 127.0.0.1:17081) under WebKitWebDriver
// on the private display, against the node fake cloud.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_desktop_services.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

constexpr const char* kArrowDownKey = "\xEE\x80\x95";
constexpr const char* kTabKey = "\xEE\x80\x84";

TEST(InterfaceEndToEnd, TheSignInPageWithTheBridgeGrantScopeAndViews) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/log")) << "the fake cloud did not start";
  testing::FakeStatusNotifierWatcher panel;
  // The desktop names a font of its own, none of those the font set-up prefers for system-ui.
  testing::TempDir desktop_settings("desktop-settings");
  std::filesystem::create_directories(desktop_settings.path() / "gtk-3.0");
  std::ofstream(desktop_settings.path() / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-font-name=DejaVu Sans Mono 11\n";
  const core::env::ScopedOverride desktop_font("XDG_CONFIG_DIRS", desktop_settings.path().string());
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";

  // The status item comes after the page's first paint, not beside the requests that paint waits on.
  const json painted =
      session.run(when("performance.getEntriesByType('paint').length > 0",
                       "done(performance.timeOrigin + performance.getEntriesByType('paint')[0].startTime);"));
  ASSERT_TRUE(panel.wait_for_item(10s)) << "the status item never registered";
  const double registered =
      std::chrono::duration<double, std::milli>(panel.registered_at()->time_since_epoch()).count();
  EXPECT_GT(registered, painted.get<double>()) << std::fixed << registered - painted.get<double>() << " ms";

  // The sign-in page, the native shell, and what the page may reach.
  EXPECT_EQ(session.run(when("document.body.innerText.includes('Welcome to Tamsu')", R"JS(
    const t = window.__TAMSU__;
    const outcome = (p) => p.then((value) => ({value}), (error) => ({error}));
    Promise.all([
      outcome(t.invoke("plugin:app|version", {})),
      outcome(t.invoke("plugin:fs|read_file", {path: "/etc/passwd"})),
      outcome(t.invoke("plugin:http|fetch", {method: "GET", url: "http://127.0.0.1:17082/", headers: [], body: null})),
      outcome(t.invoke("plugin:http|fetch", {method: "GET", url: "http://localhost:17081/", headers: [], body: null})),
      outcome(t.invoke("plugin:tray|new", {})),
    ]).then((answers) => {
      let evalBlocked = false;
      try { eval("1"); } catch (e) { evalBlocked = true; }
      done({answers, native: document.documentElement.classList.contains("tamsu-native-shell"),
            subtle: typeof crypto.subtle, indexedDB: typeof indexedDB, label: t.label, evalBlocked});
    });)JS")),
            json::parse(R"({"answers":[{"value":"0.0.2-beta.3"},
              {"error":"plugin:fs|read_file not allowed by ACL"},
              {"error":"url not allowed on the configured scope: http://127.0.0.1:17082/"},
              {"error":"url not allowed on the configured scope: http://localhost:17081/"},
              {"error":"new is not available on this desktop"}],
              "native":true,"subtle":"object","indexedDB":"object","label":"main","evalBlocked":true})"));

  // The page is drawn in the desktop's font, at its own sizes and weights.
  EXPECT_EQ(session.run(when("document.querySelector('.app-sign-in-page h1')", R"JS(
    const h1 = document.querySelector(".app-sign-in-page h1");
    const width = (family) => {
      const probe = document.createElement("span");
      const style = getComputedStyle(h1);
      probe.style.cssText = `position: absolute; white-space: nowrap; font: ${style.fontWeight} ${style.fontSize} ${family}`;
      probe.textContent = h1.textContent;
      document.body.append(probe);
      const w = probe.getBoundingClientRect().width;
      probe.remove();
      return w;
    };
    const range = document.createRange();
    range.selectNodeContents(h1);
    const drawn = range.getBoundingClientRect().width;
    done({desktop: Math.abs(drawn - width('"DejaVu Sans Mono"')) < 0.5, sans: Math.abs(drawn - width("sans-serif")) < 0.5});)JS")),
            json({{"desktop", true}, {"sans", false}}));

  // The page reaches the fake cloud on the port it took at start, which the build never knew: its origin
  // is the one the program was given, inside the HTTP scope and the page's connect policy.
  EXPECT_EQ(
      session.run(
          "window.__TAMSU__.invoke('plugin:http|fetch', {method: 'GET', url: " + json(kCloud + "/__fake/log").dump() +
          ", headers: [], body: null}).then((rid) => fetch(" + json(kCloud + "/__fake/log").dump() +
          ", {mode: 'no-cors'}).then((r) => done({origin: window.__TAMSU_CLOUD_ORIGIN__, rid: typeof rid, "
          "direct: r.type}), (e) => done({origin: window.__TAMSU_CLOUD_ORIGIN__, rid: typeof rid, direct: "
          "String(e)})), (e) => done(String(e)));"),
      json({{"origin", kCloud}, {"rid", "number"}, {"direct", "opaque"}}));

  // For the benchmark figures: the web view's first paint of the page.
  const json paint = session.run(
      "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint') || "
      "performance.getEntriesByType('paint')[0]; done(p ? p.startTime : null);");
  RecordProperty("first_paint_ms", paint.dump());
  std::printf("web view first paint: %s ms\n", paint.dump().c_str());

  // Each window view by its query.
  for (const auto& [query, selector] : std::vector<std::pair<std::string, std::string>>{
           {"?authPopup=1&callWindow=1", ".app-auth-popup"},
           {"?callWindow=1&callWindowRequest=r1", ".app-call-window-shell"},
           {"?mediaPreview=1", ".app-attachment-media-empty"}}) {
    session.request("POST", "/session/" + session.session_id() + "/url",
                    {{"url", "tamsu://localhost/index.html" + query}});
    EXPECT_EQ(session.run(when("document.querySelector('" + selector + "')", "done(true);")), json(true)) << query;
  }
}

// A user signs up on the fake cloud in the real window and chats with the
// local agent, whose provider is the fake model server.
TEST(InterfaceEndToEnd, ASignedUpUserChatsWithTheLocalAgent) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  // The account's storage holds the settings the terminal would write: the fake model server.
  const std::string account = "acct_e2echat0001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(account));
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);

  // Sign up; the gate opens on the workspace.
  ASSERT_TRUE(sign_up(flow, "chat@example.test"));
  EXPECT_EQ(session.invoke("cloud_session_load")["value"]["accountId"], json(account));

  // The settings' provider is access: no banner asks for one.
  EXPECT_EQ(session.run("done(document.body.innerText.includes('No provider connected yet'));"), json(false));

  // Nothing chosen yet: the empty selection says so under its own title. Escape closes the "+" popover wherever
  // the focus is; "Chat with agent" › the own agent opens a new session, ready for its first message.
  const std::string title = "q('.tamsu-conversation-header h2')?.textContent";
  const std::string empty = "document.body.innerText.includes('No chat selected')";
  EXPECT_EQ(flow.when(title + " === '# Chats'", "done(" + empty + ");"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.click("button[aria-label='Start a chat']"));
  ASSERT_EQ(flow.when("q('.tamsu-start-chat')"), json(true));
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", kEscapeKey));
  EXPECT_EQ(flow.when("!q('.tamsu-start-chat')"), json(true)) << "Escape left the popover open";
  ASSERT_TRUE(flow.click("button[aria-label='Start a chat']"));
  const std::string with_agent =
      "[...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === 'Chat with agent')";
  ASSERT_EQ(flow.when(with_agent, with_agent + ".click(); done(true);"), json(true));
  // The own agent stands first, as the account's private chat.
  ASSERT_EQ(
      flow.when("q('ul[aria-label=Agents] button')",
                "const b = q('ul[aria-label=Agents] button'); const said = [b.textContent.includes('Private Cloud "
                "agent chat'), document.getElementById(b.getAttribute('aria-describedby'))?.textContent.startsWith("
                "'Chat privately with ')]; b.click(); done(said);"),
      json({true, true}));
  EXPECT_EQ(flow.when("!q('.tamsu-start-chat') && " + title + " === '# New session'", "done(" + empty + ");"),
            json(false))
      << flow.shown();

  // A new chat: the tool call stands in the answer's timeline.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "tool:ls {\"path\": \".\"}"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Tool finished:') && "
                      "q('.tamsu-tool-summary button')?.textContent.includes('completed')",
                      "const summary = q('.tamsu-tool-summary button').textContent; "
                      "q('.tamsu-tool-summary button').click(); done(summary);"),
            json("Used 1 tool · completed"));
  EXPECT_EQ(flow.when("q('.tamsu-tool-row')", "done(q('.tamsu-tool-row').getAttribute('aria-label'));"),
            json("ls, done"))
      << flow.shown();

  // The agent starts a background session: its card under the answer shows the status of the session whose
  // copy this window keeps in the cloud (whether the child ran or found the one fake model busy) and opens it
  // beside the chat.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]",
                        "tool:task_operator {\"action\": \"spawn\", \"taskName\": \"tidy_notes\", \"taskTitle\": "
                        "\"Tidy the notes\", \"message\": \"tidy the notes\"}"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  const std::string card = "q('[role=group][aria-label=\"Background session\"]')?.textContent";
  EXPECT_EQ(flow.when("/^AgentTidy the notesStatus: (Running|Done|Failed)Open$/.test(" + card + ")"), json(true))
      << flow.shown();
  bool copied = false;
  for (int i = 0; i < 100 && !copied; ++i) {
    for (const json& w : cloud.get("/__fake/subsessions").value_or(json::object()).value("writes", json::array()))
      copied = copied || w["body"].value("title", "") == "Tidy the notes";
    if (!copied) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(copied) << "the background session's copy never reached the cloud";
  ASSERT_TRUE(flow.click("button[aria-label='Open background agent session: Tidy the notes']"));
  EXPECT_EQ(flow.when("q('aside[aria-label=\"Agent thread · Tidy the notes\"]')"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.click("aside button[aria-label='Close side chat']"));

  // The answer streams in; a second message waits as "Queued next" and goes after it.
  // (The model holds the rest of its answer until the test lets it go.) The back end says when the turn
  // moves on, and what the page reads on that word still shows the answers whole.
  session.run(
      "window.__turnChanges = []; window.__TAMSU__.listen('tamsu://chat-turn-changed', (e) => "
      "window.__turnChanges.push(e.payload.turnId)); done(true);");
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hold:first"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Echo: held first') && !transcript().includes('released')"), json(true))
      << "no part of the answer was shown before its end";
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "after the first"));
  ASSERT_TRUE(flow.click("button[aria-label='Queue message for this session']")) << flow.shown();
  EXPECT_EQ(flow.when("q('.tamsu-queued')", "done(q('.tamsu-queued .tamsu-chip').textContent);"), json("Queued next"));
  ASSERT_TRUE(cloud.get(std::string(kModelServer) + "/__fake/release/first"));
  EXPECT_EQ(
      flow.when("transcript().includes('Echo: after the first') && !q('.tamsu-queued')",
                "const t = transcript(); done(t.indexOf('held first released') < t.indexOf('Echo: after the first'));"),
      json(true));
  // (Both turns at least; the one before may still have been finishing.)
  EXPECT_GE(session.run("done(new Set(window.__turnChanges).size);").get<int>(), 2);

  // Rename, then a second chat; pinning the first puts it back on top.
  const std::string first = "tool:ls {\"path\": \".\"}";
  ASSERT_EQ(flow.when("row(" + json(first).dump() + ")", "done(menu(" + json(first).dump() + ", 'Rename…'));"),
            json(true));
  std::string erase;
  for (std::size_t i = 0; i < first.size(); ++i) erase += kBackspaceKey;
  ASSERT_TRUE(flow.type("input[aria-label='Session title']", erase + "Listing chat" + kEnterKey));
  EXPECT_EQ(flow.when("row('Listing chat')", "done(rail()[0].querySelector('.tamsu-rail-title').textContent);"),
            json("Listing chat"));
  ASSERT_TRUE(flow.click("button[aria-label='New My agent session']"));
  EXPECT_EQ(flow.when(title + " === '# New session'", "done(" + empty + ");"), json(false)) << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "second chat"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Echo: second chat') && row('second chat')",
                      "done(rail().map((r) => r.querySelector('.tamsu-rail-title').textContent));"),
            json::parse(R"(["second chat", "Listing chat"])"));
  // "/copy" puts the latest answer on the clipboard and "/reload" reads the chat and provider access again; each
  // says so in the chat. (Sent with the Enter key: the page may write the clipboard only while a key or click of
  // the user's own is that recent.)
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string("/copy") + kEnterKey));
  ASSERT_EQ(flow.when("transcript().includes('Copied the latest assistant response to your clipboard.')"), json(true))
      << flow.shown();
  // Pasted back into the composer, then taken out again.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string(kControlKey) + "v" + kNullKey));
  EXPECT_EQ(flow.when("q('textarea[aria-label=Message]').value", "done(q('textarea[aria-label=Message]').value);"),
            json("Echo: second chat"));
  ASSERT_TRUE(flow.clear("textarea[aria-label=Message]"));
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "/reload"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Reloaded desktop chat state, auth, and slash commands.')",
                      "done(q('textarea[aria-label=Message]').value);"),
            json(""))
      << flow.shown();
  // An edit the agent makes stands as a row of its own: the file with what it added and removed and the diff (shown
  // at first, folded and unfolded); Undo puts the file back. The chat's folder is the window's private HOME, so the
  // file goes with it.
  std::string workspace =
      session.invoke("desktop_chat_state", {{"activeSessionId", nullptr}})["value"].value("cwd", "");
  if (workspace.starts_with("~")) workspace = core::env::get("HOME").value_or("") + workspace.substr(1);
  ASSERT_EQ(std::filesystem::path(workspace), session.home());
  const std::filesystem::path edited = std::filesystem::path(workspace) / "edit-row-e2e.txt";
  std::ofstream(edited) << "buy milk\nand bread\n";
  ASSERT_TRUE(
      flow.type("textarea[aria-label=Message]",
                R"(tool:edit {"path": "edit-row-e2e.txt", "edits": [{"oldText": "milk", "newText": "oat milk"}]})"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  const std::string edit_row = "q('.tamsu-row-edit')";
  const std::string fold = "q('.tamsu-row-edit button[aria-expanded]')";
  EXPECT_EQ(
      flow.when(edit_row + " && " + edit_row + ".querySelector('.tamsu-diff')",
                "done({text: [..." + edit_row +
                    ".querySelector('.tamsu-edit-file').children].map((c) => c.textContent).join(' '), "
                    "added: " +
                    edit_row + ".querySelector('.tamsu-diff-add')?.innerText.trim(), fold: " + fold +
                    ".getAttribute('aria-label')});"),
      json::parse(
          R"({"text": "edit-row-e2e.txt +1 -1 Open Undo ▾", "added": "1\t+buy oat milk", "fold": "Collapse diff preview"})"))
      << flow.shown();
  ASSERT_EQ(flow.when(fold, fold + ".click(); done(true);"), json(true));
  EXPECT_EQ(
      flow.when("!" + edit_row + ".querySelector('.tamsu-diff')", "done(" + fold + ".getAttribute('aria-label'));"),
      json("Expand diff preview"));
  const std::string undo = "[..." + edit_row + ".querySelectorAll('button')].find((b) => b.textContent === 'Undo')";
  ASSERT_EQ(flow.when(undo, undo + ".click(); done(true);"), json(true));
  EXPECT_EQ(flow.when("[..." + edit_row + ".querySelectorAll('button')].some((b) => b.textContent === 'Undone')"),
            json(true))
      << flow.shown();
  {
    std::ifstream in(edited);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "buy milk\nand bread\n");
  }
  std::filesystem::remove(edited);
  // The chat's Artifacts page lists the edited file among its related changed files, as an edit row's file; then
  // back to its messages.
  const auto destination = [](const std::string& name) {
    return "[...document.querySelectorAll('[role=tablist][aria-label=\"Session destinations\"] [role=tab]')].find("
           "(t) => t.textContent === '" +
           name + "')";
  };
  ASSERT_EQ(flow.when(destination("Artifacts"), destination("Artifacts") + ".click(); done(true);"), json(true));
  const std::string related = "[...(q('ul[aria-label=\"Related changed files\"]')?.children ?? [])]";
  EXPECT_EQ(flow.when(related + ".some((r) => r.innerText.includes('edit-row-e2e.txt'))",
                      "done(" + related +
                          ".find((r) => r.innerText.includes('edit-row-e2e.txt')).innerText.includes('Related "
                          "edited file'));"),
            json(true))
      << flow.shown();
  ASSERT_EQ(flow.when(destination("Messages"), destination("Messages") + ".click(); done(true);"), json(true));

  // "@" opens the references; the keys move through them and Tab takes "Local path". A folder typed after "@"
  // lists its files; Escape closes the menu until the name changes, and Enter takes the file: it is attached and
  // its path written, and goes with the message to the agent.
  testing::TempDir files("mention-files");
  std::ofstream(files.path() / "notes-for-agent.txt") << "remember the milk\n";
  const std::string menu = "q('[role=listbox][aria-label=\"References and mentions\"]')";
  const std::string options =
      "[...(" + menu + "?.querySelectorAll('[role=option]') ?? [])].map((o) => o.firstChild.textContent)";
  const std::string draft = "q('textarea[aria-label=Message]').value";
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "@"));
  EXPECT_EQ(flow.when(menu, "done(" + options + ");"), json::parse(R"(["Attach file…", "Local path", "Web link"])"));
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", std::string(kArrowDownKey) + kTabKey));
  EXPECT_EQ(flow.when(draft + " === '@~/'"), json(true)) << flow.shown();
  const std::string folder = "@" + files.path().string() + "/no";
  ASSERT_TRUE(
      flow.type("textarea[aria-label=Message]", std::string(kBackspaceKey) + kBackspaceKey + kBackspaceKey + folder));
  EXPECT_EQ(flow.when(options + "[0] === 'notes-for-agent.txt'", "done(" + options + ");"),
            json::parse(R"(["notes-for-agent.txt"])"))
      << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", kEscapeKey));
  EXPECT_EQ(flow.when("!" + menu), json(true)) << "Escape left the menu open";
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "t"));
  ASSERT_EQ(flow.when(options + "[0] === 'notes-for-agent.txt'"), json(true)) << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", kEnterKey));
  const std::string attached = files.path().string() + "/notes-for-agent.txt";
  EXPECT_EQ(flow.when("q('.tamsu-composer-attachments')?.textContent.includes('notes-for-agent.txt')",
                      "done(" + draft + ");"),
            json(attached + " "))
      << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "read it"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  // The agent reads the attached file.
  EXPECT_EQ(flow.when("transcript().includes('Echo: Contents of " + attached +
                      "') && transcript().includes('remember the milk')"),
            json(true))
      << flow.shown();

  ASSERT_EQ(flow.when("row('Listing chat')", "done(menu('Listing chat', 'Pin'));"), json(true));
  EXPECT_EQ(flow.when("rail()[0]?.querySelector('.tamsu-rail-title').textContent === 'Listing chat'",
                      "done(rail().map((r) => r.querySelector('.tamsu-rail-title').textContent));"),
            json::parse(R"(["Listing chat", "second chat"])"));

  // Archive hides it from the list; the archived view restores it.
  ASSERT_EQ(flow.when("row('Listing chat')", "done(menu('Listing chat', 'Archive'));"), json(true));
  EXPECT_EQ(flow.when("!row('Listing chat') && q('button[aria-label=\"Open archived chats\"]')",
                      "q('button[aria-label=\"Open archived chats\"]').click(); done(true);"),
            json(true));
  ASSERT_EQ(flow.when("row('Listing chat')", "done(menu('Listing chat', 'Restore'));"), json(true));
  EXPECT_EQ(flow.when("!row('Listing chat') && !q('button[aria-label=\"Back to chats\"] .tamsu-count')",
                      "q('button[aria-label=\"Back to chats\"]').click(); done(true);"),
            json(true));
  EXPECT_EQ(flow.when("row('Listing chat') && row('second chat')", "done(rail().length);"), json(2));

  // Escape stops a running answer: what came before the stop stays, marked as stopped.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hold:stopped"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  ASSERT_EQ(flow.when("transcript().includes('Echo: held stopped') && q('button[aria-label=\"Stop response\"]')"),
            json(true))
      << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", kEscapeKey));
  EXPECT_EQ(flow.when("!q('button[aria-label=\"Stop response\"]') && q('.tamsu-stop-notice')",
                      "done({notice: q('.tamsu-stop-notice').textContent, kept: transcript().includes('Echo: held "
                      "stopped')});"),
            json::parse(R"({"notice": "Response stopped", "kept": true})"))
      << flow.shown();
  ASSERT_TRUE(cloud.get(std::string(kModelServer) + "/__fake/release/stopped"));

  // An answer that ends while another chat is shown counts as unread in the title.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hold:unread"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  ASSERT_EQ(flow.when("transcript().includes('Echo: held unread')", "row('Listing chat').click(); done(true);"),
            json(true));
  ASSERT_EQ(flow.when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]') && "
                      "!transcript().includes('held unread')"),
            json(true));
  // Its row says it runs, then that it is done, until it is opened.
  const std::string status = "row('second chat')?.querySelector('.tamsu-row-status')?.textContent";
  EXPECT_EQ(flow.when(status, "done(" + status + ");"), json("Running")) << flow.shown();
  ASSERT_TRUE(cloud.get(std::string(kModelServer) + "/__fake/release/unread"));
  EXPECT_EQ(flow.when("document.title !== 'Tamsu'", "done(document.title);"), json("(1) Tamsu"));
  EXPECT_EQ(flow.when(status + " === 'Done'", "done(" + status + ");"), json("Done")) << flow.shown();
  ASSERT_EQ(flow.when("row('second chat')", "row('second chat').click(); done(true);"), json(true));
  EXPECT_EQ(flow.when("document.title === 'Tamsu' && !(" + status + ")", "done(document.title);"), json("Tamsu"));

  // The composer shows the provider the chat runs on (the settings' own, with no saved credential) and its
  // model, and offers that provider in its menu.
  EXPECT_EQ(flow.when("q('button[aria-label=Model]')?.textContent === 'fake-model' && "
                      "!q('button[aria-label=\"Thinking level\"]').disabled",
                      "done(q('button[aria-label=Provider]').textContent);"),
            json("fake"))
      << flow.shown();
  ASSERT_TRUE(flow.click("button[aria-label=Provider]"));
  EXPECT_EQ(flow.when("q('[role=menu][aria-label=Provider] .model-menu-item')",
                      "done([...document.querySelectorAll('[role=menu][aria-label=Provider] .model-menu-item')].map("
                      "(b) => b.textContent));"),
            json::parse(R"(["fakeSelected"])"))
      << flow.shown();
  // Closed again, so the page below is reached as before.
  ASSERT_TRUE(flow.click("button[aria-label=Provider]"));

  // The chat's scheduled task, kept by the cloud, from its Tasks page: paused, resumed, run now and deleted; the
  // run that answered opens its response in the transcript.
  const json chat = session.invoke("desktop_chat_state", {{"activeSessionId", nullptr}})["value"];
  std::string answer_id;
  std::string answer_text;
  for (const json& m : chat["activeSession"].value("messages", json::array()))
    if (m.value("role", "") == "assistant") {
      answer_id = m.value("entryId", "");
      answer_text = m.value("text", "");
    }
  ASSERT_FALSE(answer_id.empty() || answer_text.empty()) << chat.dump().substr(0, 400);
  const std::string token = session.invoke("cloud_session_load")["value"]["token"];
  ASSERT_TRUE(call_cloud("POST", "/__fake/scheduled-tasks",
                         {{"taskId", "task_nightly"},
                          {"title", "Nightly check"},
                          {"sessionId", chat["activeSessionId"]},
                          {"lastRunStatus", "completed"},
                          {"schedule", {{"kind", "daily"}, {"time", "22:00"}}},
                          {"runs", {{{"runId", "run_1"}, {"status", "completed"}, {"resultMessage", answer_id}}}}},
                         token));
  const std::string tasks =
      "[...document.querySelectorAll('[role=tablist][aria-label=\"Session destinations\"] "
      "[role=tab]')].find((t) => t.textContent === 'Tasks')";
  const std::string control =
      "(name) => [...(q('[aria-label=\"Nightly check controls\"]')?.querySelectorAll("
      "'button') ?? [])].find((b) => b.textContent === name && !b.disabled)";
  const auto press = [&](const std::string& ready, const std::string& button) {
    return flow.when("(" + control + ")(" + json(button).dump() + ") && " + ready,
                     "(" + control + ")(" + json(button).dump() + ").click(); done(true);");
  };
  ASSERT_EQ(flow.when(tasks, tasks + ".click(); done(true);"), json(true));
  const std::string task = "(q('ul[aria-label=\"Scheduled tasks\"]')?.innerText ?? '')";
  ASSERT_EQ(press(task + ".includes('Last run completed')", "Pause"), json(true)) << flow.shown();
  ASSERT_EQ(press(task + ".includes('Paused')", "Resume"), json(true)) << flow.shown();
  ASSERT_EQ(press(task + ".includes('Last run completed')", "Run now"), json(true)) << flow.shown();
  const std::string answered = "q('ul[aria-label=\"Nightly check runs\"] button')";
  ASSERT_EQ(flow.when(task + ".includes('2 runs') && " + task + ".includes('Run is still in progress.') && " + answered,
                      answered + ".click(); done(true);"),
            json(true))
      << flow.shown();
  EXPECT_EQ(flow.when("q('.tamsu-row-highlight')",
                      "done(q('.tamsu-row-highlight').innerText.includes(" + json(answer_text).dump() + "));"),
            json(true))
      << flow.shown();
  ASSERT_EQ(flow.when(tasks, tasks + ".click(); done(true);"), json(true));
  ASSERT_EQ(press("true", "Delete"), json(true)) << flow.shown();
  EXPECT_EQ(flow.when("q('[aria-label=\"Tasks destination\"]') && !q('ul[aria-label=\"Scheduled tasks\"]')"),
            json(true))
      << flow.shown();
  std::vector<std::string> changes;
  for (const json& entry : cloud.get("/__fake/log").value_or(json::array())) {
    const std::string path = entry.value("path", "");
    if (path.starts_with("/v1/cloud/scheduled-tasks/task_nightly") && entry.value("method", "") != "GET")
      changes.push_back(entry.value("method", "") + " " +
                        path.substr(std::string("/v1/cloud/scheduled-tasks/task_nightly").size()));
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"POST /pause", "POST /resume", "POST /run-now", "DELETE "}));

  // A file another account's device recorded for this chat shows on its Artifacts page.
  OtherDevice bea;
  ASSERT_TRUE(bea.sign_up("bea@example.test", "Bea"));
  ASSERT_TRUE(bea.call("POST", "/v1/cloud/session-activity/artifacts",
                       {{"sessionId", chat["activeSessionId"]}, {"artifactId", "notes/figures.csv"}})
                  .is_object());
  const std::string artifacts_tab =
      "[...document.querySelectorAll('[role=tablist][aria-label=\"Session destinations\"] [role=tab]')].find((t) => "
      "t.textContent === 'Artifacts')";
  ASSERT_EQ(flow.when(artifacts_tab, artifacts_tab + ".click(); done(true);"), json(true));
  EXPECT_EQ(flow.when("q('[aria-label=\"Generated artifacts\"]')?.innerText.includes('figures.csv')",
                      "done(q('[aria-label=\"Generated artifacts\"]').innerText.includes('Cloud artifact from ' + " +
                          json(bea.account()).dump() + "));"),
            json(true))
      << flow.shown();

  // The chat list's edge dragged far to the right stops at the widest the window allows (its width less the
  // navigation and the main column's minimum), and the width it took is kept when the page loads again.
  const std::string edge = "q('[role=separator][aria-label=\"Resize chat list\"]')";
  const json dragged = flow.when(
      edge,
      "const e = " + edge +
          "; const r = e.getBoundingClientRect(); const at = (x) => ({bubbles: true, pointerId: 1, "
          "button: 0, clientX: x, clientY: r.top + 50}); e.dispatchEvent(new PointerEvent('pointerdown', at(r.left))); "
          "e.dispatchEvent(new PointerEvent('pointermove', at(r.left + 2000))); e.dispatchEvent(new "
          "PointerEvent('pointerup', "
          "at(r.left + 2000))); setTimeout(() => done({rail: "
          "Math.round(q('.tamsu-session-rail').getBoundingClientRect().width), "
          "widest: window.innerWidth - 72 - 600}), 100);");
  ASSERT_TRUE(dragged.is_object()) << dragged.dump();
  EXPECT_EQ(dragged["rail"], dragged["widest"]) << dragged.dump();
  ASSERT_TRUE(session.run("location.reload(); done(true);").is_boolean());
  EXPECT_EQ(flow.when("q('.tamsu-session-rail') && row('second chat')",
                      "done(Math.round(q('.tamsu-session-rail').getBoundingClientRect().width));"),
            dragged["rail"])
      << flow.shown();
}

// Without any provider (no settings, no credentials) the agent chat asks for
// one, and sending opens the authentication instead of starting a turn.
TEST(InterfaceEndToEnd, WithoutAnyProviderTheAgentChatAsksForOne) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=acct_e2enoprov01"));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "noprovider@example.test"));

  EXPECT_EQ(flow.when("document.body.innerText.includes('No provider connected yet')",
                      "done([...document.querySelectorAll('button')].some((b) => b.textContent === "
                      "'Open authentication'));"),
            json(true))
      << flow.shown();
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "hello"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("document.body.innerText.includes('No provider configured yet.') && "
                      "[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent === 'Authentication' && "
                      "t.getAttribute('aria-selected') === 'true')"),
            json(true))
      << flow.shown();

  // The message stays, in a chat of its own named by it, answered by Tamsu's failed reply; both are kept, so the
  // chat reads the same after the page loads again.
  const std::string answered =
      "row('hello') && transcript().includes('hello') && "
      "[...document.querySelectorAll('.tamsu-row-error')].some((e) => e.textContent.startsWith('Failed: No provider "
      "configured yet.'))";
  const std::string header = "done(q('.tamsu-conversation-header h2')?.textContent);";
  EXPECT_EQ(flow.when(answered, header), json("# hello")) << flow.shown();
  ASSERT_TRUE(session.run("location.reload(); done(true);").is_boolean());
  // (Chosen again until it shows: the page may still settle on its first conversation after the click.)
  EXPECT_EQ(flow.when("row('hello') && (q('.tamsu-conversation-header h2')?.textContent === '# hello' || "
                      "(row('hello').click(), false)) && " +
                          answered,
                      header),
            json("# hello"))
      << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
