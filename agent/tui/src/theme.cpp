/*
 * Builds the set of terminal escape sequences for styled text and holds the compatibility switch.
 * theme() reads the environment on first use and keeps the result for the life of the process,
 * while the compatibility variable is read again on each call until the flag is set in code.
 */
#include "tamsu/tui/theme.hpp"

#include <atomic>

#include <fmt/format.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tui {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 24-bit foreground colour: "#8abeb7" gives ESC[38;2;138;190;183m.
std::string fg(std::string_view hex) {
  auto [r, g, b] = parse_hex(hex);
  return fmt::format("\x1b[38;2;{};{};{}m", r, g, b);
}

std::string bg(std::string_view hex) {
  auto [r, g, b] = parse_hex(hex);
  return fmt::format("\x1b[48;2;{};{};{}m", r, g, b);
}

std::atomic<bool> compatibility_flag{false};

}  // namespace

// A missing pair, or one with a character that is not a hex digit, becomes 0. "#ff80" gives 255,
// 128, 0, and the short form "#fff" gives 255, 0, 0 rather than white.
std::array<std::uint8_t, 3> parse_hex(std::string_view colour) {
  if (!colour.empty() && colour.front() == '#') colour.remove_prefix(1);
  std::array<std::uint8_t, 3> out{0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    if (colour.size() < 2 * k + 2) break;
    int hi = hex_digit(colour[2 * k]);
    int lo = hex_digit(colour[2 * k + 1]);
    out[k] = (hi < 0 || lo < 0) ? 0 : static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

Theme Theme::dark() {
  Theme t;
  t.dim = "\x1b[2m";
  t.muted = fg("#808080");
  t.bold = "\x1b[1m";
  t.italic = "\x1b[3m";
  t.accent = fg("#8abeb7");
  t.success = fg("#b5bd68");
  t.error = fg("#cc6666");
  t.warning = fg("#ffff00");
  t.user = fg("#5f87ff");
  t.info = fg("#00d7ff");
  t.faint = fg("#505050");
  t.selection_bg = bg("#3a3a4a");
  t.branch_summary_bg = bg("#2d2838");
  t.note = fg("#9575cd");
  t.compaction_bg = bg("#3c3728");
  t.focus_running_bg = bg("#282832");
  t.focus_done_bg = bg("#283228");
  t.focus_error_bg = bg("#3c2828");
  t.thinking = fg("#808080");
  t.heading = fg("#f0c674");
  t.link = fg("#81a2be");
  // These four follow the terminal's own palette, unlike the fixed RGB values above.
  t.ansi_green = "\x1b[32m";
  t.ansi_red = "\x1b[31m";
  t.ansi_yellow = "\x1b[33m";
  t.ansi_cyan = "\x1b[36m";
  t.reset = "\x1b[0m";
  return t;
}

Theme Theme::empty() { return Theme{}; }

Theme theme_for_environment() {
  auto no_color = core::env::get("NO_COLOR");
  // The value of NO_COLOR does not matter as long as it is valid UTF-8.
  return no_color && core::text::is_valid_utf8(*no_color) ? Theme::empty() : Theme::dark();
}

const Theme& theme() {
  static const Theme instance = theme_for_environment();
  return instance;
}

void set_compatibility_mode(bool enabled) {
  // One-way: passing false does not clear a flag set earlier.
  if (enabled) compatibility_flag.store(true, std::memory_order_relaxed);
}

bool compatibility_mode_enabled() {
  if (compatibility_flag.load(std::memory_order_relaxed)) return true;
  auto value = core::env::get("TAMSU_TUI_COMPAT");
  if (!value) return false;
  // Exact spellings: "TRUE" counts, "True" and "ON" do not.
  return *value == "1" || *value == "on" || *value == "yes" || *value == "true" || *value == "TRUE";
}

}  // namespace tamsu::tui
