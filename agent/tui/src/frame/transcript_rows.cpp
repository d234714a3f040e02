/*
 * Turns projected transcript rows into styled terminal lines without changing the state. The
 * viewport picks the rows, each row is styled by the kind of its block and fitted to the width,
 * and focus or selection is applied on top. A block's title doubles as its status: words such as
 * "running", "done" and "error" in it choose the colours. Plain text is used to recognise a line,
 * while its escape sequences are kept wherever the line brings its own colours.
 */
#include "tamsu/tui/frame/transcript_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::frame {
namespace {

using projection::ProjectedRow;
using projection::RowKind;
using transcript::BlockKind;

constexpr std::string_view kReverse = "\x1b[7m";
// A literal, not the theme's reset, so that reversed text is ended even when the theme's reset is
// empty.
constexpr std::string_view kPlainReset = "\x1b[0m";

// Cutting comes before padding, so a line that is too long and one that is too short both end at
// the given width.
std::string fit(std::string_view line, std::size_t width) {
  return pad_to_width(truncate_to_width(line, width), width);
}
std::string blank(std::size_t width) { return std::string(width, ' '); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_summary_title(std::string_view title) { return title == "compaction" || title == "branch summary"; }

// The spaces are optional, so "4 removed" and "  4 removed" both pass; an empty or all-space
// string does not.
bool digit_after_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// "    12 text", "    ...", "    +3 added", "    - 4 removed".
bool is_numbered_line(std::string_view plain) {
  // The length check makes plain[4] valid; substr(5) on a string of exactly five characters is
  // allowed and gives an empty rest.
  if (!plain.starts_with("    ") || plain.size() < 5) return false;
  const char c = plain[4];
  auto rest = plain.substr(5);
  if (c == ' ') {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    return digit_after_spaces(rest) || rest.substr(i) == "...";
  }
  if (c == '+' || c == '-') return digit_after_spaces(rest);
  return false;
}

// True for an empty string as well, so a caller that needs a real range has to check the length
// itself.
bool only_range_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '/'; });
}

// The order of the tests decides the style. Numbered lines come first because they keep their own
// colours, and the special prefixes come before the general error colour, so an error's
// continuation lines still get their layout.
std::string style_tool_output(std::string_view line, std::size_t width, bool is_error) {
  const auto& t = theme();
  const std::string plain = strip_ansi(line);
  const std::string& body = is_error ? t.error : t.text;
  if (is_numbered_line(plain)) {
    // The padding goes in before the last reset, so styling still open there, such as a
    // background, runs on to the edge. A 30-column added line in a width of 80 gets 50 spaces.
    if ((plain[4] == '+' || plain[4] == '-') && visible_width(line) < width) {
      const std::string fill(width - visible_width(line), ' ');
      std::string out(line);
      const auto reset = out.rfind(kPlainReset);
      if (reset == std::string::npos) {
        out += fill;
      } else {
        out.insert(reset, fill);
      }
      return out;
    }
    return std::string(line);
  }
  if (!is_error && plain.starts_with("read ")) {
    const auto at = plain.rfind(" lines ");
    if (at != std::string::npos && only_range_chars(std::string_view(plain).substr(at + 7))) {
      return fmt::format("{}{} lines {}{}{}{}{}", t.dim, plain.substr(0, at), t.reset, t.bold, t.accent,
                         plain.substr(at + 7), t.reset);
    }
  }
  if (line.starts_with("  ⎿  ")) {
    // The size is in bytes, as substr needs: the prefix fills five columns but takes seven bytes.
    // Continuation lines, tested next, start with five spaces to line up with it.
    constexpr std::size_t n = std::string_view("  ⎿  ").size();
    return fmt::format("{}  ⎿  {}{}{}{}", t.dim, t.reset, body, line.substr(n), t.reset);
  }
  if (line.starts_with("     ")) return fmt::format("     {}{}{}", body, line.substr(5), t.reset);
  // Tested before the error case, so the hint stays dim under a failed tool too.
  if (contains(line, "Ctrl+Shift+O to expand")) return fmt::format("{}{}{}", t.dim, line, t.reset);
  if (is_error) return fmt::format("{}{}{}", t.error, line, t.reset);
  // "read " is listed here for the lines that the range test above did not take.
  static constexpr std::string_view kDimStarts[] = {"exit code:", "read ",     "wrote ", "applied ",
                                                    "details:",   "artifact:", "... (",  "… output truncated"};
  const bool dim = plain == "executing..." || std::any_of(std::begin(kDimStarts), std::end(kDimStarts),
                                                          [&](auto p) { return plain.starts_with(p); });
  return fmt::format("{}{}{}", dim ? t.dim : t.text, line, t.reset);
}

