/*
 * Splits a window rectangle into a sidebar strip and the pane beside the navigation column, and
 * registers the command that sets the main window's backdrop. The command reads and checks its
 * arguments first, then posts a step to the main thread and awaits its answer. Failures leave as
 * exceptions, and success is a JSON null.
 */
#include "tamsu/desktop/windows/window_backdrop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/main_thread.hpp"

namespace tamsu::desktop::windows {

namespace json = core::json;

BackdropLayout backdrop_layout(const Rect& bounds, const shell::Backdrop& backdrop) {
  const double sidebar = std::min(backdrop.sidebar_width, bounds.width);
  // The inset is capped by the sidebar width too, so it never exceeds the sidebar. With bounds
  // 1000 wide, sidebar 300 and navigation 80, the pane starts 80 in and is 220 wide. In bounds 60
  // wide both values become 60, and the pane is empty and hidden.
  const double inset = std::min({backdrop.navigation_width, backdrop.sidebar_width, bounds.width});
  BackdropLayout layout;
  layout.sidebar = {bounds.x, bounds.y, sidebar, bounds.height};
  layout.pane = {bounds.x + inset, bounds.y, std::max(sidebar - inset, 0.0), bounds.height};
  layout.pane_visible = layout.pane.width > 0;
  return layout;
}

namespace {

// Exactly `N` integers that fit in a byte.
template <std::size_t N>
std::array<std::uint8_t, N> read_bytes(const json::Value& v) {
  json::expect_array(v, fmt::format("an array of length {}", N));
  if (v.items().size() != N)
    json::fail_invalid_length(v.items().size(), fmt::format("an array of length {}", N), v.position());
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = json::read_u8(v.items()[i]);
  return out;
}

// The finite test is separate because positive infinity would pass the comparison alone.
bool valid_width(double w) { return std::isfinite(w) && w >= 0; }

asio::awaitable<nlohmann::json> set_window_backdrop(const shell::CommandCall& call) {
  const auto args = call.args();
  shell::Backdrop backdrop;
  backdrop.sidebar_width = args.f64("sidebarWidth");
  const auto background = args.get("background", read_bytes<3>);
  backdrop.navigation_width = args.f64("navigationWidth");
  const auto tint = args.get("sessionBackground", read_bytes<4>);
  backdrop.background = {background[0], background[1], background[2]};
  backdrop.session_background = {tint[0], tint[1], tint[2], tint[3]};

  if (call.window_label() != "main")
    throw std::runtime_error("Workspace backdrop is only available for the main window.");
  if (!valid_width(backdrop.sidebar_width) || !valid_width(backdrop.navigation_width)) {
    throw std::runtime_error("Invalid sidebar width.");
  }
  shell::App& app = call.app();
  // The window is looked up inside the step, on the main thread, because it may be gone by the
  // time the step runs.
  auto step = [&app, label = call.window_label(), backdrop]() -> shell::WindowResult {
    shell::Window* window = app.window(label);
    if (window == nullptr) return std::string("Native window unavailable");
    return window->set_backdrop(backdrop);
  };
  const auto answer = co_await shell::run_on_main(app.main_thread(), std::move(step));
  // Two layers of optional: an empty outer one means the step gave no answer, while a filled inner
  // one holds the window's error text.
  if (!answer) throw std::runtime_error("Backdrop update was interrupted.");
  if (*answer) throw std::runtime_error(**answer);
  co_return nullptr;
}

}  // namespace

void register_backdrop_commands(shell::CommandRegistry& registry) {
  registry.add_async(shell::CommandOwner::Windows, "desktop_set_window_backdrop", set_window_backdrop);
}

}  // namespace tamsu::desktop::windows
