#pragma once
// What the input region shows besides the wrapped text: attachment chips,
// the text without its file references, and the approval dialog's lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tui/events/messages.hpp"

namespace tamsu::tui {
class TuiState;
}

namespace tamsu::tui::input {

// A file reference in the input ("@path" or "@\"path with spaces\"").
struct AttachmentRef {
  std::string path;         // resolved
  std::size_t covered = 0;  // bytes of input text, the at sign included
};

// `at` is the position of an at sign; only an existing regular file counts.
std::optional<AttachmentRef> parse_input_attachment_at(std::string_view text, std::size_t at, std::string_view cwd);

struct VisibleInput {
  std::string text;
  std::size_t cursor = 0;
};
// The input as the box shows it: file references (and the blanks after them)
// left out, the cursor carried over.
VisibleInput visible_input_text(std::string_view text, std::size_t cursor, std::string_view cwd);

// "[name, 3KB]"; none without a readable file name.
std::optional<std::string> attachment_chip_label(const std::string& path);
std::optional<std::string> attachment_chip_line(const std::string& path, std::size_t width);
// One chip per distinct path: pending images first, then the input's references.
std::vector<std::string> render_attachment_lines(const std::vector<std::string>& pending_images, std::string_view input,
                                                 std::string_view cwd, std::size_t width);
std::vector<std::string> render_attachment_lines(const TuiState& state, std::size_t width);

struct ApprovalContent {
  std::vector<std::string> lines;
  // The feedback line and the text before its cursor, while deny is selected.
  std::optional<std::pair<std::size_t, std::string>> cursor;
};
// Title, the command with a row per line, reason, details and choices, each
// control character of their texts shown.
ApprovalContent approval_input_content(const events::TuiApprovalDialog& dialog, std::size_t width);
// Content lines (no borders) at width max(width, 1).
std::size_t measure_approval_input(const events::TuiApprovalDialog& dialog, std::size_t width);

}  // namespace tamsu::tui::input
