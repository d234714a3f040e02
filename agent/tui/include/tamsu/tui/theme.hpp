#pragma once
// The one palette every styled piece of the terminal client draws from, and
// the process-wide compatibility mode (plain glyphs for limited terminals).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsu::tui {

// Each entry is a complete escape sequence or empty.
struct Theme {
  std::string text;
  std::string dim;
  std::string muted;
  std::string bold;
  std::string italic;
  std::string accent;
  std::string success;
  std::string error;
  std::string warning;
  std::string user;
  std::string info;
  std::string faint;
  std::string selection_bg;
  std::string branch_summary_bg;
  std::string note;
  std::string compaction_bg;
  std::string focus_running_bg;
  std::string focus_done_bg;
  std::string focus_error_bg;
  std::string thinking;
  std::string heading;
  std::string link;
  std::string ansi_green;
  std::string ansi_red;
  std::string ansi_yellow;
  std::string ansi_cyan;
  std::string reset;

  static Theme dark();
  // Every entry empty: what NO_COLOR asks for.
  static Theme empty();
};

// "#rrggbb" (the # may be missing) to its three bytes; a pair that is not hex gives 0.
std::array<std::uint8_t, 3> parse_hex(std::string_view colour);

// Picks between the two palettes by NO_COLOR (set at all, even empty, means no colour).
Theme theme_for_environment();

// The process-wide theme, chosen once on first use and never changed.
const Theme& theme();

// One-way switch set at start-up from the merged settings.
void set_compatibility_mode(bool enabled);
// The stored flag, or else TAMSU_TUI_COMPAT read at this very call.
bool compatibility_mode_enabled();

}  // namespace tamsu::tui
