// The interface in the real program, end to end: tamsu-desktop-e2e (the
// interface built for the fake cloud on 127.0.0.1:17081) under WebKitWebDriver
// on the private display, against the node fake cloud.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program/desktop_session.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/cloud_account_paths.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using program_testing::DesktopSession;

constexpr const char* kCloud = "http://127.0.0.1:17081";

constexpr const char* kModelServer = "http://127.0.0.1:18181";

core::process::Child start_fake(const std::string& script, const std::vector<std::string>& args) {
  const auto source = core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
  core::process::Command node;
  node.program = "node";
  node.args = {(std::filesystem::path(source) / "app/desktop/web/fakes" / script).string()};
  node.args.insert(node.args.end(), args.begin(), args.end());
  node.stdout_mode = core::process::Stdio::Null;
  // A fake that fails says why in the test's output.
  node.stderr_mode = core::process::Stdio::Inherit;
  return core::process::Child::spawn(node);
}

// The node fakes of the cloud and of the model server, started once for this program.
class FakeCloudProcess {
 public:
  // The model server answers in pieces 50 ms apart, so a test sees an answer before its end.
  FakeCloudProcess()
      : child_(start_fake("fake-cloud.mjs", {"--port", "17081"})),
        model_(start_fake("fake-model-server.mjs", {"--port", "18181", "--piece-delay-ms", "50"})) {
    for (int i = 0; i < 200 && !get("/__fake/log"); ++i) std::this_thread::sleep_for(25ms);
    for (int i = 0; i < 200 && !get(std::string(kModelServer) + "/v1/models"); ++i) std::this_thread::sleep_for(25ms);
  }

  static FakeCloudProcess& shared() {
    static FakeCloudProcess fakes;
    return fakes;
  }

  // A path of the fake cloud, or a whole address.
  std::optional<json> get(const std::string& path) {
    core::http::HttpRequest req;
    req.url = path.starts_with("http") ? path : std::string(kCloud) + path;
    req.total_timeout = 5s;
    req.no_proxy = true;
    auto sent = client_.send(std::move(req), core::CancellationToken());
    if (!sent) return std::nullopt;
    std::string text;
    sent.response().read_body([&](std::string_view d) {
      text.append(d);
      return true;
    });
    return json::parse(text, nullptr, false);
  }

 private:
  core::http::HttpClient client_;
  core::process::Child child_;
  core::process::Child model_;
};

// Runs `body` in the page once `ready` (a JS expression) holds, then done(...).
std::string when(const std::string& ready, const std::string& body) {
  return "const started = Date.now(); const check = () => { if (" + ready + ") { " + body +
         " } else if (Date.now() - started > 15000) { done({timedOut: " + json(ready).dump() +
         ", page: document.documentElement.outerHTML.slice(0, 1500), errors: window.__errors || []}); } else { "
         "setTimeout(check, 50); } }; check();";
}

TEST(InterfaceEndToEnd, TheSignInPageWithTheBridgeGrantScopeAndViews) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/log")) << "the fake cloud did not start";
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";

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

// Pieces of page script for the chat flow: typing goes through WebDriver's
// keys, so React sees real input events.
constexpr const char* kPageHelpers = R"JS(
  const q = (css) => document.querySelector(css);
  const rail = () => [...document.querySelectorAll('.tamsu-session-rail .tamsu-rail-row')];
  const row = (title) => rail().find((r) => r.querySelector('.tamsu-rail-title')?.textContent === title);
  const transcript = () => q('[role=log][aria-label="Conversation messages"]')?.innerText ?? '';
  const menu = (title, item) => {
    const r = row(title);
    r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 40, clientY: 120}));
    const button = [...document.querySelectorAll('.tamsu-context-menu [role=menuitem]')].find((b) => b.textContent === item);
    if (!button) return false;
    button.click();
    return true;
  };
)JS";

// WebDriver's codes of the Enter and Backspace keys (U+E007, U+E003).
constexpr const char* kEnterKey = "\xEE\x80\x87";
constexpr const char* kBackspaceKey = "\xEE\x80\x83";

class ChatFlow {
 public:
  explicit ChatFlow(DesktopSession& session) : session_(session) {}

  // Waits for `ready` (page script, with the helpers) and answers `body`'s done(...).
  json when(const std::string& ready, const std::string& body = "done(true);") {
    json answer = session_.run(std::string(kPageHelpers) + tamsu::desktop::when(ready, body));
    if (answer.is_object() && answer.contains("timedOut")) answer["page"] = shown();
    return answer;
  }

  // What the workspace shows, for a failure's message.
  std::string shown() {
    const json text = session_.run("done((document.querySelector('.tamsu-workspace') || document.body).innerText);");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }

  std::string element(const std::string& css, int index = 0) {
    const auto found = session_.request("POST", "/session/" + session_.session_id() + "/elements",
                                        {{"using", "css selector"}, {"value", css}});
    if (!found || !(*found)["value"].is_array() || static_cast<int>((*found)["value"].size()) <= index) return "";
    const json& item = (*found)["value"][index];
    return item.begin().value().get<std::string>();
  }

