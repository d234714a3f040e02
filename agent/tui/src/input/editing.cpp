// Editing the input text and the approval dialog's feedback, and submitting.

#include "tamsu/tui/input/editing.hpp"

#include <fmt/format.h>

#include "tamsu/core/slash_commands.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/events/clipboard.hpp"
#include "tamsu/tui/input/input_box.hpp"
#include "tamsu/tui/state.hpp"

namespace tamsu::tui {
namespace input {

// Finds the length of a UTF-8 character from its first byte, so position has to be the start of a
// character. For "é", the lead byte 0xC3 gives 2. The result is held to the end of the text if the
// last character is incomplete.
std::size_t next_boundary(std::string_view text, std::size_t position) {
  if (position >= text.size()) return text.size();
  const auto lead = static_cast<unsigned char>(text[position]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(text.size(), position + length);
}

// Steps back over continuation bytes, 0x80 to 0xBF, to the byte that starts the character. From
// the end of the three-byte "€" it goes from index 2 to 1 to 0. The limit of three steps is enough
// for the longest UTF-8 character and stops a run of stray bytes from being taken as one.
std::size_t previous_boundary(std::string_view text, std::size_t position) {
  if (position == 0) return 0;
  std::size_t p = std::min(position, text.size()) - 1;
  for (int steps = 0; steps < 3 && p > 0; ++steps) {
    const auto byte = static_cast<unsigned char>(text[p]);
    if (byte < 0x80 || byte > 0xBF) break;
    --p;
  }
  return p;
}

// Image labels come first, one to a line, then the text. A path without a label is left out, and
// no empty line is made for missing text.
std::string format_submitted_user_message(std::string_view text, const std::vector<std::string>& image_paths) {
  std::string out;
  for (const auto& path : image_paths) {
    if (auto label = attachment_chip_label(path)) {
      if (!out.empty()) out += '\n';
      out += *label;
    }
  }
  if (!text.empty()) {
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace input

namespace {

constexpr std::string_view kToolExpandHint =
    "tool expand mode • j/k or ↑/↓ select tool call • Enter expand/collapse • Esc returns";

// Each placeholder's first form found is replaced by its full text.
std::string expand_placeholders(std::string text, const std::map<std::uint64_t, std::string>& placeholders) {
  for (const auto& [n, full] : placeholders) {
    // The space after the number keeps paste 1 from matching "[paste #12 ". If this longer form is
    // missing or has no closing bracket, the bare form is tried; if neither is found, the text
    // stays as it is.
    const std::string open = fmt::format("[paste #{} ", n);
    auto at = text.find(open);
    if (at != std::string::npos) {
      const auto close = text.find(']', at);
      if (close != std::string::npos) {
        text.replace(at, close + 1 - at, full);
        continue;
      }
    }
    const std::string bare = fmt::format("[paste #{}]", n);
    at = text.find(bare);
    if (at != std::string::npos) text.replace(at, bare.size(), full);
  }
  return text;
}

}  // namespace

void TuiState::refresh_menus() {
  update_slash_menu();
  // The slash update already refreshed or closed the file menu when there
  // is no slash query; with one, the file menu stays closed.
}

// The cursor is a byte offset into the UTF-8 text, so it moves by the encoded size: 2 for "é".
void TuiState::insert_char(char32_t c) {
  std::string encoded;
  core::text::append_utf8(encoded, c);
  input.insert(cursor, encoded);
  cursor += encoded.size();
  refresh_menus();
  needs_render = true;
}

// Deletes the character before the cursor. Once the text is empty, it takes away the last attached
// image instead, so images cannot be removed this way while text remains.
void TuiState::backspace() {
  if (input.empty()) {
    if (pending_images.empty()) return;
    // The path has to be moved out before pop_back destroys the element, as the cleanup still
    // needs it.
    const std::string path = std::move(pending_images.back());
    pending_images.pop_back();
    events::clipboard::cleanup_managed_clipboard_temp_image(path);
    skip_next_paste = false;
    status.clear();
    needs_render = true;
    return;
  }
  if (cursor == 0) return;
  const std::size_t start = input::previous_boundary(input, cursor);
  input.erase(start, cursor - start);
  cursor = start;
  refresh_menus();
  needs_render = true;
}

void TuiState::move_left() {
  if (cursor == 0) return;
  cursor = input::previous_boundary(input, cursor);
  refresh_menus();
  needs_render = true;
}

void TuiState::move_right() {
  if (cursor >= input.size()) return;
  cursor = input::next_boundary(input, cursor);
  refresh_menus();
  needs_render = true;
}

// A local command is only queued: it adds no prompt block or preview and does not touch
// prompt_unconfirmed, so it does not hold back the next prompt.
void TuiState::submit_local_command(const std::string& text) {
  pending_submissions.push_back(events::sub::Text{text});
  input.clear();
  cursor = 0;
  slash_menu.reset();
  select_menu.reset();
  status = transcript_mode ? std::string(kToolExpandHint) : std::string();
  needs_render = true;
}

// Ends in one of three ways: a local slash command, a notice for empty input, or a prompt. Images
// alone are enough for a prompt, and a slash command with images attached is sent as a prompt too.
void TuiState::submit_input() {
  const std::string text(core::text::trim_end(input));
  const bool blank = core::text::is_blank(text);
  if (!blank && pending_images.empty() && core::slash_commands::matches_shared_local_slash_submission(text)) {
    submit_local_command(text);
    return;
  }
  if (blank && pending_images.empty()) {
    status = "empty input ignored";
    needs_render = true;
    return;
  }
  std::vector<std::string> images = std::move(pending_images);
  // A moved-from vector has no guaranteed content, so it is cleared to be surely empty.
  pending_images.clear();
  // The submission carries the full pasted text, while the transcript and the preview show the
  // short placeholders. This has to run before the placeholders are cleared below.
  std::string expanded = expand_placeholders(text, paste_placeholders);
  const std::string shown = input::format_submitted_user_message(text, images);
  // Only a prompt that can start at once is drawn now; any other waits in
  // the queue until the controller shows it as its turn starts, so the
  // transcript keeps the order the prompts run in.
  const bool drawn = !busy && !turn_running && !prompt_unconfirmed && !history_pending;
  if (images.empty()) {
    pending_submissions.push_back(events::sub::Text{std::move(expanded), drawn});
  } else {
    pending_submissions.push_back(events::sub::TextWithImages{std::move(expanded), std::move(images), drawn});
  }
  input.clear();
  cursor = 0;
  slash_menu.reset();
  select_menu.reset();
  at_file_menu.reset();
  if (drawn) {
    append_prompt_block(shown);
    // Makes drawn false for the next submission, so a second prompt sent before this flag is
    // cleared is queued.
    prompt_unconfirmed = true;
    status = "Working...";
  } else {
    queued_previews.push_back(shown);
    editing_queued = false;
    status = transcript_mode ? std::string(kToolExpandHint) : std::string();
  }
  // The placeholders belong to the text just submitted, so the numbering starts again for the next
  // one.
  paste_placeholders.clear();
  paste_counter = 0;
  needs_render = true;
}

void TuiState::append_prompt_block(std::string text) {
  transcript.append_root_block(
      transcript::NewBlock{"prompt", std::move(text), false, false, transcript::BlockKind::Prompt});
  projection_dirty = true;
  needs_render = true;
}

// The feedback has its own byte cursor, separate from the main input's, and it also advances by
// the encoded size. Without an open dialog the character is dropped.
void TuiState::approval_insert_char(char32_t c) {
  if (!approval_dialog) return;
  std::string encoded;
  core::text::append_utf8(encoded, c);
  approval_dialog->feedback.insert(approval_dialog->feedback_cursor, encoded);
  approval_dialog->feedback_cursor += encoded.size();
  needs_render = true;
}

}  // namespace tamsu::tui
