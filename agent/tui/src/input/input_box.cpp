/*
 * Finds file references written as @path in the input text, describes attached files as short
 * labels, and lays out the text of the approval dialog. One parser decides what counts as a
 * reference, and both the chip lines and the input text shown without references go through it, so
 * they agree on which spans are files. The parser asks the file system on each call, so the answer
 * can change as files come and go. The approval content is built as styled lines plus an optional
 * cursor, and its measuring function builds the same content just to count rows.
 */
#include "tamsu/tui/input/input_box.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "tamsu/core/text/controls.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui::input {

namespace fs = std::filesystem;

namespace {

bool is_regular_file(const std::string& path) {
  // With an error code the check returns false for a path that cannot be examined instead of
  // throwing, so a half-typed name is simply no attachment.
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

// Byte offset of the first white-space character at or after `from`.
std::size_t white_space_at_or_after(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    // next_char moves i past the whole character, so its start is kept for the result.
    std::size_t start = i;
    if (core::text::is_white_space(core::text::next_char(s, i))) return start;
  }
  return s.size();
}

}  // namespace

// Reads one reference whose "@" must stand exactly at `at`. The result's `covered` counts source
// bytes from the "@" on, quotes included, so callers can skip the span: @"a b.png" has a 7-byte
// path and covers 10.
std::optional<AttachmentRef> parse_input_attachment_at(std::string_view text, std::size_t at, std::string_view cwd) {
  if (at >= text.size() || text[at] != '@') return std::nullopt;
  std::string_view path;
  std::size_t covered = 0;
  if (at + 1 < text.size() && text[at + 1] == '"') {
    std::size_t close = text.find('"', at + 2);
    if (close == std::string_view::npos) return std::nullopt;
    path = text.substr(at + 2, close - at - 2);
    covered = path.size() + 3;
  } else {
    std::size_t end = white_space_at_or_after(text, at + 1);
    path = text.substr(at + 1, end - at - 1);
    // Measured before the trim below, so stripped punctuation still counts as covered: "@a.png,"
    // yields the path a.png and covers 7.
    covered = path.size() + 1;
    while (!path.empty() && std::string_view("]}),.:;").find(path.back()) != std::string_view::npos) {
      path.remove_suffix(1);
    }
  }
  if (path.empty()) return std::nullopt;
  fs::path p{std::string(path)};
  std::string resolved = p.is_absolute() ? p.string() : (fs::path(std::string(cwd)) / p).string();
  if (!is_regular_file(resolved)) return std::nullopt;
  return AttachmentRef{std::move(resolved), covered};
}

VisibleInput visible_input_text(std::string_view text, std::size_t cursor, std::string_view cwd) {
  VisibleInput out;
  bool cursor_set = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@') {
      if (auto ref = parse_input_attachment_at(text, i, cwd)) {
        std::size_t end = i + ref->covered;
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
        // A cursor inside the removed span, or in the blanks after it, lands where the span was
        // cut out. It is set before the separator is added and so stays ahead of that space.
        if (!cursor_set && cursor >= i && cursor < end) {
          out.cursor = out.text.size();
          cursor_set = true;
        }
        bool ends_blank = !out.text.empty() && core::text::is_white_space(static_cast<unsigned char>(out.text.back()));
        if (end < text.size() && !out.text.empty() && !ends_blank) out.text.push_back(' ');
        i = end;
        continue;
      }
    }
    if (!cursor_set && i == cursor) {
      out.cursor = out.text.size();
      cursor_set = true;
    }
    out.text.push_back(text[i++]);
  }
  // A cursor at or past the end of the text never matched an index in the loop.
  if (!cursor_set) out.cursor = out.text.size();
  return out;
}

std::optional<std::string> attachment_chip_label(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || !core::text::is_valid_utf8(name)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Rounds up to whole KB: 1 and 1024 bytes both show 1KB, 1025 bytes show 2KB, and an empty file
  // shows 0KB.
  return "[" + name + ", " + std::to_string((size + 1023) / 1024) + "KB]";
}

