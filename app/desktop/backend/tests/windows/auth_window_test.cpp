// The sign-in window sizing: the geometry over a recording window port, the
// command through the dispatcher, and one real GTK window on the private
// display.

#include "tamsu/desktop/windows/auth_window.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "tamsu/testing/private_display.hpp"

namespace tamsu::desktop::windows {
namespace {

using namespace std::chrono_literals;
using desktop::testing::err;
using desktop::testing::ok;

// A window with a title bar of 28 units that records what is asked of it.
class RecordingPort final : public WindowPort {
 public:
  // Only the height differs between frame and content: a content of 760 × 760 has a frame of 760 ×
  // 788.
  static constexpr double kTitleBar = 28;

  Rect frame() const override { return current; }
  Rect frame_for_content(const Rect& c) const override { return {c.x, c.y, c.width, c.height + kTitleBar}; }
  Rect content_for_frame(const Rect& f) const override { return {f.x, f.y, f.width, f.height - kTitleBar}; }
  std::optional<Rect> work_area() const override { return area; }
  bool is_fullscreen() const override { return fullscreen; }
  bool is_maximized() const override { return maximized; }
  // The window leaves the maximised state at once, or with `hold_unmaximize` when the test says so.
  void unmaximize(std::function<void()> left) override {
    calls.push_back("unmaximize");
    // Cleared even when the callback is held back, so in that case the flag is already false while
    // the caller still waits.
    maximized = false;
    if (hold_unmaximize)
      unmaximized = std::move(left);
    else
      left();
  }
  void set_min_content_size(double w, double h) override {
    // Only logged: this port does not enforce the minimum on its frame, so the tests judge the
    // order of calls, not their effect on a size.
    calls.push_back("min " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
  }
  void set_frame(const Rect& f) override {
    calls.push_back("frame " + text(f));
    current = f;
  }
  // The frame jumps to the target at once, but the end is signalled only when the test calls
  // `pending`. Clearing `pending` instead stands for an animation that never finishes.
  void animate_frame(const Rect& target, std::chrono::milliseconds duration, std::function<void()> done) override {
    calls.push_back("animate " + text(target) + " in " + std::to_string(duration.count()) + " ms");
    current = target;
    pending = std::move(done);
  }
  void set_resizable(bool on) override { calls.push_back(on ? "resizable" : "fixed"); }

  // Cuts fractions off, so the logged text compares whole units only.
  static std::string text(const Rect& r) {
    return std::to_string(int(r.x)) + "," + std::to_string(int(r.y)) + " " + std::to_string(int(r.width)) + "x" +
           std::to_string(int(r.height));
  }

  Rect current{100, 100, 1000, 800};
  std::optional<Rect> area = Rect{0, 0, 1920, 1200};
  bool fullscreen = false;
  bool maximized = false;
  std::vector<std::string> calls;
  std::function<void()> pending;
  bool hold_unmaximize = false;
  // Held only with `hold_unmaximize`. The test calls it to let the window leave the state, or
  // clears it to stand for a window that is gone.
  std::function<void()> unmaximized;
};

// The target keeps the centre of the current frame. For login the centre is 600,500, so x = 600 -
// 380 = 220 and y = 500 - 394 = 106. For the window pushed back, centring gives 1140,790, and the
// work area limits that to 1920 - 1480 = 440 and 1200 - 1008 = 192. On the small screen the
// minimum height is 700 - 28 = 672, because the title bar takes its share.
TEST(AuthWindowGeometry, TargetsAreCentredClampedAndTheMinimumFits) {
  struct Case {
    const char* name;
    AuthWindowSurface surface;
    Rect current;
    std::optional<Rect> area;
    Rect target;
    double min_w, min_h;
  };
  const Case cases[] = {
      {"login centred",
       AuthWindowSurface::Login,
       {100, 100, 1000, 800},
       Rect{0, 0, 1920, 1200},
       {220, 106, 760, 788},
       620,
       640},
      {"signup taller",
       AuthWindowSurface::Signup,
       {100, 100, 1000, 800},
       Rect{0, 0, 1920, 1200},
       {220, 56, 760, 888},
       620,
       640},
      {"main pushed back inside",
       AuthWindowSurface::Main,
       {1500, 900, 760, 788},
       Rect{0, 0, 1920, 1200},
       {440, 192, 1480, 1008},
       1192,
       760},
      {"main shrunk to a small screen",
       AuthWindowSurface::Main,
       {10, 40, 760, 788},
       Rect{0, 25, 1000, 700},
       {0, 25, 1000, 700},
       1000,
       672},
      {"no monitor: no clamp",
       AuthWindowSurface::Main,
       {0, 0, 760, 788},
       std::nullopt,
       {-360, -110, 1480, 1008},
       1192,
       760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.current = c.current;
    port.area = c.area;
    // Animation is asked for each time, and granted because each target differs from the current
    // frame.
    const ResizePlan plan = plan_resize(port, c.surface, true);
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.min_content_width, c.min_w);
    EXPECT_EQ(plan.min_content_height, c.min_h);
    EXPECT_TRUE(plan.animate);
  }
  RecordingPort there;
  there.current = {220, 106, 760, 788};
  // The frame is already the login target, so there is nothing to animate although it was asked
  // for.
  EXPECT_FALSE(plan_resize(there, AuthWindowSurface::Login, true).animate);
  EXPECT_EQ(parse_surface("signup"), AuthWindowSurface::Signup);
  // Surface names are matched with their case.
  EXPECT_EQ(parse_surface("Main"), std::nullopt);
}

// The old minimum is set to zero first, since it could keep the window from shrinking to the new
// frame. The new one follows after the frame, so it cannot interfere with the change.
TEST(AuthWindowGeometry, TheMinimumIsLiftedWhileTheFrameChanges) {
  RecordingPort direct;
  bool done = false;
  // Without animation the whole change, including the callback, is over when the call returns.
  resize(direct, AuthWindowSurface::Login, false, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(direct.calls, (std::vector<std::string>{"min 0x0", "frame 220,106 760x788", "min 620x640"}));

  RecordingPort animated;
  done = false;
  resize(animated, AuthWindowSurface::Login, true, [&] { done = true; });
  EXPECT_FALSE(done);
  EXPECT_EQ(animated.calls, (std::vector<std::string>{"min 0x0", "animate 220,106 760x788 in 240 ms"}));
  // The new minimum waits for the animation's end; set earlier, it would apply to the sizes in
  // between.
  animated.pending();
  EXPECT_TRUE(done);
  EXPECT_EQ(animated.calls.back(), "min 620x640");
}

class AuthWindowCommand : public ::testing::Test {
 protected:
  // The main window points at port_, which is declared before the harness and therefore outlives
  // it.
  AuthWindowCommand() { harness_.app.add_window("main").port = &port_; }

  RecordingPort port_;
  desktop::testing::CommandHarness harness_{register_auth_window_commands};
};

TEST_F(AuthWindowCommand, SizesTheMainWindowAndSetsItsResizableFlag) {
  EXPECT_EQ(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"main","animate":false})"), ok("null"));
  // Centring 1480 × 1008 on 600,500 would give -140,-4, so the frame is pushed to 0,0. The
  // resizable flag comes last, after the sizing is done.
  EXPECT_EQ(port_.calls, (std::vector<std::string>{"min 0x0", "frame 0,0 1480x1008", "min 1192x760", "resizable"}));
  port_.calls.clear();

  // The answer waits for the animation's end.
  auto sent = harness_.send("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})");
  // Wait until the command has reached the port; before that there is no callback to finish.
  ASSERT_TRUE(harness_.app.main.run_until([&] { return bool(port_.pending); }));
  EXPECT_FALSE(sent.outcome->has_value());
  // Taken out of the port before it is called, so the port no longer holds a callback that has
  // been used.
  auto finish = std::exchange(port_.pending, nullptr);
  finish();
  EXPECT_EQ(harness_.wait(sent), ok("null"));
  // The main surface leaves the window resizable, the login surface makes it fixed, and here too
  // the flag is set after the end.
  EXPECT_EQ(port_.calls.back(), "fixed");
}

TEST_F(AuthWindowCommand, AMaximisedWindowLeavesThatStateAndStandsInsideTheWorkArea) {
  // Signed out of a window maximised on a 2560 × 1600 screen: the sign-in window is 760 × 760 within it, at once.
  port_.area = Rect{0, 0, 2560, 1600};
  port_.current = {0, 0, 2560, 1600};
  port_.maximized = true;
  // Animation is requested, but a window coming out of the maximised state is placed directly: the
  // log has "frame", not "animate". Its centre is 1280,800, which gives 900,406.
  EXPECT_EQ(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})"), ok("null"));
  EXPECT_EQ(port_.calls,
            (std::vector<std::string>{"unmaximize", "min 0x0", "frame 900,406 760x788", "min 620x640", "fixed"}));

