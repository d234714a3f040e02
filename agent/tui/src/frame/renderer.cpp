#include "tamsu/tui/frame/renderer.hpp"

#include <fmt/format.h>

#include <optional>

#include "tamsu/tui/terminal/writer.hpp"

namespace tamsu::tui::frame {
namespace {

void move_to(std::string& out, std::size_t row, std::size_t column) {
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row, column);
}

// A band of rows that moved up by `by` since the last frame, as the
// transcript does under a growing answer: rows top..bottom (from 0) of the
// screen, the band and the rows that came in below it.
struct Scroll {
  std::size_t top = 0, bottom = 0, by = 0;
};

constexpr std::size_t kMostScrolled = 8;
// Fewer rows saved than this are not worth the scroll's own bytes.
constexpr std::size_t kLeastSaved = 3;

// The band whose scroll leaves the most changed rows in place, if any.
std::optional<Scroll> find_scroll(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  std::optional<Scroll> best;
  std::size_t best_saved = kLeastSaved - 1;
  const std::size_t n = now.size();
  for (std::size_t by = 1; by <= kMostScrolled && by < n; ++by) {
    for (std::size_t i = 0; i + by < n;) {
      if (now[i] != before[i + by]) {
        ++i;
        continue;
      }
      const std::size_t top = i;
      std::size_t saved = 0;
      for (; i + by < n && now[i] == before[i + by]; ++i) saved += now[i] != before[i];
      if (saved > best_saved) {
        best_saved = saved;
        best = Scroll{top, i - 1 + by, by};
      }
    }
  }
  return best;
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
  // What the screen shows before the rows are written: the last frame, with
  // a moved band scrolled by the terminal (plain attributes for the rows it
  // brings in, and the region reset, which also homes the cursor).
  std::vector<std::string> scrolled;
  const std::vector<std::string>* shown = &previous_lines;
  if (!all) {
    if (auto scroll = find_scroll(previous_lines, frame.lines)) {
      fmt::format_to(std::back_inserter(out), "\x1b[0m\x1b[{};{}r\x1b[{}S\x1b[r", scroll->top + 1, scroll->bottom + 1,
                     scroll->by);
      scrolled = previous_lines;
      for (std::size_t i = scroll->top; i <= scroll->bottom; ++i) {
        scrolled[i] = i + scroll->by <= scroll->bottom ? previous_lines[i + scroll->by] : std::string();
      }
      shown = &scrolled;
    }
  }
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    if (!all && frame.lines[i] == (*shown)[i]) continue;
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
