// The main window as the sign-in window. A start with no session stored
// paints the compact login window first. On a desktop with a window manager
// (a large screen of its own with openbox on it, whose margins leave a work
// area smaller than the screen) the workspace window is maximised, the user
// signs out, and the sign-in window is the compact one, fixed, standing
// inside the work area.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/temp_dir.hpp"
// Last: X11's macros stay out of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tamsu::desktop::interface_e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 2560, kScreenHeight = 1600;
constexpr int kTopMargin = 120, kBottomMargin = 48;

// Whether a window manager has taken `display` (it names its check window on the root).
bool managed(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  const bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                        &after, &data) == Success &&
                     items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(x);
  return found;
}

json window_op(DesktopSession& session, const std::string& name) {
  return session.invoke("plugin:window|" + name, {{"label", "main"}}).value("value", json());
}

// Presses the sign-in page's tab named `name` once it shows.
bool press_tab(ChatFlow& flow, const std::string& name) {
  const std::string tab =
      "[...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === " + json(name).dump() + ")";
  return flow.when(tab, tab + ".click(); done(true);") == json(true);
}

// The window's content size once it is `size` and the window fixed (5 s at the most), else the size it has then.
json fixed_inner_size(DesktopSession& session, const json& size) {
  json inner;
  for (int i = 0; i < 100; ++i) {
    inner = window_op(session, "inner_size");
    if (inner == size && window_op(session, "is_resizable") == json(false)) break;
    std::this_thread::sleep_for(50ms);
  }
  return inner;
}

// The sign-in page as it shows: the page's size, whether it is ready and which of its buttons take no press.
constexpr const char* kSignInLook =
    "const look = () => ({width: innerWidth, height: innerHeight, ready: document.querySelector('.app-sign-in-host')"
    "?.dataset.ready ?? null, disabled: [...document.querySelectorAll('.app-sign-in-page button')].filter((b) => "
    "b.disabled).map((b) => b.getAttribute('aria-label') || b.textContent)});";
// Noted from the document's start, when the page's heading first holds its text.
const std::string kNoteFirstLook = std::string(kSignInLook) +
                                   "new MutationObserver((records, observer) => { if (!document.querySelector("
                                   "'.app-sign-in-page h1')?.textContent) return; observer.disconnect(); "
                                   "window.__firstLook = look(); }).observe(document, {childList: true, subtree: "
                                   "true});";

TEST(SignInWindowEndToEnd, AStartWithNoSessionStoredShowsTheCompactLoginWindowReadyFromItsFirstLook) {
  FakeCloudProcess& cloud = FakeCloudProcess::shared();
  ASSERT_TRUE(cloud.get("/__fake/log")) << "the fake cloud did not start";
  const testing::TempDir app_data("desktop-app-data");
  const core::env::ScopedOverride app_data_dir("APP_DATA_DIR", app_data.path().string());
  DesktopSession session(
      TAMSU_DESKTOP_E2E_BIN,
      {{"TAMSU_CLOUD_API_BASE", kCloud}, {"TAMSU_EDITION", "cloud"}, {"TAMSU_E2E_PAGE_SCRIPT", kNoteFirstLook}});
  ASSERT_TRUE(session.ready()) << "WebKitWebDriver did not start tamsu-desktop-e2e";
  ChatFlow flow(session);
  const auto op = [&](const std::string& name) { return window_op(session, name); };
  // The page's first look was already the login window's, ready for input: nothing changes once it shows.
  const json first = session.run(when("window.__firstLook", "done(window.__firstLook);"));
  EXPECT_EQ(first.value("width", 0), 760) << first.dump();
  EXPECT_EQ(first.value("height", 0), 760) << first.dump();
  EXPECT_EQ(first.value("ready", json()), json("true")) << first.dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(session.run(std::string(kSignInLook) + "done(look());"), first);
  EXPECT_EQ(op("inner_size"), (json{{"width", 760}, {"height", 760}}));
  EXPECT_EQ(op("is_resizable"), json(false));

  // From there the sign-up screen takes its own shape, fixed, and the login screen its own again.
  for (const auto& [tab, shows, height] :
       {std::tuple{"Sign up", "Create your account", 860}, std::tuple{"Log in", "Welcome to Tamsu", 760}}) {
    SCOPED_TRACE(shows);
    ASSERT_TRUE(press_tab(flow, tab)) << flow.shown();
    ASSERT_EQ(flow.when("q('.app-sign-in-page h1')?.textContent === " + json(shows).dump()), json(true))
        << flow.shown();
    EXPECT_EQ(fixed_inner_size(session, {{"width", 760}, {"height", height}}),
              (json{{"width", 760}, {"height", height}}));
    EXPECT_EQ(op("is_resizable"), json(false));
  }

  // A page reloaded later is not told the shape the window opened in: in the sign-up window, with the login mode
  // stored, the reloaded page shapes the window for its login screen.
  ASSERT_TRUE(press_tab(flow, "Sign up")) << flow.shown();
  ASSERT_EQ(fixed_inner_size(session, {{"width", 760}, {"height", 860}}), (json{{"width", 760}, {"height", 860}}));
  session.run("localStorage.setItem('tamsu.cloud.loginMode', 'login'); done(true);");
  session.request("POST", "/session/" + session.session_id() + "/refresh", json::object());
  ASSERT_EQ(flow.when("q('.app-sign-in-page h1')?.textContent === 'Welcome to Tamsu'"), json(true)) << flow.shown();
  EXPECT_EQ(session.run("done(window.__TAMSU_WINDOW_SHAPE__ ?? null);"), json());
  EXPECT_EQ(fixed_inner_size(session, {{"width", 760}, {"height", 760}}), (json{{"width", 760}, {"height", 760}}));
}

