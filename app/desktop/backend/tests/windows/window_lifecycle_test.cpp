/*
 * Tests bringing up the main window and relaunching the program after an update. The relaunch
 * starts a given program with one flag, in the environment recorded at start-up, and the command
 * asks the app to exit only when that start succeeded. The programs started are shell scripts that
 * run as separate processes and write a marker file, which the tests wait for. The environment
 * must be recorded before start-up code changes it. The last test joins an updater install to the
 * relaunch.
 */
#include "tamsu/desktop/windows/window_lifecycle.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "updater/updater_fixture.hpp"

namespace tamsu::desktop::windows {
namespace {

using desktop::testing::CommandHarness;
using desktop::testing::err;
using desktop::testing::ok;

CommandHarness lifecycle_commands() { return CommandHarness(register_window_lifecycle_commands); }

TEST(WindowLifecycle, TheRelaunchFlagCountsOnlyAsAWholeArgument) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(update_relaunch_requested(V{"tamsu-desktop", "--tamsu-update-relaunch"}));
  EXPECT_TRUE(update_relaunch_requested(V{"--tamsu-update-relaunch"}));
  EXPECT_FALSE(update_relaunch_requested(V{"tamsu-desktop", "--tamsu-update-relaunch=1"}));
  EXPECT_FALSE(update_relaunch_requested(V{"tamsu-desktop", "--TAMSU-UPDATE-RELAUNCH"}));
  EXPECT_FALSE(update_relaunch_requested(V{"tamsu-desktop", "--tamsu-update-relaunc"}));
  // this test program was not started with it
  EXPECT_FALSE(update_relaunch_requested());
}

TEST(WindowLifecycle, ShowAndFocusAsksEachStepAndReportsEachFailure) {
  shell::SharedState unused;
  desktop::testing::FakeApp app;
  ::testing::internal::CaptureStderr();
  // No main window exists yet; this covers a call without one.
  show_and_focus_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  auto& main = app.add_window("main", "", false);
  main.errors["show"] = "no display";
  main.errors["focus"] = "not focusable";
  ::testing::internal::CaptureStderr();
  show_and_focus_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tamsu] Unable to show main window: no display\n[tamsu] Unable to focus main window: not focusable\n");
  // Show failed, yet unminimize and focus were still tried: one failing step does not stop the
  // next, and only failures are printed.
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(WindowLifecycle, RelaunchStartsTheRecordedProgramAndExitsWithTheRestartCode) {
  tamsu::testing::TempDir dir("relaunch");
  const auto marker = dir.path() / "started";
  tamsu::testing::FakeBin bin(dir.path() / "bin");
  // The script writes a .tmp file and renames it, so a marker that exists is already complete and
  // the wait below can test for existence alone.
  const auto program = bin.script("tamsu-desktop", "echo \"$@\" > '" + marker.string() + ".tmp' && mv '" +
                                                       marker.string() + ".tmp' '" + marker.string() + "'");
  auto h = lifecycle_commands();
  h.app.executable_path = program;
  EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), ok("null"));
  EXPECT_EQ(h.app.exits, std::vector<std::optional<int>>{shell::kRestartExitCode});
  // the new instance runs on its own; it was started when the command answered
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    // Up to 200 waits of 10 ms, about two seconds, before the read below decides the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tamsu::testing::read_text(marker), "--tamsu-update-relaunch\n");
}

// The new instance starts from the environment this one started with, as
// the system would start it: what start-up wrote there (the proxy variables,
// the data folder, the account's storage root) is not taken for the user's.
TEST(WindowLifecycle, TheRelaunchedInstanceStartsFromTheStartUpEnvironment) {
  tamsu::testing::TempDir dir("relaunch");
  const auto marker = dir.path() / "started";
  tamsu::testing::FakeBin bin(dir.path() / "bin");
  // ${NAME-unset} prints unset only for a variable that does not exist; one set to an empty value
  // would leave its field blank.
  const auto program =
      bin.script("tamsu-desktop",
                 "echo \"${TAMSU_PROBE_START-unset}|${TAMSU_PROBE_LATER-unset}|${DESKTOP_STARTUP_ID-unset}\" > '" +
                     marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'");
  core::env::ScopedOverride at_start("TAMSU_PROBE_START", "as started");
  core::env::ScopedOverride absent("TAMSU_PROBE_LATER", std::nullopt);
  // the launcher's token of this start is not handed on
  core::env::ScopedOverride token("DESKTOP_STARTUP_ID", "tamsu-start_TIME1");
  // Must run after the three overrides above and before the two below: the snapshot holds the
  // first values, and later changes must not reach the new instance.
  record_start_environment();
  core::env::ScopedOverride changed("TAMSU_PROBE_START", "changed by start-up");
  core::env::ScopedOverride added("TAMSU_PROBE_LATER", "added by start-up");
  auto h = lifecycle_commands();
  h.app.executable_path = program;
  EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), ok("null"));
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first field keeps its recorded value, the second was absent when recorded, and the third
  // was recorded but is withheld from the new instance.
  EXPECT_EQ(tamsu::testing::read_text(marker), "as started|unset|unset\n");
}

TEST(WindowLifecycle, RelaunchOfAProgramThatIsNotAFileFailsAndTheAppGoesOn) {
  tamsu::testing::TempDir dir("relaunch");
  const std::string failure(kRelaunchFailure);
  auto h = lifecycle_commands();
  // A folder exists but is not a regular file, and missing does not exist at all; both give the
  // same failure text.
  for (const auto& program : {dir.path(), dir.path() / "missing"}) {
    h.app.executable_path = program;
    EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), err(failure));
  }
  // a file that cannot be run
  tamsu::testing::write_text(dir.path() / "plain", "not a program");
  h.app.executable_path = dir.path() / "plain";
  EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), err(failure));
  EXPECT_TRUE(h.app.exits.empty());
}

// An update swapped in by the updater, then the relaunch of the program it
// replaced.
class RelaunchAfterUpdate : public updater::fixture::UpdaterTest {};

TEST_F(RelaunchAfterUpdate, TheRelaunchStartsTheVersionThatWasSwappedIn) {
  const std::filesystem::path marker = dir_ / "started";
  // This script writes the marker in place, so the file can exist while still empty; the wait
  // below therefore looks for text and not for existence.
  const std::string desktop = "#!/bin/sh\necho \"new $*\" > '" + marker.string() + "'\n";
  const std::string package = updater::fixture::package_of(desktop);
  // Queued in the order the updater needs them: first the document that points to /p.tar, then the
  // package itself.
  server_.enqueue(tamsu::testing::FakeResponse::json(
      200, document("0.0.3", server_.url("/p.tar"), signed_package(package, *key_, "0.0.3"))));
  server_.enqueue(tamsu::testing::FakeResponse::text(200, package));
  auto updater = make();
  ASSERT_EQ(install(updater), "");

  // The path recorded at start-up now names the new program.
  ASSERT_EQ(start_relaunch(program_), std::nullopt);
  for (int i = 0; i < 200 && tamsu::testing::read_text(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The word new comes from the installed script, which shows that the path in program_ now runs
  // the swapped-in file.
  EXPECT_EQ(tamsu::testing::read_text(marker), "new --tamsu-update-relaunch\n");
}

}  // namespace
}  // namespace tamsu::desktop::windows
