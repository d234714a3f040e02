/*
 * Sizes the main window for the login, signup and main surfaces, and offers this to the page as an
 * asynchronous command. The command starts the resize on the main thread, waits for the frame
 * change to end, then returns to the main thread to set whether the user may resize. The geometry
 * is worked out here from what a WindowPort measures, and the port carries it out. A resize lifts
 * the minimum size, changes the frame, and sets the new minimum before it reports its end.
 */
#include "tamsu/desktop/windows/auth_window.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/shell/main_thread.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"

namespace tamsu::desktop::windows {

namespace {

// Login and signup are fixed and main is resizable. resize does not apply that flag; the command
// does, once the frame change has ended.
constexpr SurfaceSize kLogin{760, 760, 620, 640, false};
constexpr SurfaceSize kSignup{760, 860, 620, 640, false};
constexpr SurfaceSize kMain{1480, 980, 1192, 760, true};

// The end of a frame change, fired on the main thread and awaited by the
// command; dropping the firing side unfired settles it as interrupted.
class Completion {
 public:
  // The first call decides and later ones do nothing. The waiter is taken out under the lock but
  // called after it is released, so it never runs with the mutex held.
  void settle(bool fired) {
    std::function<void(bool)> waiter;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Pending) return;
      state_ = fired ? State::Fired : State::Dropped;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter(fired);
  }

  // Works in either order: a wait before the settling parks its handler, a wait after it resumes
  // with the stored result. There is room for one waiter, and the object must outlive the wait.
  asio::awaitable<bool> wait() {
    auto initiate = [this](auto handler) {
      // The handler can only be moved, while std::function needs something copyable, so it is held
      // through a shared pointer.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [shared](bool fired) {
        // Posting to the handler's own executor keeps the coroutine from running inside settle, on
        // the main thread.
        auto executor = asio::get_associated_executor(*shared);
        asio::post(executor, [shared, fired]() mutable { (*shared)(fired); });
      };
      // The state test and the storing of the waiter share one lock; a settle between them would
      // otherwise find no waiter and the command would hang.
      std::unique_lock lock(mutex_);
      if (state_ == State::Pending) {
        waiter_ = std::move(resume);
        return;
      }
      const bool fired = state_ == State::Fired;
      lock.unlock();
      resume(fired);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate),
                                                                                        asio::use_awaitable);
  }

 private:
  enum class State { Pending, Fired, Dropped };
  std::mutex mutex_;
  State state_ = State::Pending;
  std::function<void(bool)> waiter_;
};

// Held by the port's `done`: fires once when called, settles as dropped when destroyed unrun.
class Firing {
 public:
  explicit Firing(std::shared_ptr<Completion> completion) : completion_(std::move(completion)) {}
  Firing(const Firing&) = delete;
  Firing& operator=(const Firing&) = delete;
  ~Firing() {
    if (completion_) completion_->settle(false);
  }
  // Emptying the pointer makes a second call, and the destructor after it, do nothing.
  void fire() {
    if (auto c = std::exchange(completion_, nullptr)) c->settle(true);
  }

 private:
  std::shared_ptr<Completion> completion_;
};

// What the main-thread step hands back: full screen means success with nothing to do, a string is
// the error to throw, and a completion is to be awaited.
struct FullScreen {};
using Started = std::variant<FullScreen, std::string, std::shared_ptr<Completion>>;