  // The frame is planned and set only once the window has left the maximised state: a window manager puts back
  // the frame from before the maximising on its own time, and the new one is centred on that.
  port_.calls.clear();
  port_.current = {0, 0, 2560, 1600};
  port_.maximized = true;
  port_.hold_unmaximize = true;
  auto sent = harness_.send("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})");
  ASSERT_TRUE(harness_.app.main.run_until([&] { return bool(port_.unmaximized); }));
  // While the callback is held, neither the minimum nor the frame may be touched.
  EXPECT_EQ(port_.calls, (std::vector<std::string>{"unmaximize"}));
  // Stands for the window manager restoring the earlier frame. Its centre is 940,654, so the login
  // frame lands at 560,260 and not at the 900,406 of the maximised one.
  port_.current = {200, 150, 1480, 1008};
  std::exchange(port_.unmaximized, nullptr)();
  EXPECT_EQ(harness_.wait(sent), ok("null"));
  EXPECT_EQ(port_.calls,
            (std::vector<std::string>{"unmaximize", "min 0x0", "frame 560,260 760x788", "min 620x640", "fixed"}));

  // A window gone before it left the state: the command says so.
  port_.calls.clear();
  // `hold_unmaximize` is still set from the step before, so the callback is held again.
  port_.maximized = true;
  auto dropped = harness_.send("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})");
  ASSERT_TRUE(harness_.app.main.run_until([&] { return bool(port_.unmaximized); }));
  // Destroying the callback uncalled has to end the command with an error; otherwise its caller
  // would wait for ever.
  port_.unmaximized = nullptr;
  EXPECT_EQ(harness_.wait(dropped), err("Window animation was interrupted."));
}

TEST_F(AuthWindowCommand, RefusalsAndInterruptions) {
  auto& other = harness_.app.add_window("call");
  // Both windows share the port, so the empty call log further down shows that the refusals
  // happened before any sizing.
  other.port = &port_;
  EXPECT_EQ(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})", "call"),
            err("Auth sizing is only available for the main window."));
  auto bad = harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"lobby","animate":true})");
  EXPECT_FALSE(bad.ok);
  // Only a part of the message is checked: an unknown surface must be answered with a text that
  // names a valid one.
  EXPECT_NE(bad.body.find("login"), std::string::npos) << bad.body;
  // The animate field has no default; leaving it out is refused.
  EXPECT_FALSE(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"login"})").ok);
  EXPECT_TRUE(port_.calls.empty());

  // A fullscreen window is left alone, and the command still counts as a success.
  port_.fullscreen = true;
  EXPECT_EQ(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})"), ok("null"));
  EXPECT_TRUE(port_.calls.empty());
  port_.fullscreen = false;

  // The animation's end is dropped unsignalled.
  auto sent = harness_.send("desktop_set_auth_window_surface", R"({"surface":"login","animate":true})");
  ASSERT_TRUE(harness_.app.main.run_until([&] { return bool(port_.pending); }));
  port_.pending = nullptr;
  EXPECT_EQ(harness_.wait(sent), err("Window animation was interrupted."));

  // Losing a resize without animation has its own sentence, different from the one for a lost
  // animation.
  harness_.app.main.drop_next = 1;
  EXPECT_EQ(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"login","animate":false})"),
            err("Window resize was interrupted."));
  // Kept for last, because without a port the main window cannot be sized again in this test.
  harness_.app.fake_window("main")->port = nullptr;
  EXPECT_EQ(harness_.invoke("desktop_set_auth_window_surface", R"({"surface":"login","animate":false})"),
            err("The native window is unavailable."));
}

