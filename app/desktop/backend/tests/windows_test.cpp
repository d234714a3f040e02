/*
 * Runs the backdrop, media preview and window lifecycle commands through the host's one
 * registration function, against a fake app that records what happens to its windows. The command
 * tests build their own harness, add the windows they need, invoke a command with JSON arguments
 * and compare the exact answer, then the state left in the fake. Helpers for layout, theme,
 * address and relaunch flag are also called directly. The relaunch tests start real shell scripts
 * and wait a limited time for a marker file.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/host/host.hpp"
#include "tamsu/desktop/windows/media_preview_window.hpp"
#include "tamsu/desktop/windows/window_backdrop.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"
#include "tamsu/testing/fake_bin.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop {
namespace {

using desktop::testing::CommandHarness;
using desktop::testing::err;
using desktop::testing::ok;
using shell::Backdrop;

// One registration covers the three groups here, so a command left out of it fails these tests
// even if its own code works.
CommandHarness shell_commands() { return CommandHarness(host::register_shell_commands); }

// Backdrop ------------------------------------------------------------------

constexpr std::string_view kBackdrop =
    R"({"sidebarWidth":300,"background":[1,2,3],"navigationWidth":60,"sessionBackground":[4,5,6,7]})";

TEST(WindowBackdrop, TheMainWindowGetsTheBackdropItsPageReported) {
  auto h = shell_commands();
  auto& main = h.app.add_window("main");
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), ok("null"));
  ASSERT_EQ(main.backdrops.size(), 1u);
  // Widths and colours alternate in this order: sidebar width, three-byte background, navigation
  // width, four-byte session background.
  EXPECT_EQ(main.backdrops[0], (Backdrop{300, {1, 2, 3}, 60, {4, 5, 6, 7}}));

  // From here the fake window refuses the backdrop; the command hands that text back instead of
  // answering null.
  main.backdrop_error = "Native webview unavailable";
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), err("Native webview unavailable"));
}

TEST(WindowBackdrop, RefusalsBeforeAnythingChanges) {
  auto h = shell_commands();
  auto& main = h.app.add_window("main");
  h.app.add_window("call");
  const std::string invalid_width = "Invalid sidebar width.";
  struct Case {
    std::string_view args;
    std::string window;
    shell::CommandOutcome expected;
  };
  // The first row breaks two rules, a width of -1 and the wrong window, and its expected text
  // shows which check wins. The others break one each: a negative width, a string in place of a
  // number, too many and too few colour bytes, 256 beyond the byte range of 0 to 255, and a key
  // left out.
  const std::vector<Case> cases = {
      // the window is checked before any width
      {R"({"sidebarWidth":-1,"background":[1,2,3],"navigationWidth":60,"sessionBackground":[4,5,6,7]})", "call",
       err("Workspace backdrop is only available for the main window.")},
      {R"({"sidebarWidth":300,"background":[1,2,3],"navigationWidth":-0.5,"sessionBackground":[4,5,6,7]})", "main",
       err(invalid_width)},
      {R"({"sidebarWidth":"300","background":[1,2,3],"navigationWidth":0,"sessionBackground":[4,5,6,7]})", "main",
       err("invalid args `sidebarWidth` for command `desktop_set_window_backdrop`: invalid type: string \"300\", "
           "expected f64")},
      {R"({"sidebarWidth":300,"background":[1,2,3,4],"navigationWidth":60,"sessionBackground":[4,5,6,7]})", "main",
       err("invalid args `background` for command `desktop_set_window_backdrop`: invalid length 4, expected an "
           "array of length 3")},
      {R"({"sidebarWidth":300,"background":[1,2,3],"navigationWidth":60,"sessionBackground":[4,5,6]})", "main",
       err("invalid args `sessionBackground` for command `desktop_set_window_backdrop`: invalid length 3, "
           "expected an array of length 4")},
      {R"({"sidebarWidth":300,"background":[1,2,256],"navigationWidth":60,"sessionBackground":[4,5,6,7]})", "main",
       err("invalid args `background` for command `desktop_set_window_backdrop`: invalid value: integer `256`, "
           "expected u8")},
      {R"({"sidebarWidth":300,"background":[1,2,3],"sessionBackground":[4,5,6,7]})", "main",
       err("invalid args `navigationWidth` for command `desktop_set_window_backdrop`: command "
           "desktop_set_window_backdrop missing required key navigationWidth")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.invoke("desktop_set_window_backdrop", c.args, c.window), c.expected) << c.args;
  EXPECT_TRUE(main.calls.empty());
}

TEST(WindowBackdrop, AMissingWindowAndAMainLoopThatDroppedTheStep) {
  auto h = shell_commands();
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), err("Native window unavailable"));
  auto& main = h.app.add_window("main");
  // Exactly one: a larger count could swallow the answer as well, and the error below would not
  // arrive.
  h.app.main.drop_next = 1;  // the main-thread step, not the answer
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), err("Backdrop update was interrupted."));
  EXPECT_TRUE(main.calls.empty());
}

TEST(WindowBackdrop, LayoutClampsToTheContainerAndHidesAnEmptyPane) {
  using window_backdrop::backdrop_layout;
  using window_backdrop::Rect;
  struct Case {
    double sidebar, navigation, width;
    Rect sidebar_rect, pane;
    bool visible;
  };
  // The sidebar is cut to the container and the navigation to the sidebar, and the pane fills what
  // lies between. For 1200 and 60 in a width of 1000, the sidebar is 1000 and the pane starts at
  // 60 with 1000 - 60 = 940. For 300 and 400, the navigation counts as 300, so the pane is 0 wide
  // at 300 and hidden. Equal widths and two zeros hide it too.
  for (const Case& c : {Case{300, 60, 1000, {0, 0, 300, 700}, {60, 0, 240, 700}, true},
                        Case{300, 300, 1000, {0, 0, 300, 700}, {300, 0, 0, 700}, false},
                        Case{300, 400, 1000, {0, 0, 300, 700}, {300, 0, 0, 700}, false},
                        Case{1200, 60, 1000, {0, 0, 1000, 700}, {60, 0, 940, 700}, true},
                        Case{0, 0, 1000, {0, 0, 0, 700}, {0, 0, 0, 700}, false}}) {
    const auto layout = backdrop_layout({0, 0, c.width, 700}, Backdrop{c.sidebar, {}, c.navigation, {}});
    EXPECT_EQ(layout.sidebar, c.sidebar_rect) << c.sidebar << "/" << c.navigation;
    EXPECT_EQ(layout.pane, c.pane) << c.sidebar << "/" << c.navigation;
    EXPECT_EQ(layout.pane_visible, c.visible) << c.sidebar << "/" << c.navigation;
  }
}

// Media preview ---------------------------------------------------------------

std::string open_args(std::string_view id, std::string_view title, std::string_view payload) {
  // Parsing lets a test pass raw JSON text such as ["12"] or {} and have it reach the command as
  // an array or object. Broken JSON would throw in the test itself.
  return nlohmann::json{{"requestId", id}, {"title", title}, {"payload", nlohmann::json::parse(payload)}}.dump();
}

TEST(MediaPreviewWindow, OpensHiddenWithItsPayloadAndRevealsForItsRequestOnly) {
  auto h = shell_commands();
  EXPECT_EQ(h.invoke("desktop_open_media_preview_window",
                     open_args("req-1", "  Photo  ", R"({"requestId":"req-1","theme":"dark","items":[1]})")),
            ok("null"));
  ASSERT_EQ(h.app.created.size(), 1u);
  const auto& spec = h.app.created[0];
  EXPECT_EQ(spec.label, "media-preview");
  // The id in the query is what a later reveal is compared with.
  EXPECT_EQ(spec.url, "tamsu://localhost/index.html?mediaPreview=1&mediaPreviewRequest=req-1");
  EXPECT_EQ(spec.title, "Photo");
  EXPECT_EQ(spec.theme, shell::WindowTheme::Dark);
  EXPECT_EQ(spec.width, 1080);
  EXPECT_EQ(spec.height, 760);
  EXPECT_EQ(spec.min_width, 520);
  EXPECT_EQ(spec.min_height, 360);
  EXPECT_TRUE(spec.centered && spec.transparent);
  EXPECT_FALSE(spec.visible);
  // The payload is embedded as script source with its keys in alphabetical order, which is how
  // nlohmann::json stores objects, so the order in the argument above does not matter.
  EXPECT_EQ(spec.initialization_script,
            R"(window.__TAMSU_ATTACHMENT_MEDIA_PAYLOAD__ = {"items":[1],"requestId":"req-1","theme":"dark"};)"
            R"(window.__TAMSU_ATTACHMENT_MEDIA_NATIVE_MATERIAL__ = true;)");

  // a second open replaces the window; the first id no longer reveals
  EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args("req-2", "   ", R"({"requestId":"req-2"})")),
            ok("null"));
  // The old window is destroyed and not reused: both carry the label media-preview, and just one
  // is left afterwards.
  EXPECT_EQ(h.app.destroyed, std::vector<std::string>{"media-preview"});
  EXPECT_EQ(h.app.windows().size(), 1u);
  EXPECT_EQ(h.app.created[1].title, "Tamsu Media");
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"req-1"})"),
            err("Media preview request does not match the current window"));
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"req-2"})"), ok("null"));
  auto* preview = h.app.fake_window("media-preview");
  // Two calls in total, so the reveal refused for req-1 did nothing to this window, and show comes
  // before focus.
  EXPECT_EQ(preview->calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(preview->is_visible());
}

TEST(MediaPreviewWindow, Refusals) {
  auto h = shell_commands();
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"req-1"})"),
            err("Media preview window is unavailable"));
  const std::string invalid = "Invalid media preview request";
  // Underscore, space, slash and a non-ASCII letter are refused, while letters, digits and hyphens
  // pass elsewhere in these tests. No window is open here, so the id is checked before the window
  // is looked up.
  for (std::string_view id : {"", "a_b", "a b", "a/b", "é"}) {
    const auto id_json = nlohmann::json(std::string(id)).dump();
    EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":)" + id_json + "}"), err(invalid));
    EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args(id, "t", R"({"requestId":"x"})")), err(invalid));
  }
  const std::string mismatch = "Media preview payload does not match its request";
  // For the id "12": the number 12 is not a string, "13" is another id, an array has no requestId
  // member, and the empty object lacks it.
  for (std::string_view payload : {R"({"requestId":12})", R"({"requestId":"13"})", R"(["12"])", R"({})"}) {
    EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args("12", "t", payload)), err(mismatch)) << payload;
  }
  EXPECT_TRUE(h.app.created.empty());

  // The window is placed by hand with old in its address. Opening new must close it first; when
  // that fails, nothing is created and the old window remains for the reveal below.
  h.app.add_window("media-preview", "tamsu://localhost/index.html?mediaPreview=1&mediaPreviewRequest=old");
  h.app.destroy_error = "the window cannot be closed";
  EXPECT_EQ(h.invoke("desktop_open_media_preview_window", open_args("new", "t", R"({"requestId":"new"})")),
            err("the window cannot be closed"));
  EXPECT_TRUE(h.app.created.empty());
  auto* old = h.app.fake_window("media-preview");
  old->errors["show"] = "cannot show";
  EXPECT_EQ(h.invoke("desktop_reveal_media_preview_window", R"({"requestId":"old"})"), err("cannot show"));
  // Focus is missing because the failed show ends the reveal at once.
  EXPECT_EQ(old->calls, std::vector<std::string>{"show"});
}

TEST(MediaPreviewWindow, ThemeAndRequestInTheAddress) {
  using media_preview_window::payload_theme;
  using media_preview_window::url_names_request;
  // Only the exact lower-case names count: Dark with a capital, like a number, falls back to the
  // system theme.
  EXPECT_EQ(payload_theme(nlohmann::json::parse(R"({"theme":"light"})")), shell::WindowTheme::Light);
  EXPECT_EQ(payload_theme(nlohmann::json::parse(R"({"theme":"Dark"})")), shell::WindowTheme::System);
  EXPECT_EQ(payload_theme(nlohmann::json::parse(R"({"theme":1})")), shell::WindowTheme::System);
  EXPECT_TRUE(url_names_request("tamsu://localhost/index.html?a=1&mediaPreviewRequest=ab-1#x", "ab-1"));
  // %50 is P, so the name reads mediaPreviewRequest after decoding.
  EXPECT_TRUE(url_names_request("tamsu://localhost/?media%50reviewRequest=ab-1", "ab-1"));
  EXPECT_FALSE(url_names_request("tamsu://localhost/?mediaPreviewRequest=ab-12", "ab-1"));
  EXPECT_FALSE(url_names_request("tamsu://localhost/#mediaPreviewRequest=ab-1", "ab-1"));
}

// Window lifecycle ------------------------------------------------------------

TEST(WindowLifecycle, TheRelaunchFlagCountsOnlyAsAWholeArgument) {
  using window_lifecycle::update_relaunch_requested;
  using V = std::vector<std::string>;
  EXPECT_TRUE(update_relaunch_requested(V{"tamsu-desktop", "--tamsu-update-relaunch"}));
  EXPECT_TRUE(update_relaunch_requested(V{"--tamsu-update-relaunch"}));
  // An added value, another letter case or a missing last letter each make a different argument,
  // since the comparison is exact.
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
  window_lifecycle::show_and_focus_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  auto& main = app.add_window("main", "", false);
  main.errors["show"] = "no display";
  main.errors["focus"] = "not focusable";
  ::testing::internal::CaptureStderr();
  window_lifecycle::show_and_focus_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tamsu] Unable to show main window: no display\n[tamsu] Unable to focus main window: not focusable\n");
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(WindowLifecycle, RelaunchStartsTheRecordedProgramAndExitsWithTheRestartCode) {
  tamsu::testing::TempDir dir("relaunch");
  const auto marker = dir.path() / "started";
  tamsu::testing::FakeBin bin(dir.path() / "bin");
  // The rename makes the marker appear complete, not half written, so the loop below needs only an
  // existence check.
  const auto program = bin.script("tamsu-desktop", "echo \"$@\" > '" + marker.string() + ".tmp' && mv '" +
                                                       marker.string() + ".tmp' '" + marker.string() + "'");
  auto h = shell_commands();
  h.app.executable_path = program;
  EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), ok("null"));
  EXPECT_EQ(h.app.exits, std::vector<std::optional<int>>{shell::kRestartExitCode});
  // the new instance runs on its own; it was started when the command answered
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    // Two seconds of waiting at most, 200 times 10 ms; a script that never ran fails at the read
    // that follows.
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
  const auto program =
      bin.script("tamsu-desktop",
                 "echo \"${TAMSU_PROBE_START-unset}|${TAMSU_PROBE_LATER-unset}|${DESKTOP_STARTUP_ID-unset}\" > '" +
                     marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" + marker.string() + "'");
  // These three are in place when the environment is recorded: one set, one removed, and one that
  // must be held back.
  core::env::ScopedOverride at_start("TAMSU_PROBE_START", "as started");
  core::env::ScopedOverride absent("TAMSU_PROBE_LATER", std::nullopt);
  // the launcher's token of this start is not handed on
  core::env::ScopedOverride token("DESKTOP_STARTUP_ID", "tamsu-start_TIME1");
  // Order matters: recorded any later, the two overrides below would become part of the snapshot
  // and show up in the marker.
  window_lifecycle::record_start_environment();
  core::env::ScopedOverride changed("TAMSU_PROBE_START", "changed by start-up");
  core::env::ScopedOverride added("TAMSU_PROBE_LATER", "added by start-up");
  auto h = shell_commands();
  h.app.executable_path = program;
  EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), ok("null"));
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Had the current environment been passed on, the line would read changed by start-up|added by
  // start-up|tamsu-start_TIME1.
  EXPECT_EQ(tamsu::testing::read_text(marker), "as started|unset|unset\n");
}

TEST(WindowLifecycle, RelaunchOfAProgramThatIsNotAFileFailsAndTheAppGoesOn) {
  tamsu::testing::TempDir dir("relaunch");
  const std::string failure(window_lifecycle::kRelaunchFailure);
  auto h = shell_commands();
  for (const auto& program : {dir.path(), dir.path() / "missing"}) {
    h.app.executable_path = program;
    EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), err(failure));
  }
  // a file that cannot be run
  tamsu::testing::write_text(dir.path() / "plain", "not a program");
  // A regular file passes an existence check but cannot be started as a program; the answer is the
  // same.
  h.app.executable_path = dir.path() / "plain";
  EXPECT_EQ(h.invoke("desktop_relaunch_after_update"), err(failure));
  // Exit follows only a successful start, so the running app stays up after all three failures.
  EXPECT_TRUE(h.app.exits.empty());
}

}  // namespace
}  // namespace tamsu::desktop