std::optional<std::string> attachment_chip_line(const std::string& path, std::size_t width) {
  auto label = attachment_chip_label(path);
  if (!label) return std::nullopt;
  const Theme& t = theme();
  return truncate_to_width(t.accent + *label + t.reset, width);
}

std::vector<std::string> render_attachment_lines(const std::vector<std::string>& pending_images, std::string_view input,
                                                 std::string_view cwd, std::size_t width) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    // The list keeps first-seen order, pending images ahead of typed references. Paths are
    // compared as strings, so two spellings of one file give two chips.
    if (seen.insert(p).second) paths.push_back(p);
  };
  for (const auto& p : pending_images) add(p);
  for (std::size_t i = input.find('@'); i != std::string_view::npos; i = input.find('@', i)) {
    if (auto ref = parse_input_attachment_at(input, i, cwd)) {
      add(ref->path);
      // Jumps over the whole span, so an "@" within a file name does not start a second reference.
      i += ref->covered;
    } else {
      ++i;
    }
  }
  std::vector<std::string> lines;
  for (const auto& p : paths) {
    if (auto line = attachment_chip_line(p, width)) lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<std::string> render_attachment_lines(const TuiState& state, std::size_t width) {
  return render_attachment_lines(state.pending_images, state.input, state.cwd, width);
}

ApprovalContent approval_input_content(const events::TuiApprovalDialog& d, std::size_t width) {
  using events::TuiApprovalChoice;
  const Theme& t = theme();
  ApprovalContent out;
  // Long lines are cut rather than wrapped, so a line's index in the content is also its row.
  auto add = [&](const std::string& line) { out.lines.push_back(truncate_to_width(line, width)); };
  // The texts come from the model: every control character is shown, so what
  // is drawn is what runs (a carriage return cannot draw one command over another).
  auto shown = [](std::string_view text) { return core::text::show_controls(text, core::text::KeptControls::none); };
  add(t.bold + t.accent + shown(d.title) + t.reset);
  const std::string command = replace_all(core::text::show_controls(d.command), "\t", "   ");
  std::string_view prompt = "$ ";
  for (std::size_t start = 0;;) {
    // The min turns npos into the end of the command. An empty command therefore still gives one
    // "$ " row, and a trailing line break gives a blank last row.
    const std::size_t end = std::min(command.find('\n', start), command.size());
    add(t.accent + std::string(prompt) + command.substr(start, end - start) + t.reset);
    if (end == command.size()) break;
    start = end + 1;
    prompt = "  ";
  }
  add(t.dim + "Reason:" + t.reset + " " + shown(d.reason));
  for (const auto& line : d.details) add(shown(line));
  for (TuiApprovalChoice c : d.choices()) {
    std::string label = shown(events::approval_choice_label(c, d.session_scope));
    add(c == d.selected ? t.accent + "→ " + label + t.reset : "  " + label);
  }
  const bool deny = d.selected == TuiApprovalChoice::Deny;
  if (deny) {
    add("    steer: " + (d.feedback.empty()
                             ? t.muted + d.feedback_placeholder.value_or("Tell Tamsu what to do differently") + t.reset
                             : d.feedback));
    std::size_t cut = std::min(d.feedback_cursor, d.feedback.size());
    // Must run while the steer line is still the last one, before the key hints are added. The
    // pair holds that row and the text ahead of the cursor, from which the renderer measures the
    // column.
    out.cursor = std::make_pair(out.lines.size() - 1, "    steer: " + d.feedback.substr(0, cut));
  }
  add(t.dim +
      (deny ? std::string("Type feedback • Enter deny • Tab/↑/↓ move • Esc deny now")
            : std::string("y once • a session • n deny • Tab/↑/↓ move • Enter confirm")) +
      t.reset);
  return out;
}

std::size_t measure_approval_input(const events::TuiApprovalDialog& dialog, std::size_t width) {
  // Counts content rows only; the two border rows of the box are not included.
  return approval_input_content(dialog, std::max<std::size_t>(width, 1)).lines.size();
}

}  // namespace tamsu::tui::input