TEST(WindowFit, ANewWindowOpensWithinTheWorkAreaAndAShownOneIsKeptInside) {
  struct Case {
    const char* name;
    std::optional<Rect> area;
    ContentSize opened;
  };
  // Width and height come first, then the smallest width and height.
  const ContentSize main{1480, 980, 1192, 760};
  const Case cases[] = {
      {"a large screen keeps the size", Rect{0, 0, 1920, 1200}, main},
      {"a 1440x900 screen shrinks it, the minimum with it", Rect{0, 27, 1440, 873}, {1440, 873, 1192, 760}},
      {"a small screen", Rect{0, 0, 1024, 700}, {1024, 700, 1024, 700}},
      {"no monitor known", std::nullopt, main},
  };
  // A new window is fitted by its content size alone, with no allowance for a title bar: 873 units
  // of work area give a content of 873. The minimum shrinks only where it exceeds the area, as
  // 1192 × 760 does on 1024 × 700.
  for (const auto& c : cases) EXPECT_EQ(fit_new_window(main, c.area), c.opened) << c.name;

  // Shown with its title bar: the frame goes inside, the minimum below the content.
  RecordingPort port;
  port.area = Rect{0, 27, 1440, 873};
  port.current = {0, 27, 1440, 901};
  // The frame is 901 high in an area of 873, so 28 too high. The content may be 873 - 28 = 845,
  // which lowers the asked minimum of 900. It is lowered before the frame is set, since a minimum
  // of 900 would hold the frame too high.
  keep_inside_work_area(port, 1192, 900);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"min 1192x845", "frame 0,27 1440x873"}));
  // A window already inside is left where it is.
  port.calls.clear();
  port.current = {300, 100, 760, 788};
  // The bottom edge is at 888 and the area ends at 900, so the frame fits. Not even the minimum is
  // set again then.
  keep_inside_work_area(port, 620, 640);
  EXPECT_TRUE(port.calls.empty());
}

