/*
 * Renders the header, the status rows and the footer from TuiState as lines of text, without
 * changing that state. Text from the state is cleaned of control characters and measured first,
 * and colours are added around it. The status row picks one message by priority: a working turn,
 * then a busy local action, then the plain status. The footer shows either an open menu or its two
 * lines of left and right parts. At the end, git is asked for the branch name of a directory.
 */
#include "tamsu/tui/footer.hpp"
#include "tamsu/tui/external_program.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

// Cuts and then pads, so a row fills the whole width and covers what was drawn there before.
std::string fit(std::string_view line, std::size_t width) {
  return pad_to_width(truncate_to_width(line, width), width);
}

std::string blank(std::size_t width) { return std::string(width, ' '); }

// Status and footer texts carry no styling of their own: the footer adds it.
std::string cleaned(std::string_view text) { return core::text::show_controls(text); }

std::string styled(std::string_view style, std::string_view text) {
  return fmt::format("{}{}{}", style, text, theme().reset);
}

// A finished turn still counts as working while one of its tool calls is running and has no
// content yet.
bool turn_still_working(const TuiState& state) {
  if (!state.active_turn) return false;
  if (!state.active_turn->finished) return true;
  for (const auto& [id, call] : state.active_turn->tool_calls) {
    if (call.running && !call.content) return true;
  }
  return false;
}

std::string status_text_or_empty(const TuiState& state) {
  return core::text::is_blank(state.status) ? std::string() : cleaned(state.status);
}

// Chooses the text of the single status row. The order of the branches is the priority, and
// render_status_lines cuts or pads the result.
std::string status_content(const TuiState& state, std::size_t width) {
  const auto& t = theme();
  if (turn_still_working(state)) {
    auto message = state.active_turn_status_message();
    std::string line = message ? cleaned(*message) : status_text_or_empty(state);
    // What the controller said meanwhile (a refusal, a retry's wait) leads,
    // so a narrow row cuts the turn's progress rather than it.
    if (!core::text::is_blank(state.notice)) {
      const std::string notice(core::text::trim(cleaned(state.notice)));
      line = line.empty() ? notice : fmt::format("{} • {}", notice, line);
    }
    return state.spinner.render(line, width);
  }
  if (state.busy) {
    // While busy, a local action's message comes first, with the queued preview appended. Without
    // one, the preview stands alone and dim, except in transcript mode, where the status is shown
    // instead.
    if (auto local = state.local_action_status_message()) {
      std::string message = cleaned(*local);
      if (auto preview = queued_preview_status_text(state)) message = fmt::format("{} • {}", message, *preview);
      return state.spinner.render(message, width);
    }
    if (!state.transcript_mode) {
      if (auto preview = queued_preview_status_text(state)) return styled(t.dim, *preview);
    }
    return state.spinner.render(status_text_or_empty(state), width);
  }
  if (!state.transcript_mode) {
    auto plain = format_plain_status_line(state.status);
    return plain.empty() ? std::string() : styled(t.dim, plain);
  }
  const std::string_view label = state.viewport.follow ? "follow on" : "follow paused";
  std::string line;
  if (core::text::is_blank(state.status)) {
    line = fmt::format("Transcript mode • {}", label);
  } else if (state.status.find("transcript row ") != std::string::npos) {
    // A scroll position line already states whether following is on, so no label is added; other
    // statuses get one.
    line = state.status;
  } else {
    line = fmt::format("{} • {}", format_plain_status_line(state.status), label);
  }
  return line.empty() ? std::string() : styled(t.dim, line);
}

// One footer line of a left and a right part.
std::string footer_line(std::string_view left_raw, std::string_view right_raw, std::size_t width, bool bottom) {
  const auto& t = theme();
  // Both parts are cut as plain text before styling, so the widths measured below are those of the
  // visible characters.
  const std::string left = truncate_to_width(cleaned(left_raw), width);
  if (right_raw.empty()) {
    // The bottom line keeps its colour rule for the percentage even when there is no right part.
    if (bottom) return style_footer_left(left);
    return left.empty() ? std::string() : styled(t.dim, left);
  }
  const std::string right = truncate_to_width(cleaned(right_raw), width);
  const std::size_t lw = visible_width(left), rw = visible_width(right);
  // The parts need a gap of at least two columns. At width 40, parts of 20 and 12 are set apart by
  // 8 spaces; parts of 25 and 14 would need 41, so they are joined by two spaces, styled as one
  // left part and cut on the right.
  if (width < lw + rw + 2) return truncate_to_width(style_footer_left(left + "  " + right), width);
  return style_footer_left(left) + std::string(width - lw - rw, ' ') + style_footer_right(right);
}

}  // namespace

// Gives either no lines, for an empty header or zero width, or exactly three: title, key hints and
// a blank row.
std::vector<std::string> render_header(const TuiState& state, std::size_t width) {
  if (width == 0) return {};
  const std::string text = cleaned(state.header);
  if (text.empty()) return {};
  const auto& t = theme();
  std::vector<std::string> lines;
  lines.push_back(
      fit(fmt::format("{}{}{}{}", t.bold, spinner::title_escape(state.spinner.color_theme), text, t.reset), width));
  lines.push_back(fit(fmt::format("{}Ctrl-C exit . / commands . ! bash . {} . Ctrl+Y drag-copy . /help for more{}",
                                  t.dim, "Ctrl+Shift+O expands tools", t.reset),
                      width));
  lines.push_back(blank(width));
  return lines;
}

std::vector<std::string> render_status_lines(const TuiState& state, std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) return {};
  // height - 1 cannot wrap, as zero was returned above. The blank rows go first, which puts the
  // status on the bottom row.
  std::vector<std::string> rows(height - 1, blank(width));
  rows.push_back(fit(status_content(state, width), width));
  return rows;
}