  bool type(const std::string& css, const std::string& text, int index = 0) {
    const std::string id = element(css, index);
    if (id.empty()) return false;
    return session_.request("POST", "/session/" + session_.session_id() + "/element/" + id + "/value", {{"text", text}})
        .has_value();
  }

  bool click(const std::string& css) {
    return when("q(" + json(css).dump() + ") && !q(" + json(css).dump() + ").disabled",
                "q(" + json(css).dump() + ").click(); done(true);") == json(true);
  }

 private:
  DesktopSession& session_;
};

// A user signs up on the fake cloud in the real window and chats with the
// local agent, whose provider is the fake model server.
TEST(InterfaceEndToEnd, ASignedUpUserChatsWithTheLocalAgent) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  // The account's storage holds the settings the terminal would write: the fake model server.
  const std::string account = "acct_e2echat0001";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  core::env::set("APP_DATA_DIR", app_data.path().string());
  const std::filesystem::path storage =
      std::filesystem::path(cloud_account_paths::cloud_account_storage_root(account)).parent_path();
  std::filesystem::create_directories(storage);
  {
    std::FILE* file = std::fopen((storage / "settings.json").c_str(), "w");
    ASSERT_NE(file, nullptr);
    const std::string settings =
        json{{"default_provider", "fake"},
             {"default_model", "fake-model"},
             {"providers", {{{"name", "fake"}, {"base_url", std::string(kModelServer) + "/v1"}}}}}
            .dump();
    std::fwrite(settings.data(), 1, settings.size(), file);
    std::fclose(file);
  }
  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);

  // Sign up; the gate opens on the workspace.
  ASSERT_EQ(flow.when("[...document.querySelectorAll('[role=tab]')].some((t) => t.textContent.trim() === 'Sign up')",
                      "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === "
                      "'Sign up').click(); done(true);"),
            json(true));
  ASSERT_TRUE(flow.type("input[type=email]", "chat@example.test"));
  ASSERT_TRUE(flow.type("input[type=password]", "long enough", 0));
  ASSERT_TRUE(flow.type("input[type=password]", "long enough", 1));
  ASSERT_TRUE(flow.click("button[aria-label='Create account']"));
  ASSERT_EQ(flow.when("q('.app-workspace-host:not([hidden]) textarea[aria-label=Message]')"), json(true));
  EXPECT_EQ(session.invoke("cloud_session_load")["value"]["accountId"], json(account));

  // A new chat: the tool call stands in the answer's timeline.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "tool:ls {\"path\": \".\"}"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(
      flow.when("transcript().includes('Tool finished:') && "
                "q('.tamsu-tool-summary button')?.textContent.includes('completed')",
                "const summary = q('.tamsu-tool-summary button').textContent; "
                "q('.tamsu-tool-summary button').click(); "
                "setTimeout(() => done({summary, tool: q('.tamsu-tool-row')?.getAttribute('aria-label')}), 100);"),
      json::parse(R"({"summary": "Used 1 tool · completed", "tool": "ls, done"})"));

  // The answer streams in; a second message waits as "Queued next" and goes after it.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  words += "end";
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", words));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  // (The request itself holds the words once.)
  EXPECT_EQ(flow.when("transcript().includes('Echo: word0') && transcript().split('word29 end').length === 2"),
            json(true))
      << "no part of the answer was shown before its end";
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "after the first"));
  ASSERT_TRUE(flow.click("button[aria-label='Queue message for this session']"));
  EXPECT_EQ(flow.when("q('.tamsu-queued')", "done(q('.tamsu-queued .tamsu-chip').textContent);"), json("Queued next"));
  EXPECT_EQ(flow.when("transcript().includes('Echo: after the first') && !q('.tamsu-queued')",
                      "const t = transcript(); done(t.indexOf('word29 end') < t.indexOf('Echo: after the first'));"),
            json(true));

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
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "second chat"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  EXPECT_EQ(flow.when("transcript().includes('Echo: second chat') && row('second chat')",
                      "done(rail().map((r) => r.querySelector('.tamsu-rail-title').textContent));"),
            json::parse(R"(["second chat", "Listing chat"])"));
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

  // An answer that ends while another chat is shown counts as unread in the title.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", words));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  ASSERT_EQ(flow.when("transcript().includes('Echo: word0')", "row('Listing chat').click(); done(true);"), json(true));
  EXPECT_EQ(flow.when("document.title !== 'Tamsu'", "done(document.title);"), json("(1) Tamsu"));
  ASSERT_EQ(flow.when("row('second chat')", "row('second chat').click(); done(true);"), json(true));
  EXPECT_EQ(flow.when("document.title === 'Tamsu'", "done(document.title);"), json("Tamsu"));
}

}  // namespace
}  // namespace tamsu::desktop
