// A project in the real window: made from a folder on disk, a chat moved into
// it from its detail rail, and a report of that folder previewed from the
// rail's Artifacts page by the back end's preview command.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

// Clicks the first button under `scope` whose text is `text`.
std::string press(const std::string& scope, const std::string& text) {
  const std::string find = "[...document.querySelectorAll(" + json(scope + " button").dump() +
                           ")].find((b) => b.textContent.trim() === " + json(text).dump() + ")";
  return "const b = " + find + "; if (b) b.click(); done(Boolean(b));";
}

// Whether a button under `scope` reads `text`.
std::string has_button(const std::string& scope, const std::string& text) {
  return "[...document.querySelectorAll(" + json(scope + " button").dump() +
         ")].some((b) => b.textContent.trim() === " + json(text).dump() + ")";
}

TEST(ProjectsEndToEnd, AProjectFromAFolderTakesAChatAndPreviewsItsReport) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/reset")) << "the fake cloud did not start";
  const std::string account = "acct_e2eproject01";
  ASSERT_TRUE(cloud.get("/__fake/next-account?id=" + account));
  testing::TempDir app_data("desktop-app-data");
  core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  ASSERT_TRUE(write_fake_model_settings(account));
  testing::TempDir folder("site");
  std::filesystem::create_directories(folder.path() / "reports");
  std::ofstream(folder.path() / "reports" / "summary.md") << "# Launch summary\n\nEverything shipped on time.\n";
  const std::string root = folder.path().string();

  DesktopSession session(TAMSU_DESKTOP_E2E_BIN, {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  ASSERT_TRUE(sign_up(flow, "projects@example.test"));

  // A chat with the local agent, to be moved into the project.
  ASSERT_TRUE(flow.type("textarea[aria-label=Message]", "plan the launch"));
  ASSERT_TRUE(flow.click("button.tamsu-send"));
  ASSERT_EQ(flow.when("transcript().includes('Echo: plan the launch')"), json(true)) << flow.shown();

  // The project from the folder.
  ASSERT_EQ(flow.when("true", press("nav[aria-label=Navigation]", "Projects")), json(true));
  ASSERT_EQ(flow.when("q('aside[aria-label=Projects]')", press("aside[aria-label=Projects]", "Create project")),
            json(true));
  ASSERT_TRUE(flow.type("[role=dialog][aria-label='Create project'] input", root));
  ASSERT_EQ(flow.when("!q('[role=dialog][aria-label=\"Create project\"] .sign-in-actions button:last-child').disabled",
                      press("[role=dialog][aria-label='Create project']", "Create project")),
            json(true));
  ASSERT_EQ(flow.when("!q('[role=dialog][aria-label=\"Create project\"]') && "
                      "q('aside[aria-label=Projects]').textContent.includes('0 sessions')"),
            json(true))
      << flow.shown();

  // The chat moves in from the rail's Info page.
  const std::string rail = "aside[aria-label='Session details']";
  ASSERT_EQ(flow.when("q(" + json(rail).dump() + ")", press(rail + " [role=tablist]", "Info")), json(true));
  ASSERT_EQ(
      flow.when("q(" + json(rail).dump() + ").textContent.includes('Move chat here')", press(rail, "Move chat here")),
      json(true))
      << flow.shown();
  EXPECT_EQ(flow.when("q('aside[aria-label=Projects]').textContent.includes('1 sessions')"), json(true))
      << flow.shown();

  // Its Context tells the moved session's state; its Tasks and Artifacts have nothing of it yet.
  ASSERT_EQ(flow.when("true", press(rail + " [role=tablist]", "Context")), json(true));
  EXPECT_EQ(
      flow.when("q(" + json(rail).dump() + ").innerText.includes('Session status')",
                "const t = q(" + json(rail).dump() +
                    ").innerText; done([t.includes('Echo: plan the launch'), /Session status\\s+Active/.test(t)]);"),
      json({true, true}))
      << flow.shown();
  ASSERT_EQ(flow.when("true", press(rail + " [role=tablist]", "Tasks")), json(true));
  EXPECT_EQ(flow.when("q(" + json(rail).dump() +
                      ").innerText.includes('No planning or execution task activity in this project session yet.')"),
            json(true))
      << flow.shown();

  // The report is previewed from the project folder.
  ASSERT_EQ(flow.when("true", press(rail + " [role=tablist]", "Artifacts")), json(true));
  EXPECT_EQ(flow.when("q(" + json(rail).dump() + ").innerText.includes('No generated or related project files yet.')"),
            json(true))
      << flow.shown();
  const std::string files = rail + " ul[aria-label='Project files']";
  ASSERT_EQ(flow.when(has_button(files, "reports/"), press(files, "reports/")), json(true)) << flow.shown();
  ASSERT_EQ(flow.when(has_button(files, "summary.md"), press(files, "summary.md")), json(true)) << flow.shown();
  EXPECT_EQ(flow.when("q(" + json(rail).dump() + ").innerText.includes('Everything shipped on time.')",
                      "done(q(" + json(rail + " .project-files").dump() + ").innerText.includes('Launch summary'));"),
            json(true))
      << flow.shown();

  // "Invite people" leads to the contacts.
  ASSERT_EQ(flow.when("true", press(rail + " [role=tablist]", "Info")), json(true));
  ASSERT_EQ(flow.when(has_button(rail, "Invite people"), press(rail, "Invite people")), json(true)) << flow.shown();
  EXPECT_EQ(flow.when("q('.tamsu-contacts-page')"), json(true)) << flow.shown();
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
