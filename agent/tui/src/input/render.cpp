/*
 * Turns the terminal state into finished rows and a cursor position for the normal input box, the
 * approval box and the sign-in overlay. Both boxes gather content lines, pick the first visible
 * one so that the cursor's line is in view, and frame that slice with borders that are told how
 * many lines are hidden above and below. The sign-in overlay has no frame: it is centred on the
 * screen and scrolls by its own rule, with the title fixed. No cursor is returned when its line is
 * not drawn.
 */
#include "tamsu/tui/input/render.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/input/input_box.hpp"
#include "tamsu/tui/spinner/spinner.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::input {
namespace {

using frame::CursorPos;

// Sizes here are unsigned, so a plain subtraction below zero would wrap to a huge number.
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }
std::string fit(std::string_view line, std::size_t width) {
  // Cutting and then padding gives a row of exactly `width` columns, whichever side the line errs
  // on.
  return pad_to_width(truncate_to_width(line, width), width);
}
std::uint16_t u16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, UINT16_MAX)); }

// A bordered box of `height` rows showing `n = height - 2` of the content
// lines from `first` on.
std::vector<std::string> boxed(const TuiState& state, const std::vector<std::string>& content, std::size_t first,
                               std::size_t width, std::size_t height) {
  // Needs a height of at least 2, or the subtraction wraps; both callers handle heights 0 and 1
  // themselves.
  const std::size_t n = height - 2;
  const std::size_t last = std::min(first + n, content.size());
  const std::string colour = spinner::border_escape(state.spinner.color_theme);
  std::vector<std::string> rows;
  rows.push_back(fit(frame::format_border_top(width, first, colour), width));
  // Rows past the end of the content are filled with blanks, so the box keeps its height.
  for (std::size_t i = 0; i < n; ++i) rows.push_back(fit(first + i < last ? content[first + i] : std::string(), width));
  rows.push_back(fit(frame::format_border_bottom(width, content.size() - last, colour), width));
  return rows;
}

// The first shown line so that `line` is in view, at the bottom when scrolled.
std::size_t scroll_to(std::size_t total, std::size_t n, std::size_t line) {
  return std::min(sat_sub(total, n), n == 0 ? line + 1 : sat_sub(line, n - 1));
}

// Control characters in a link target would end the hyperlink sequence early
// and let the rest act as terminal commands.
std::string link_target(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size();) {
    const std::size_t from = i;
    const char32_t cp = core::text::next_char(url, i);
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) continue;
    // Copies the original bytes of the character, so the rest of the target is unchanged.
    out.append(url.substr(from, i - from));
  }
  return out;
}

}  // namespace

RegionRows render_input(const TuiState& state, std::size_t top, std::size_t width, std::size_t height,
                        const frame::InputWrap& wrap) {
  RegionRows out;
  if (width == 0 || height == 0) return out;
  if (height == 1) {
    out.lines.push_back(pad_to_width("input", width));
    return out;
  }
  const auto& t = theme();
  std::vector<std::string> content = render_attachment_lines(state, width);
  const std::size_t chips = content.size();
  if (state.input.empty()) {
    content.push_back(t.dim + state.input_placeholder + t.reset);
  } else {
    for (const auto& line : wrap.lines) content.push_back(truncate_to_width(line, width));
  }
  const std::size_t n = height - 2;
  // The wrap knows only the input text; the chips drawn above it push the cursor's row down by
  // their number.
  const std::size_t c = chips + wrap.cursor_row;
  const std::size_t first = scroll_to(content.size(), n, c);
  out.lines = boxed(state, content, first, width, height);
  // The first comparison must come before the subtraction, which would wrap if the cursor line
  // were scrolled off the top.
  if (!state.transcript_mode && c >= first && c - first < n) {
    const std::size_t col = state.input.empty() ? 0 : std::min(width, wrap.cursor_col);
    // The extra 1 steps over the top border. There is no side border, so the column needs no such
    // shift.
    out.cursor = CursorPos{u16(col), u16(top + 1 + (c - first))};
  }
  return out;
}

RegionRows render_approval_input(const TuiState& state, std::size_t top, std::size_t width, std::size_t height) {
  RegionRows out;
  if (!state.approval_dialog || width == 0 || height == 0) return out;
  auto content = approval_input_content(*state.approval_dialog, width);
  if (height == 1) {
    out.lines.push_back(pad_to_width("input", width));
    return out;
  }
  const std::size_t n = height - 2;
  // Without a cursor, which exists only while Deny is selected, the box is shown from its first
  // line.
  const std::size_t target = content.cursor ? content.cursor->first : 0;
  const std::size_t first = scroll_to(content.lines.size(), n, target);
  out.lines = boxed(state, content.lines, first, width, height);
  if (content.cursor && content.cursor->first >= first && content.cursor->first - first < n) {
    // The text ahead of the cursor is cut to the same width as its line, so long feedback leaves
    // the cursor at the right edge instead of off the row.
    const std::size_t col = std::min(width - 1, visible_width(truncate_to_width(content.cursor->second, width)));
    out.cursor = CursorPos{u16(col), u16(top + 1 + (content.cursor->first - first))};
  }
  return out;
}

void push_wrapped_line(std::vector<std::string>& lines, std::string_view text, std::size_t width) {
  // An empty text still takes one row, which keeps blank lines in the dialog's own text.
  if (text.empty()) {
    lines.emplace_back();
    return;
  }
  for (auto& line : word_wrap(text, width)) lines.push_back(std::move(line));
}