asio::awaitable<nlohmann::json> set_auth_window_surface(const shell::CommandCall& call) {
  const auto args = call.args();
  const auto surface = args.get("surface", [](const core::json::Value& v) {
    const std::string text = core::json::read_string(v);
    auto parsed = parse_surface(text);
    // Used only for the error text; the names must match those parse_surface accepts.
    static constexpr std::string_view kSurfaces[] = {"login", "signup", "main"};
    if (!parsed) core::json::fail_unknown_variant(text, kSurfaces, v.position());
    return *parsed;
  });
  const bool animate = args.get("animate", core::json::read_bool);
  if (call.window_label() != windows::kMainWindowLabel) {
    throw std::runtime_error("Auth sizing is only available for the main window.");
  }
  shell::App& app = call.app();
  auto start = [&app, surface, animate]() -> Started {
    shell::Window* window = app.window(windows::kMainWindowLabel);
    WindowPort* port = window ? window->sizing_port() : nullptr;
    if (port == nullptr) return std::string("The native window is unavailable.");
    if (port->is_fullscreen()) return FullScreen{};
    auto completion = std::make_shared<Completion>();
    // Shared because the callback must be copyable and Firing is not. When the last copy goes
    // unrun, the completion settles as dropped and the command fails instead of waiting forever.
    auto firing = std::make_shared<Firing>(completion);
    resize(*port, surface, animate, [firing] { firing->fire(); });
    return completion;
  };
  auto started = co_await shell::run_on_main(app.main_thread(), std::move(start));
  if (!started) throw std::runtime_error("Window resize was interrupted.");
  if (std::holds_alternative<FullScreen>(*started)) co_return nullptr;
  if (auto* error = std::get_if<std::string>(&*started)) throw std::runtime_error(*error);
  auto completion = std::get<std::shared_ptr<Completion>>(*started);
  if (!co_await completion->wait()) throw std::runtime_error("Window animation was interrupted.");
  auto finish = [&app, surface]() -> bool {
    // Looked up again, since the window may have closed during the animation.
    shell::Window* window = app.window(windows::kMainWindowLabel);
    WindowPort* port = window ? window->sizing_port() : nullptr;
    // Set only now: the GTK port makes a fixed window fixed again when its animation ends, which
    // would undo an earlier change to resizable.
    if (port != nullptr) port->set_resizable(surface_size(surface).resizable);
    return port != nullptr;
  };
  auto finished = co_await shell::run_on_main(app.main_thread(), std::move(finish));
  if (!finished) throw std::runtime_error("Window resize was interrupted.");
  if (!*finished) throw std::runtime_error("The native window is unavailable.");
  co_return nullptr;
}

}  // namespace

std::optional<AuthWindowSurface> parse_surface(std::string_view text) {
  if (text == "login") return AuthWindowSurface::Login;
  if (text == "signup") return AuthWindowSurface::Signup;
  if (text == "main") return AuthWindowSurface::Main;
  return std::nullopt;
}

const SurfaceSize& surface_size(AuthWindowSurface surface) {
  switch (surface) {
    case AuthWindowSurface::Login: return kLogin;
    case AuthWindowSurface::Signup: return kSignup;
    case AuthWindowSurface::Main: break;
  }
  return kMain;
}

// The size is cut first, so the upper bound of each clamp is never below the lower one. In an area
// from 0 to 1440, a frame 760 wide at x 1000 moves to 680.
Rect fit_inside(Rect frame, const Rect& area) {
  frame.width = std::min(frame.width, area.width);
  frame.height = std::min(frame.height, area.height);
  frame.x = std::clamp(frame.x, area.x, area.x + area.width - frame.width);
  frame.y = std::clamp(frame.y, area.y, area.y + area.height - frame.height);
  return frame;
}

// The minimum follows a size that was cut: 1480 wide with a minimum of 1192 on a 1024 wide area
// gives 1024 for both.
ContentSize fit_new_window(const ContentSize& wanted, const std::optional<Rect>& work_area) {
  ContentSize out = wanted;
  if (work_area) {
    out.width = std::min(out.width, work_area->width);
    out.height = std::min(out.height, work_area->height);
  }
  out.min_width = std::min(out.min_width, out.width);
  out.min_height = std::min(out.min_height, out.height);
  return out;
}

void keep_inside_work_area(WindowPort& port, double min_width, double min_height) {
  const auto area = port.work_area();
  if (!area) return;
  const Rect current = port.frame();
  const Rect target = fit_inside(current, *area);
  if (target == current) return;
  const Rect content = port.content_for_frame(target);
  // The minimum is lowered before the frame is set, as one larger than the target would hold the
  // window open.
  port.set_min_content_size(std::min(min_width, content.width), std::min(min_height, content.height));
  port.set_frame(target);
}