// Longer prefixes have to be tested before the shorter ones they contain: "  /skill:" before "
// /", and both that and four spaces before two spaces. Otherwise the two-space case would take
// them all.
std::string status_line_style(std::string_view text) {
  const auto& t = theme();
  if (text.starts_with("[Skills]")) return t.bold + t.note;
  if (text.starts_with("  /skill:")) return t.bold + t.accent;
  if (text.starts_with("[Prompts]")) return t.bold + t.info;
  if (text.starts_with("[Extensions]")) return t.bold + t.success;
  if (text.starts_with("    ")) return t.muted;
  if (text.starts_with("  /")) return t.info;
  if (text.starts_with("  ")) return t.success;
  return t.text;
}

// The focused tool header: plain text behind the focus marker, reversed.
std::string focus_line(std::string_view line, std::string_view title) {
  const auto& t = theme();
  std::string plain = strip_ansi(line);
  std::string_view rest = plain;
  // The bars can be repeated or mixed, so they are stripped until none is left.
  for (;;) {
    if (rest.starts_with("▌")) {
      rest.remove_prefix(std::string_view("▌").size());
    } else if (rest.starts_with("▎")) {
      rest.remove_prefix(std::string_view("▎").size());
    } else {
      break;
    }
  }
  rest = core::text::trim_start(rest);
  const std::string_view marker = compatibility_mode_enabled() ? ">" : "▶";
  std::string text;
  if (rest.starts_with(marker) || rest.starts_with(">")) {
    text = std::string(rest);
  } else {
    text = std::string(rest);
    // The status glyph gives way to the marker, so "● Bash(ls)" becomes "▶ Bash(ls)". Text that
    // starts with none of these glyphs is left without a marker.
    for (std::string_view glyph : {"● ", "· ", "* ", ". "}) {
      if (rest.starts_with(glyph)) {
        text = fmt::format("{} {}", marker, rest.substr(glyph.size()));
        break;
      }
    }
  }
  // With no theme colours to use, the literal reverse codes still make the focus visible.
  if (t.reset.empty()) return fmt::format("{}{}{}", kReverse, text, kPlainReset);
  const std::string& bg = contains(title, "error")  ? t.focus_error_bg
                          : contains(title, "done") ? t.focus_done_bg
                                                    : t.focus_running_bg;
  return fmt::format("{}{}{}{}{}", kReverse, bg, t.bold, text, t.reset);
}

}  // namespace

// Gives exactly height lines unless either dimension is zero. If the viewport starts past the last
// row, the loop does not run and the result is all blank lines.
std::vector<std::string> render_transcript(const TuiState& state, const projection::ProjectedRows& rows,
                                           std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) return {};
  std::vector<std::string> out;
  const std::size_t first = state.viewport.top;
  const std::size_t end = std::min(rows.size(), first + state.viewport.height);
  // Outside transcript mode a remembered focused block is ignored.
  const auto focus = state.transcript_mode ? state.focused_block : std::nullopt;
  for (std::size_t i = first; i < end && out.size() < height; ++i) {
    out.push_back(render_transcript_row(state, rows[i], width, focus));
  }
  while (out.size() < height) out.push_back(blank(width));
  return out;
}

