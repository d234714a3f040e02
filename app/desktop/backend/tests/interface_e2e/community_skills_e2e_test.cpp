// Community skills in the real window: a ClawHub skill found in Lib's
// community browser, reviewed with its files and verdict, installed and
// listed disabled; a skill whose file changed after the review is refused.
// The catalogue is a node fake on a loopback port, reached over plain HTTP,
// which the desktop accepts for a loopback catalogue origin only.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// Each helper is a function that queries the page when called, so it sees the page as drawn at
// that moment. `button` needs the exact trimmed text, while `nav`, `tab` and `result` match only
// how the text starts, which allows for more text after the name. `detail` uses `q` from
// kPageHelpers, so both strings must go into the same script.
constexpr const char* kCommunityHelpers = R"JS(
  const nav = (name) => [...document.querySelectorAll('.tamsu-nav-rail button')].find((b) => b.textContent.startsWith(name));
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const tab = (start) => [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith(start));
  const result = (name) => [...document.querySelectorAll('.tamsu-community-results button')].find((b) => b.textContent.startsWith(name));
  const detail = () => q('.tamsu-community-detail');
)JS";

// The catalogue fake of this program, on a port the system gave it.
class FakeCatalog {
 public:
  // Construction does not check that the fake came up: `origin()` is empty when it never printed
  // its address.
  FakeCatalog() : fake_(start_listening_fake("fake-catalog.mjs")) {}

  const std::string& origin() const { return fake_.origin; }