// Each side takes the larger of the page's wish and the surface's own minimum, then is held within
// the work area less the title bar. With the detail rail open, 1492 is kept on the large screen
// and cut to 1440 on the smaller one. The height of 760 stays there, as 873 - 28 = 845 leaves
// room, but becomes 672 on the 700 high screen. With no monitor known there is no upper limit.
TEST(WindowFit, ThePagesMinimumKeepsTheSurfacesAndStaysWithinTheWorkArea) {
  struct Case {
    const char* name;
    AuthWindowSurface surface;
    std::optional<Rect> area;
    double asked_w, asked_h;
    const char* set;
  };
  const Case cases[] = {
      // The workspace's page asks for its rails' room, 980 × 680: the window keeps 1192 × 760.
      {"the workspace on a large screen", AuthWindowSurface::Main, Rect{0, 0, 1920, 1200}, 980, 680, "min 1192x760"},
      {"its detail rail open", AuthWindowSurface::Main, Rect{0, 0, 1920, 1200}, 1492, 680, "min 1492x760"},
      {"a 1440x900 screen", AuthWindowSurface::Main, Rect{0, 27, 1440, 873}, 1492, 680, "min 1440x760"},
      {"a small screen", AuthWindowSurface::Main, Rect{0, 0, 1024, 700}, 980, 680, "min 1024x672"},
      {"no monitor known", AuthWindowSurface::Main, std::nullopt, 980, 680, "min 1192x760"},
      {"the sign-in page", AuthWindowSurface::Login, Rect{0, 0, 1920, 1200}, 0, 0, "min 620x640"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPort port;
    port.area = c.area;
    // Set by hand here; in use it is the sizing that stores it, as the last check shows.
    port.surface = c.surface;
    set_page_min_content_size(port, c.asked_w, c.asked_h);
    EXPECT_EQ(port.calls, std::vector<std::string>{c.set});
  }
  // The sizing tells the port which surface it shows.
  RecordingPort port;
  resize(port, AuthWindowSurface::Signup, false, [] {});
  EXPECT_EQ(port.surface, AuthWindowSurface::Signup);
}

// Runs GTK's main context until `done` holds or two seconds pass.
template <class F>
bool iterate_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The condition is tested before the deadline, so one that holds at the last moment still
  // counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE makes the call return at once when no event waits; a blocking call could sleep past
    // the deadline.
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

TEST(AuthWindowGtk, ARealWindowGrowsAndShrinksOnItsFrameClock) {
  // The display has to be there before GTK starts, since GTK connects to its display during
  // initialisation.
  tamsu::testing::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  // Opened at the workspace's size, as the main window is.
  gtk_window_set_default_size(window, 1480, 980);
  gtk_widget_show(widget);
  // Showing a window only requests it. Sizes and positions mean something once it is mapped.
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(widget); }));
  auto port = gtk_window_port(window);
  // GTK reports the size without the window manager's decorations, so the numbers below are
  // content sizes. A resize takes effect later, which is why this is polled and not checked once.
  auto size_is = [&](int w, int h) {
    int cw = 0, ch = 0;
    gtk_window_get_size(window, &cw, &ch);
    return cw == w && ch == h;
  };

  bool done = false;
  resize(*port, AuthWindowSurface::Signup, true, [&] { done = true; });
  EXPECT_TRUE(iterate_until([&] { return done; }));
  EXPECT_TRUE(iterate_until([&] { return size_is(760, 860); }));
  const Rect work = *port->work_area();
  const Rect frame = port->frame();
  EXPECT_GE(frame.x, work.x);
  // A window that was opened large and then resized must still end above the bottom of the work
  // area.
  EXPECT_LE(frame.y + frame.height, work.y + work.height);

  done = false;
  resize(*port, AuthWindowSurface::Login, false, [&] { done = true; });
  // The callback has already run on return, though the window itself may reach its size only
  // later.
  EXPECT_TRUE(done);
  EXPECT_TRUE(iterate_until([&] { return size_is(760, 760); }));
  port->set_resizable(false);
  EXPECT_FALSE(gtk_window_get_resizable(window));
  // Fixed, it keeps the size it was given (not the one it opened at), and the
  // pages' changes leave it where it was.
  EXPECT_TRUE(iterate_until([&] { return size_is(760, 760) && port->frame().width == 760; }));
  // Kept to compare with the frame after a change to signup and back. Each change centres on the
  // frame before it, so an error in the position would show as drift.
  const Rect login = port->frame();
  resize(*port, AuthWindowSurface::Signup, false, [] {});
  EXPECT_TRUE(iterate_until([&] { return size_is(760, 860); }));
  resize(*port, AuthWindowSurface::Login, false, [] {});
  EXPECT_TRUE(iterate_until([&] { return size_is(760, 760) && port->frame() == login; }))
      << RecordingPort::text(port->frame());

  // A window destroyed mid-animation drops its end unsignalled.
  bool dropped = true;
  // Ten seconds, so the animation is still running when the window is destroyed. The callback
  // would clear the flag if it were ever called.
  port->animate_frame({0, 0, 500, 500}, 10s, [&] { dropped = false; });
  gtk_widget_destroy(widget);
  EXPECT_TRUE(dropped);
  // The port outlives its window and then answers with an empty frame.
  EXPECT_EQ(port->frame(), Rect{});
}

}  // namespace
}  // namespace tamsu::desktop::windows