// Works in a fixed order: rows with nothing to show become blanks, the rest are styled by block
// kind, then fitted, and then get focus or selection. Each path returns one line, so the screen
// stays in step with the projected rows.
std::string render_transcript_row(const TuiState& state, const ProjectedRow& row, std::size_t width,
                                  std::optional<transcript::BlockId> focus) {
  const auto& t = theme();
  const auto* block = state.transcript.block(row.block);
  if (row.kind == RowKind::Separator || block == nullptr) return blank(width);
  const bool header = row.kind == RowKind::Header;
  const bool summary_note = block->kind == BlockKind::Note && is_summary_title(block->title);
  // Only tool calls and summary notes draw their header; for other kinds the row stays as an empty
  // line.
  if (header && block->kind != BlockKind::ToolCall && !summary_note) return blank(width);
  // Empty body rows of a summary note go on to be styled, because their background has to run
  // unbroken through the block.
  if (core::text::is_blank(strip_ansi(row.text)) && !(summary_note && !header)) return blank(width);

  const std::string line = truncate_to_width(row.text, width);
  std::string styled;
  switch (block->kind) {
    case BlockKind::Prompt:
      if (line.starts_with("❯ ")) {
        styled = fmt::format("{}{}❯{} {}{}{}", t.bold, t.accent, t.reset, t.text,
                             std::string_view(line).substr(std::string_view("❯ ").size()), t.reset);
      } else {
        styled = fmt::format("{}{}{}", t.text, line, t.reset);
      }
      break;
    case BlockKind::Assistant: styled = fmt::format("{}{}{}", t.text, pad_to_width(line, width), t.reset); break;
    case BlockKind::Thinking: styled = fmt::format("{}{}{}{}", t.italic, t.thinking, line, t.reset); break;
    case BlockKind::ToolCall:
      // The header gets the uncut row text, as style_tool_header does its own cutting; output
      // lines are passed already cut.
      styled = header ? style_tool_header(state.tick_count, block->title, row.text, width)
                      : style_tool_output(line, width, false);
      break;
    case BlockKind::ToolOutput: styled = style_tool_output(line, width, contains(block->title, "error")); break;
    case BlockKind::Note:
      styled = header && summary_note ? render_summary_header_line(block->title, row.text, width)
                                      : render_note_line(block->title, row.text, width);
      break;
  }
  styled = fit(styled, width);
  // This returns before the selection is looked up, so a focused tool header does not show a
  // selection.
  if (focus && *focus == row.block && header && block->kind == BlockKind::ToolCall) {
    return focus_line(styled, block->title);
  }
  if (auto span = state.selection_span_for_row(row.index)) return highlight_columns(styled, span->first, span->second);
  return styled;
}

// Splits a line such as "● bash(ls)" into a glyph coloured by status, a bold name and muted
// arguments. In the title "error" wins over "done", and "done" over "running". A line without a
// leading glyph comes back bold and otherwise unchanged.
std::string style_tool_header(std::uint64_t tick_count, std::string_view title, std::string_view text,
                              std::size_t width) {
  const auto& t = theme();
  const std::string line = truncate_to_width(text, width);
  const std::string& colour = contains(title, "error")     ? t.error
                              : contains(title, "done")    ? t.success
                              : contains(title, "running") ? t.accent
                                                           : t.dim;
  std::string_view rest = line;
  if (rest.starts_with("● ")) {
    rest.remove_prefix(std::string_view("● ").size());
  } else if (rest.starts_with("* ")) {
    rest.remove_prefix(2);
  } else {
    return fmt::format("{}{}{}", t.bold, line, t.reset);
  }
  const auto paren = rest.find('(');
  const std::string name = display_tool_header_name(core::text::trim(rest.substr(0, paren)));
  const bool compat = compatibility_mode_enabled();
  std::string_view glyph = compat ? "*" : "●";
  // The integer division makes the glyph blink with the tick count: ticks 0 to 6 give 0 and show
  // the full glyph, ticks 7 to 12 give 1 and show the small one, and tick 13 gives 2 and turns it
  // back.
  if (contains(title, "running") && (tick_count * 80 / 500) % 2 == 1) glyph = compat ? "." : "·";
  std::string out = fmt::format("{}{}{} {}{}{}{}", colour, glyph, t.reset, t.bold, colour, name, t.reset);
  if (paren == std::string_view::npos) return out;
  const auto args = rest.substr(paren);
  // Compared after the name was mapped, so a raw "read" matches as well.
  if (name == "Read") {
    const auto close = args.find(')');
    if (close != std::string_view::npos) {
      const auto group = args.substr(1, close - 1);
      // The last colon splits path from range, so "src/a.cpp:10-20" accents "10-20" and earlier
      // colons stay in the path. If either side is empty, or the closing parenthesis was cut off
      // by the width, the arguments fall through to plain muted text.
      const auto colon = group.rfind(':');
      if (colon != std::string_view::npos && colon > 0 && colon + 1 < group.size() &&
          only_range_chars(group.substr(colon + 1))) {
        return out + fmt::format("{}({}{}{}{}:{}{}{}){}{}", t.muted, group.substr(0, colon), t.reset, t.bold, t.accent,
                                 group.substr(colon + 1), t.reset, t.muted, args.substr(close + 1), t.reset);
      }
    }
  }
  return out + fmt::format("{}{}{}", t.muted, args, t.reset);
}