std::optional<Overlay> render_auth_dialog(const TuiState& state, std::size_t W, std::size_t H) {
  if (!state.auth_dialog || W < 20 || H < 8) return std::nullopt;
  const auto& d = *state.auth_dialog;
  const auto& t = theme();
  // Sign-in texts can come from a server (device codes, messages): their
  // control characters show rather than act.
  auto shown = [](std::string_view text) { return core::text::show_controls(text, core::text::KeptControls::none); };
  // F is the dialog's width, at most 90, and G the width its text may use. On a 120-column screen
  // F is 90, G is 88 and the indent below is 15.
  const std::size_t F = std::min<std::size_t>(W, 90), G = F - 2;
  std::vector<std::string> lines;
  auto section = [&] {
    if (!lines.empty()) lines.emplace_back();
  };
  lines.push_back(t.bold + shown(d.title) + t.reset);
  if (d.message) {
    section();
    push_wrapped_line(lines, t.accent + t.bold + "● " + shown(*d.message) + t.reset, G);
  }
  if (!d.steps.empty()) {
    section();
    for (const auto& step : d.steps) {
      std::string glyph;
      switch (step.status) {
        case events::TuiAuthStepStatus::Active: glyph = t.accent + "●"; break;
        case events::TuiAuthStepStatus::Done: glyph = t.success + "✓"; break;
        case events::TuiAuthStepStatus::Pending: glyph = t.dim + "○"; break;
      }
      // The glyph and its space take two of the G columns, and continuation rows are indented by
      // the same two.
      auto wrapped = word_wrap(shown(step.label), F - 4);
      if (wrapped.empty()) wrapped.emplace_back();
      for (std::size_t i = 0; i < wrapped.size(); ++i) {
        lines.push_back(i == 0 ? glyph + t.reset + " " + wrapped[i] : "  " + wrapped[i]);
      }
    }
  }
  if (d.url) {
    section();
    const std::string target = link_target(*d.url);
    lines.push_back(t.dim + "Authorization URL (click if supported)" + t.reset);
    const std::size_t piece = std::max<std::size_t>(G, 1);
    std::string_view rest = target;
    while (!rest.empty()) {
      auto chunk = core::text::take_chars(rest, piece);
      // Each piece carries the complete target, so a click on any row opens the whole address.
      // With G at 88, a 200-character address takes rows of 88, 88 and 24.
      lines.push_back(fmt::format("\x1b]8;;{}\x07{}{}{}\x1b]8;;\x07", target, t.link, chunk, t.reset));
      rest.remove_prefix(chunk.size());
    }
    lines.push_back(t.dim + "Alt+C or F6 copies this URL to your clipboard" + t.reset);
  }
  if (!d.lines.empty()) {
    section();
    for (const auto& line : d.lines) push_wrapped_line(lines, shown(line), G);
  }
  std::optional<std::size_t> input_line;
  std::string before_cursor;
  if (d.input_label) {
    section();
    lines.push_back(t.dim + shown(*d.input_label) + t.reset);
    auto shown = [&](std::string_view text) {
      // Within this block the name now means masking, not showing controls. One bullet per
      // character keeps the masked text as long as the typed one, so the cursor can be measured
      // from it.
      if (!d.secret_input) return std::string(text);
      std::string bullets;
      for (std::size_t i = 0; i < core::text::char_count(text); ++i) bullets += "•";
      return bullets;
    };
    const std::size_t cut = std::min(state.cursor, state.input.size());
    before_cursor = "› " + shown(std::string_view(state.input).substr(0, cut));
    input_line = lines.size();
    lines.push_back(state.input.empty()
                        ? t.accent + "› " + t.muted + shown(d.input_placeholder.value_or("Paste here...")) + t.reset
                        : t.accent + "› " + shown(state.input) + t.reset);
  }
  section();
  lines.push_back(t.dim + (d.url ? "Esc to cancel • Alt+C / F6 copy URL" : "Esc to cancel") + t.reset);

  // Leaves at least one free row above and below. H is at least 8 and there is always a title, a
  // blank and a footer, so k - 1 below cannot wrap.
  const std::size_t k = std::min(H - 2, lines.size());
  const std::size_t top = (H - k) / 2;
  const std::size_t indent = (W - F) / 2;
  // The title stays; the rest scrolls to keep the input line and one below it.
  const std::size_t rest_rows = k - 1, rest_total = lines.size() - 1;
  std::size_t offset = 0;
  if (input_line && lines.size() > k) {
    offset = std::min(rest_total - rest_rows, sat_sub(*input_line - 1 + 2, rest_rows));
  }
  Overlay overlay;
  const std::string pad(indent, ' ');
  for (std::size_t r = 0; r < k; ++r) {
    const std::size_t index = r == 0 ? 0 : r + offset;
    // Padded to the full screen width, not just the dialog's, so each overlay row spans the
    // screen.
    overlay.rows.emplace_back(top + r, pad_to_width(pad + truncate_to_width(lines[index], G), W));
    if (input_line && index == *input_line) {
      const std::size_t col = std::min(W - 1, indent + visible_width(truncate_to_width(before_cursor, G)));
      overlay.cursor = CursorPos{u16(col), u16(std::min(H - 1, top + r))};
    }
  }
  return overlay;
}

}  // namespace tamsu::tui::input
