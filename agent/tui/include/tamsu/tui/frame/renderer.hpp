#pragma once
// The differential writer: each frame rewrites only the rows that changed
// since the last frame really written (a band of rows that moved up is
// scrolled by the terminal first), in one write, bracketed as one
// synchronized update when the terminal allows it.

#include <string>
#include <vector>

#include "tamsu/tui/frame/frame.hpp"

namespace tamsu::tui::terminal {
class TerminalWriter;
}

namespace tamsu::tui::frame {

class TuiRenderer {
 public:
  // The bytes that bring the screen from the previous frame to `frame`.
  std::string frame_bytes(const FrameBuffer& frame, bool sync_updates) const;
  // Writes them; on success the frame becomes the previous one and the
  // full-repaint flag is cleared. A failed write (core::IoError) leaves both.
  void render(terminal::TerminalWriter& out, bool sync_updates, const FrameBuffer& frame);

  std::vector<std::string> previous_lines;
  bool full_repaint = false;
};

}  // namespace tamsu::tui::frame
