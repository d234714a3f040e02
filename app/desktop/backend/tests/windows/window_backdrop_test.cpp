/*
 * Tests the command that passes the widths and colours reported by the page to the main window,
 * and the layout arithmetic for such a backdrop. The command tests run through a harness with a
 * fake app: main must be added before a call can succeed, and window errors or dropped main-thread
 * steps are set by hand. Refusals are compared by their exact text. The layout test needs no app
 * and works on plain numbers.
 */
#include "tamsu/desktop/windows/window_backdrop.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"

namespace tamsu::desktop::windows {
namespace {

using desktop::testing::CommandHarness;
using desktop::testing::err;
using desktop::testing::ok;
using shell::Backdrop;

CommandHarness backdrop_commands() { return CommandHarness(register_backdrop_commands); }

// Well-formed arguments for the tests that must get past parsing: the first colour holds three
// bytes, the session colour four.
constexpr std::string_view kBackdrop =
    R"({"sidebarWidth":300,"background":[1,2,3],"navigationWidth":60,"sessionBackground":[4,5,6,7]})";

TEST(WindowBackdrop, TheMainWindowGetsTheBackdropItsPageReported) {
  auto h = backdrop_commands();
  auto& main = h.app.add_window("main");
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), ok("null"));
  ASSERT_EQ(main.backdrops.size(), 1u);
  EXPECT_EQ(main.backdrops[0], (Backdrop{300, {1, 2, 3}, 60, {4, 5, 6, 7}}));

  // The second call sends the same valid arguments, so the error can only come from the window,
  // and its text reaches the caller unchanged.
  main.backdrop_error = "Native webview unavailable";
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), err("Native webview unavailable"));
}

TEST(WindowBackdrop, RefusalsBeforeAnythingChanges) {
  auto h = backdrop_commands();
  auto& main = h.app.add_window("main");
  // A second existing window, so the first case is refused for its label and not for being absent.
  h.app.add_window("call");
  // The same text answers for either width: the case that expects it has a valid sidebarWidth of
  // 300 and a navigationWidth of -0.5.
  const std::string invalid_width = "Invalid sidebar width.";
  struct Case {
    std::string_view args;
    std::string window;
    shell::CommandOutcome expected;
  };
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
  auto h = backdrop_commands();
  // The arguments and the label pass; the window lookup fails, as main is added only below.
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), err("Native window unavailable"));
  auto& main = h.app.add_window("main");
  h.app.main.drop_next = 1;  // the main-thread step, not the answer
  EXPECT_EQ(h.invoke("desktop_set_window_backdrop", kBackdrop), err("Backdrop update was interrupted."));
  EXPECT_TRUE(main.calls.empty());
}

TEST(WindowBackdrop, LayoutClampsToTheContainerAndHidesAnEmptyPane) {
  struct Case {
    double sidebar, navigation, width;
    Rect sidebar_rect, pane;
    bool visible;
  };
  // The pane runs from the navigation width to the sidebar's right edge: 60 to 300 gives 240. With
  // a navigation of 400 over a sidebar of 300, the pane starts at 300 with no width and is hidden.
  // A sidebar of 1200 is cut to the container's 1000, which leaves 1000 - 60 = 940 for the pane.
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

}  // namespace
}  // namespace tamsu::desktop::windows