std::vector<std::string> render_footer(const TuiState& state, std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) return {};
  std::optional<std::vector<std::string>> menu;
  const auto w = static_cast<std::uint16_t>(width);
  // One menu is drawn at most, and this order decides which if several are set. A menu replaces
  // both footer lines.
  if (state.tree_menu) {
    menu = state.tree_menu->selector.render(w);
  } else if (state.select_menu) {
    menu = state.select_menu->render(w);
  } else if (state.slash_menu) {
    menu = state.slash_menu->render(w);
  } else if (state.at_file_menu) {
    menu = state.at_file_menu->render(w);
  }
  if (menu) {
    for (auto& line : *menu) line = fit(line, width);
    return pad_footer_lines(std::move(*menu), width, height);
  }
  std::vector<std::string> lines;
  lines.push_back(fit(footer_line(state.footer.top_left, state.footer.top_right, width, false), width));
  if (height > 1)
    lines.push_back(fit(footer_line(state.footer.bottom_left, state.footer.bottom_right, width, true), width));
  return pad_footer_lines(std::move(lines), width, height);
}

// Forces exactly height lines: surplus ones are dropped from the end and missing ones are added
// blank.
std::vector<std::string> pad_footer_lines(std::vector<std::string> lines, std::size_t width, std::size_t height) {
  if (lines.size() > height) lines.resize(height);
  while (lines.size() < height) lines.push_back(blank(width));
  return lines;
}

// Dims the text and highlights a usage figure written as a percentage followed by a slash. In "ctx
// 75%/200k (auto)" the token runs from the space before the number to the " (", giving "75%/200k";
// 75 is above 70, so it turns yellow. Above 90 it is red, while exactly 70 stays dim.
std::string style_footer_left(std::string_view text) {
  const auto& t = theme();
  const auto mark = text.find("%/");
  if (mark != std::string_view::npos) {
    const auto space = text.substr(0, mark).rfind(' ');
    const std::size_t start = space == std::string_view::npos ? 0 : space + 1;
    auto end = text.find(" (", mark);
    if (end == std::string_view::npos) end = text.size();
    const auto token = text.substr(start, end - start);
    const auto number = token.substr(0, token.find('%'));
    double value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole piece before the percent sign must parse as a number; something like "~75" leaves
    // the line dim.
    if (ec == std::errc() && ptr == number.data() + number.size() && !number.empty()) {
      const std::string& colour = value > 90 ? t.ansi_red : value > 70 ? t.ansi_yellow : std::string();
      if (!colour.empty()) {
        // The reset after the token also ends the dim style, so it is switched on again for the
        // rest.
        return fmt::format("{}{}{}{}{}{}{}{}", t.dim, text.substr(0, start), colour, token, t.reset, t.dim,
                           text.substr(end), t.reset);
      }
    }
  }
  return styled(t.dim, text);
}

std::string style_footer_right(std::string_view text) {
  const auto& t = theme();
  // The last "mode " counts, so an earlier one in the text stays dim. From there to the end the
  // part is bold, in the accent colour if it contains "yolo/" and in the warning colour otherwise.
  const auto at = text.rfind("mode ");
  if (at == std::string_view::npos) return styled(t.dim, text);
  const auto part = text.substr(at);
  const std::string& colour = part.find("yolo/") != std::string_view::npos ? t.accent : t.warning;
  return fmt::format("{}{}{}{}{}{}", t.dim, text.substr(0, at), colour, t.bold, part, t.reset);
}

std::string format_plain_status_line(std::string_view status) {
  const std::string text(core::text::trim(cleaned(status)));
  if (text.empty()) return text;
  // Texts that hold key hints or bullets are taken as already formatted. Others get a leading dot,
  // so "Copied" becomes "· Copied", and blank input stays empty so that callers can skip the row.
  if (text.find("Ctrl+") != std::string::npos || text.find("•") != std::string::npos ||
      text.starts_with("Transcript mode")) {
    return text;
  }
  return "· " + text;
}

// Previews the most recently queued entry. Line breaks become a visible mark, because the status
// has one row to fit in.
std::optional<std::string> queued_preview_status_text(const TuiState& state) {
  if (state.queued_previews.empty()) return std::nullopt;
  std::string text;
  for (char c : cleaned(state.queued_previews.back())) {
    if (c == '\n') {
      text += " ⏎ ";
    } else {
      text += c;
    }
  }
  if (text.empty()) return std::nullopt;
  return fmt::format("{}: {} • Alt/Option+↑ edit queued", state.editing_queued ? "Editing queued" : "Steering", text);
}

// Returns nullopt when git cannot be run, exceeds the limit, is cancelled or exits with a failure.
std::optional<std::string> detect_git_branch(const std::filesystem::path& directory, std::chrono::milliseconds limit,
                                             std::optional<core::CancellationToken> cancel) {
  // symbolic-ref reads the name HEAD points to, so it works before the first commit too.
  // --no-optional-locks keeps this query from getting in the way of git commands running
  // alongside.
  auto out = run_program("git", {"--no-optional-locks", "symbolic-ref", "--quiet", "--short", "HEAD"}, limit, directory,
                         nullptr, std::move(cancel));
  if (!out || !out->status.success()) return std::nullopt;
  // Caps the output before decoding; the lossy decoder copes if the cut splits a character.
  std::string branch(core::text::trim(lossy_utf8(out->stdout_bytes.substr(0, 4096))));
  return branch.empty() ? std::string("detached") : branch;
}

}  // namespace tamsu::tui