// Names that are not listed pass through as they are.
std::string display_tool_header_name(std::string_view name) {
  if (name == "ls") return "LS";
  if (name == "write") return "Write";
  if (name == "bash") return "Bash";
  if (name == "read") return "Read";
  if (name == "edit") return "Edit";
  if (name == "grep") return "Grep";
  if (name == "find") return "Find";
  return std::string(name);
}

std::string render_summary_header_line(std::string_view title, std::string_view text, std::size_t width) {
  const auto& t = theme();
  // The corner is added before fitting and so counts towards the width: at width 20 it leaves 17
  // columns for the text.
  const std::string line = fit(title == "compaction" ? std::string(text) : "╭─ " + std::string(text), width);
  if (title == "compaction") return fmt::format("{}{}{}{}{}", t.compaction_bg, t.bold, t.warning, line, t.reset);
  if (title == "branch summary") return fmt::format("{}{}{}{}{}", t.branch_summary_bg, t.bold, t.note, line, t.reset);
  return fmt::format("{}{}{}", t.bold, line, t.reset);
}

std::string render_note_line(std::string_view title, std::string_view text, std::size_t width) {
  const auto& t = theme();
  const std::string line = fit(text, width);
  // In the two summary kinds, rows that draw the frame take the title's colour while the text
  // inside is muted.
  const bool frame_row = text.starts_with("│") || text.starts_with("╰");
  std::string style;
  if (title == "error") {
    style = t.error;
  } else if (title == "warning") {
    style = t.warning;
  } else if (title == "highlight") {
    style = t.bold + t.warning;
  } else if (title == "status") {
    style = status_line_style(text);
  } else if (title == "compaction") {
    style = t.compaction_bg + (frame_row ? t.warning : t.muted);
  } else if (title == "branch summary") {
    style = t.branch_summary_bg + (frame_row ? t.note : t.muted);
  } else {
    style = t.note;
  }
  return style + line + t.reset;
}

// Reverses the columns from start up to, but not including, end in a line that may hold escape
// sequences. On "abcdef" with 2 and 4, the reverse opens before "c" and closes before "e". An
// empty span returns the line unchanged.
std::string highlight_columns(std::string_view line, std::size_t start, std::size_t end) {
  if (start >= end) return std::string(line);
  std::string out;
  std::string active;  // colour sequences since the last reset
  std::size_t column = 0;
  bool open = false, closed = false;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      if (auto n = ansi_sequence_len(line, i)) {
        const auto seq = line.substr(i, *n);
        out += seq;
        // Only sequences ending in 'm' change colours; others are copied through and not
        // remembered.
        if (seq.ends_with('m')) {
          if (seq == kPlainReset || seq == "\x1b[m") {
            active.clear();
          } else {
            active += seq;
          }
          // A reset inside the selection would switch the reverse off, so it is sent again after
          // each colour sequence.
          if (open) out += kReverse;
        }
        i += *n;
        continue;
      }
    }
    const std::size_t from = i;
    const char32_t cp = core::text::next_char(line, i);
    const std::size_t w = char_width(cp);
    // Testing the far edge of the character means a wide one that straddles start is highlighted
    // whole.
    if (!open && !closed && column + w > start && column < end) {
      out += kReverse;
      open = true;
    }
    if (open && column >= end) {
      // The plain reset also drops the line's own colours, so the remembered ones are sent again
      // for the text after the selection.
      out += kPlainReset;
      out += active;
      open = false;
      closed = true;
    }
    out += line.substr(from, i - from);
    column += w;
  }
  // The selection reached the end of the line, so nothing inside the loop closed it.
  if (open) out += kPlainReset;
  return out;
}

}  // namespace tamsu::tui::frame