TEST(SignInWindowEndToEnd, AMaximisedWindowSignsOutIntoTheCompactWindowInsideTheWorkArea) {
  const testing::PrivateScreen screen(kScreenWidth, kScreenHeight);
  const testing::TempDir config("openbox-config");
  const std::filesystem::path rc = config.path() / "rc.xml";
  std::ofstream(rc) << "<?xml version=\"1.0\"?><openbox_config xmlns=\"http://openbox.org/3.4/rc\"><margins><top>"
                    << kTopMargin << "</top><bottom>" << kBottomMargin
                    << "</bottom><left>0</left><right>0</right></margins></openbox_config>\n";
  core::process::Command manager;
  manager.program = "openbox";
  manager.args = {"--sm-disable", "--config-file", rc.string()};
  manager.env_changes = {{"DISPLAY", screen.name()}, {"XDG_CONFIG_HOME", config.path().string()}};
  manager.stdout_mode = core::process::Stdio::Null;
  manager.stderr_mode = core::process::Stdio::Null;
  manager.end_with_parent = true;
  core::process::Child openbox = core::process::Child::spawn(manager);
  bool running = false;
  // A loaded machine can take seconds to start the manager.
  for (int i = 0; i < 400 && !(running = managed(screen.name())); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(running) << "openbox did not take the display";

  SignedInWindow window(
      {.account = "acct_signinwm001", .email = "maximised@example.test", .env = {{"DISPLAY", screen.name()}}});
  ASSERT_EQ(window.failure(), "");
  ChatFlow& flow = window.flow;
  DesktopSession& session = window.session;
  const auto op = [&](const std::string& name) { return window_op(session, name); };

  // The workspace window, maximised by the window manager, fills the work area.
  ASSERT_EQ(op("is_resizable"), json(true));
  bool maximized = false;
  for (int i = 0; i < 100 && !(maximized = op("is_maximized") == json(true)); ++i) {
    // Asked again while the manager has not taken the window yet: a request before it does is lost.
    if (i % 10 == 0) op("internal_toggle_maximize");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(maximized) << "the window manager did not maximise the window";
  const int area_height = kScreenHeight - kTopMargin - kBottomMargin;
  json outer;
  for (int i = 0; i < 100; ++i) {
    outer = op("outer_size");
    if (outer == json{{"width", kScreenWidth}, {"height", area_height}}) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(outer, (json{{"width", kScreenWidth}, {"height", area_height}})) << "not maximised into the work area";

  // The account's settings open on the profile, where the user signs out.
  ASSERT_TRUE(flow.click("button[aria-label='Open profile']"));
  ASSERT_TRUE(flow.click(".tamsu-account-menu [role=menuitem][aria-label='Open account settings']"));
  const std::string sign_out =
      "[...document.querySelectorAll('.tamsu-settings-profile button')].find((b) => b.textContent === 'Sign out')";
  ASSERT_EQ(flow.when(sign_out, sign_out + ".click(); done(true);"), json(true)) << flow.shown();

  // The sign-up screen the window signed up on comes back, then the "Log in" tab leads to the sign-in screen: each
  // stands at its own content size, not maximised, not resizable, its frame inside the work area.
  struct Screen {
    const char* shows;
    const char* then_press;
    int width, height;
  };
  for (const Screen& s :
       {Screen{"Create your account", "Log in", 760, 860}, Screen{"Welcome to Tamsu", "", 760, 760}}) {
    SCOPED_TRACE(s.shows);
    ASSERT_EQ(flow.when("q('.app-sign-in-page h1')?.textContent === " + json(s.shows).dump()), json(true))
        << flow.shown();
    const json size = {{"width", s.width}, {"height", s.height}};
    EXPECT_EQ(fixed_inner_size(session, size), size);
    EXPECT_EQ(op("is_maximized"), json(false));
    EXPECT_EQ(op("is_resizable"), json(false));
    const json at = op("outer_position"), frame = op("outer_size");
    ASSERT_TRUE(at.is_object() && frame.is_object()) << at.dump() << frame.dump();
    EXPECT_GE(at["x"].get<int>(), 0) << at.dump();
    EXPECT_GE(at["y"].get<int>(), kTopMargin) << at.dump();
    EXPECT_LE(at["x"].get<int>() + frame["width"].get<int>(), kScreenWidth) << at.dump() << frame.dump();
    EXPECT_LE(at["y"].get<int>() + frame["height"].get<int>(), kTopMargin + area_height) << at.dump() << frame.dump();
    if (*s.then_press != '\0') {
      ASSERT_TRUE(press_tab(flow, s.then_press)) << flow.shown();
    }
  }
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