  // Nothing is returned only when the request could not be sent. The HTTP status is not looked at,
  // and an answer that is not JSON comes back as a discarded value, so ASSERT_TRUE on the result
  // proves that an answer came, not that the fake accepted the body.
  std::optional<json> call(const std::string& method, const std::string& path, const json& body) {
    core::http::HttpRequest req;
    req.method = method;
    req.url = origin() + path;
    req.total_timeout = 5s;
    // The fake is on loopback, so a proxy set in the environment must not get the request.
    req.no_proxy = true;
    if (!body.is_null()) {
      req.headers.add("content-type", "application/json");
      req.body = body.dump();
    }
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
  ListeningFake fake_;
  core::http::HttpClient client_;
};

TEST(CommunitySkillsEndToEnd, AReviewedSkillInstallsDisabledAndOneChangedAfterReviewIsRefused) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  // The fake cloud is shared by the tests of this program, so what earlier ones left in it is
  // cleared first.
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  // Declared before the session, so it is destroyed after it and the catalogue keeps answering
  // while the window lives.
  FakeCatalog catalog;
  ASSERT_TRUE(catalog.call("POST", "/__fake/skill",
                           {{"owner", "ada"},
                            {"slug", "release-notes"},
                            {"displayName", "Release Notes"},
                            {"summary", "Summarise release notes"},
                            {"security", {{"status", "clean"}}},
                            {"files",
                             {{"SKILL.md", "---\nname: release-notes\ndescription: Summarise releases\n---\n# Notes\n"},
                              {"notes/format.md", "Use short bullets.\n"}}}}))
      << "the fake catalogue did not start";
  // Both names start with "Release", so one search for "release" can show the two. This one is
  // kept for the refused install.
  ASSERT_TRUE(
      catalog.call("POST", "/__fake/skill",
                   {{"owner", "bob"},
                    {"slug", "release-radar"},
                    {"displayName", "Release Radar"},
                    {"summary", "Watch releases"},
                    {"files", {{"SKILL.md", "---\nname: release-radar\ndescription: Watch\n---\n# Radar\n"}}}}));
  const std::string account = "acct_e2ecommunity1";
  // Sets the id of the next account created, so it must come before `sign_up`.
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  // Set before the session starts, so that the program gets this new, empty folder. The counts
  // checked below ("My skills 1", a library of size 1) rely on no skill being there beforehand.
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(
      TAMSU_DESKTOP_E2E_BIN,
      {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}, {"TAMSU_CLAWHUB_ORIGIN", catalog.origin()}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "curator@example.test"));
  // `flow.when` adds kPageHelpers alone, so scripts that need `nav`, `button` or `result` go
  // through this. When `ready` does not hold within 15 seconds the answer is an object with
  // `timedOut`, which never equals the expected value.
  const auto page = [&](const std::string& ready, const std::string& body = "done(true);") {
    return session.run(std::string(kPageHelpers) + kCommunityHelpers + interface_e2e::when(ready, body));
  };

  ASSERT_EQ(page("nav('Factory')", "nav('Factory').click(); done(true);"), json(true));
  ASSERT_EQ(page("tab('Lib')", "tab('Lib').click(); done(true);"), json(true));
  ASSERT_EQ(page("button('Community')", "button('Community').click(); done(true);"), json(true));
  ASSERT_TRUE(flow.type("input[aria-label='Search community skills']", "release"));
  ASSERT_EQ(page("result('Release Notes') && result('Release Radar')", "result('Release Notes').click(); done(true);"),
            json(true))
      << flow.shown();

  // The review: the verdict and every file, SKILL.md first.
  EXPECT_EQ(page("detail() && detail().querySelectorAll('[role=tab]').length === 2",
                 "done({verdict: detail().querySelector('[data-verdict]').textContent, "
                 "files: [...detail().querySelectorAll('[role=tab]')].map((t) => t.textContent), "
                 "shown: detail().querySelector('pre').textContent});"),
            json({{"verdict", "clean ClawHub reports a clean scan for this version."},
                  {"files", json::array({"SKILL.md", "notes/format.md"})},
                  {"shown", "---\nname: release-notes\ndescription: Summarise releases\n---\n# Notes\n"}}))
      << flow.shown();
  ASSERT_EQ(page("button('Install reviewed skill')", "button('Install reviewed skill').click(); done(true);"),
            json(true));
  // The click returns before the install is done; waiting for the pill keeps the library from
  // being read too early.
  EXPECT_EQ(page("detail() && [...detail().querySelectorAll('.tamsu-pill')].some((p) => p.textContent === "
                 "'Installed')"),
            json(true))
      << flow.shown();
  // Asks the desktop's own command, so the install is checked apart from what the page draws.
  const json library = session.invoke("desktop_skill_library_list");
  ASSERT_TRUE(library.contains("value") && library["value"].is_array()) << library.dump();
  // Stays null when no skill has the name, which the is_object check then reports.
  json installed;
  for (const json& skill : library["value"]) {
    if (skill.value("name", "") == "release-notes") installed = skill;
  }
  ASSERT_TRUE(installed.is_object()) << library.dump();
  // The default is true, so a missing `enabled` field fails as well.
  EXPECT_FALSE(installed.value("enabled", true));
  // Two files: SKILL.md and notes/format.md.
  EXPECT_EQ(installed.value("fileCount", 0), 2) << installed.dump();
  // Listed in My skills, disabled.
  ASSERT_EQ(page("button('My skills 1')", "button('My skills 1').click(); done(true);"), json(true)) << flow.shown();
  EXPECT_EQ(page("[...document.querySelectorAll('.tamsu-lib-body li button')].some((b) => b.textContent === "
                 "'release-notes Disabled')"),
            json(true))
      << flow.shown();

  // A file changed between the review and the install: refused, nothing installed.
  ASSERT_EQ(page("button('Community')", "button('Community').click(); done(true);"), json(true));
  ASSERT_TRUE(flow.type("input[aria-label='Search community skills']", "radar"));
  ASSERT_EQ(page("result('Release Radar')", "result('Release Radar').click(); done(true);"), json(true))
      << flow.shown();
  // The review must be on screen before the file is changed below; otherwise the window could read
  // the new content as the reviewed one, and there would be no difference to refuse.
  ASSERT_EQ(page("detail() && detail().textContent.includes('Release Radar') && button('Install reviewed skill')"),
            json(true))
      << flow.shown();
  ASSERT_TRUE(catalog.call("POST", "/__fake/file",
                           {{"slug", "release-radar"}, {"path", "SKILL.md"}, {"content", "# Radar, now with more\n"}}));
  ASSERT_EQ(page("button('Install reviewed skill')", "button('Install reviewed skill').click(); done(true);"),
            json(true));
  EXPECT_EQ(page("q('.tamsu-community [role=alert]')", "done(q('.tamsu-community [role=alert]').textContent);"),
            json("This community skill changed after review. Inspect the current files before installing."))
      << flow.shown();
  // One entry is still the release-notes skill installed earlier; a second would mean that the
  // refused skill had been stored all the same.
  const json after = session.invoke("desktop_skill_library_list");
  ASSERT_TRUE(after.contains("value")) << after.dump();
  EXPECT_EQ(after["value"].size(), 1u) << after.dump();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
