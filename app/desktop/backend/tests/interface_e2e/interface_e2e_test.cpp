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

namespace tamsu::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using program_testing::DesktopSession;

constexpr const char* kCloud = "http://127.0.0.1:17081";

// The node fake cloud, started once for this program.
class FakeCloudProcess {
 public:
  FakeCloudProcess() {
    const auto source = core::env::get("TAMSU_TEST_SOURCE_DIR").value_or(".");
    core::process::Command node;
    node.program = "node";
    node.args = {(std::filesystem::path(source) / "app/desktop/web/fakes/fake-cloud.mjs").string(), "--port", "17081"};
    node.stdout_mode = core::process::Stdio::Null;
    node.stderr_mode = core::process::Stdio::Null;
    child_ = core::process::Child::spawn(node);
    for (int i = 0; i < 200 && !get("/__fake/log"); ++i) std::this_thread::sleep_for(25ms);
  }

  std::optional<json> get(const std::string& path) {
    core::http::HttpRequest req;
    req.url = std::string(kCloud) + path;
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
};

// Runs `body` in the page once `ready` (a JS expression) holds, then done(...).
std::string when(const std::string& ready, const std::string& body) {
  return "const started = Date.now(); const check = () => { if (" + ready + ") { " + body +
         " } else if (Date.now() - started > 15000) { done({timedOut: " + json(ready).dump() +
         ", page: document.documentElement.outerHTML.slice(0, 1500), errors: window.__errors || []}); } else { "
         "setTimeout(check, 50); } }; check();";
}

TEST(InterfaceEndToEnd, TheSignInPageWithTheBridgeGrantScopeAndViews) {
  FakeCloudProcess cloud;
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

}  // namespace
}  // namespace tamsu::desktop
