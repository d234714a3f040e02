#include "tamsu/tui/frame/renderer.hpp"

#include <fmt/format.h>

#include "tamsu/tui/terminal/writer.hpp"

namespace tamsu::tui::frame {
namespace {

void move_to(std::string& out, std::size_t row, std::size_t column) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row, column);
}

}  // namespace

std::string TuiRenderer::frame_bytes(const FrameBuffer& frame, bool sync_updates) const {
  std::string out;
  if (sync_updates) out += "\x1b[?2026h";
  out += "\x1b[?25l";
  // A frame of another height follows a resize: every row is drawn. Rows of
  // the old frame below the new one are off the screen by now, and a move
  // there would land on the last row and erase it.
  const bool all = full_repaint || frame.lines.size() != previous_lines.size();
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    if (!all && frame.lines[i] == previous_lines[i]) continue;
    move_to(out, i + 1, 1);
    out += "\x1b[2K";
    out += frame.lines[i];
  }
  if (frame.cursor) {
    move_to(out, frame.cursor->y + 1u, frame.cursor->x + 1u);
    out += "\x1b[?25h";
  } else {
    out += "\x1b[?25l";
  }
  if (sync_updates) out += "\x1b[?2026l";
  return out;
}

void TuiRenderer::render(terminal::TerminalWriter& out, bool sync_updates, const FrameBuffer& frame) {
  out.write(frame_bytes(frame, sync_updates));
  previous_lines = frame.lines;
  full_repaint = false;
}

}  // namespace tamsu::tui::frame