// Keeps the window's centre where it is, then pulls the frame into the work area. From 760 wide at
// x 100 to 1480 wide, x becomes -260, and then 0 if the area starts there and is wide enough.
ResizePlan plan_resize(const WindowPort& port, AuthWindowSurface surface, bool animate) {
  const SurfaceSize& size = surface_size(surface);
  const Rect current = port.frame();
  // Must come before content_for_frame: the GTK port remembers the decorations it measures here
  // and uses them for that call and for the frame set afterwards.
  const Rect sized = port.frame_for_content({0, 0, size.content_width, size.content_height});
  Rect target{current.x + (current.width - sized.width) / 2, current.y + (current.height - sized.height) / 2,
              sized.width, sized.height};
  if (auto area = port.work_area()) target = fit_inside(target, *area);
  const Rect content = port.content_for_frame(target);
  ResizePlan plan;
  plan.target = target;
  plan.min_content_width = std::min(size.min_content_width, content.width);
  plan.min_content_height = std::min(size.min_content_height, content.height);
  // A window already at its target skips the animation and finishes at once.
  plan.animate = animate && target != current;
  return plan;
}

// The page can raise the surface's minimum but not lower it: 500 on login stays 620. The work area
// has the last word, so the minimum always fits the screen.
void set_page_min_content_size(WindowPort& port, double width, double height) {
  const SurfaceSize& size = surface_size(port.surface);
  width = std::max(width, size.min_content_width);
  height = std::max(height, size.min_content_height);
  if (const auto area = port.work_area()) {
    const Rect content = port.content_for_frame(*area);
    width = std::min(width, content.width);
    height = std::min(height, content.height);
  }
  port.set_min_content_size(width, height);
}

namespace {

void apply_resize(WindowPort& port, AuthWindowSurface surface, bool animate, std::function<void()> done) {
  const ResizePlan plan = plan_resize(port, surface, animate);
  // No minimum while the frame changes, so no step of it is refused.
  port.set_min_content_size(0, 0);
  if (plan.animate) {
    // The port is held by reference and must still exist when this runs; the plan is copied
    // because the function returns before the animation ends.
    auto finish = [&port, plan, done = std::move(done)] {
      port.set_min_content_size(plan.min_content_width, plan.min_content_height);
      done();
    };
    port.animate_frame(plan.target, kAnimationDuration, std::move(finish));
    return;
  }
  port.set_frame(plan.target);
  port.set_min_content_size(plan.min_content_width, plan.min_content_height);
  done();
}

}  // namespace

void resize(WindowPort& port, AuthWindowSurface surface, bool animate, std::function<void()> done) {
  // Recorded before the frame changes, so a minimum the page sends meanwhile is measured against
  // the new surface.
  port.surface = surface;
  // A maximised window (after a sign-out from one) leaves that state first and, once it has, takes its size at
  // once: it would otherwise keep the whole screen, fixed, or a window manager would put back its frame from
  // before the maximising over the new one. Full screen stays (the command leaves it alone).
  if (port.is_maximized()) {
    // The callback owns `done`, so a port that drops it unrun also tells the waiting command.
    auto left = [&port, surface, done = std::move(done)]() mutable {
      apply_resize(port, surface, false, std::move(done));
    };
    port.unmaximize(std::move(left));
    return;
  }
  apply_resize(port, surface, animate, std::move(done));
}

void open_in_signed_out_shape(shell::WindowSpec& spec) {
  const SurfaceSize& size = kLogin;
  spec.width = int(size.content_width);
  spec.height = int(size.content_height);
  spec.min_width = int(size.min_content_width);
  spec.min_height = int(size.min_content_height);
  spec.resizable = size.resizable;
  // A property defined this way is read-only to the page. Its value is the name parse_surface
  // gives to the login size used above.
  spec.first_page_script = R"JS(Object.defineProperty(window, "__TAMSU_WINDOW_SHAPE__", { value: "login" });)JS";
}

void register_auth_window_commands(shell::CommandRegistry& registry) {
  registry.add_async(shell::CommandOwner::LocalModels, "desktop_set_auth_window_surface", set_auth_window_surface);
}

}  // namespace tamsu::desktop::windows
