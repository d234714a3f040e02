// The tick and a resize of the terminal.

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/tui/state.hpp"

namespace tamsu::tui {
namespace {

constexpr std::string_view kToolExpandHint =
    "tool expand mode • j/k or ↑/↓ select tool call • Enter expand/collapse • Esc returns";

bool has_running_call(const ActiveTurn& turn) {
  for (const auto& [id, call] : turn.tool_calls) {
    if (call.running && !call.content) return true;
  }
  return false;
}

}  // namespace

void TuiState::on_tick() {
  ++tick_count;
  // A finished turn can still have a call running, and its spinner must keep moving until that
  // call has content or stops.
  if (active_turn && (!active_turn->finished || has_running_call(*active_turn))) {
    spinner.tick();
    refresh_running_tool_visuals();
    needs_render = true;
  } else if (busy) {
    spinner.tick();
    needs_render = true;
  } else if (transcript_mode) {
  } else if (!pending_submissions.empty()) {
    needs_render = true;
  }
}

void TuiState::on_resize(std::uint16_t w, std::uint16_t h) {
  width = w;
  height = h;
  if (tree_menu) {
    // Each branch subtracts only what fits, so the unsigned result cannot wrap, and at least 3
    // rows remain: 24 gives 16, 7 gives 4, and 8 gives 0, raised to 3.
    const std::size_t rows = h < 8 ? (h > 3 ? h - 3u : 0u) : h - 8u;
    tree_menu->selector.set_window(std::max<std::size_t>(rows, 3));
  }
  status = fmt::format("resized to {}x{}", w, h);
  if (transcript_mode) status += fmt::format(" • {}", kToolExpandHint);
  // Runs after `width` is set and before the projection is refreshed.
  if (active_turn && has_running_call(*active_turn)) refresh_running_tool_visuals();
  projection_dirty = true;
  refresh_projection(true);
  needs_render = true;
}

}  // namespace tamsu::tui
