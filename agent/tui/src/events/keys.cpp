// The key map: which key does what in which state of the UI, and the
// operations of the sign-in and tool-approval dialogs that keys call.

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/input/editing.hpp"
#include "tamsu/tui/state.hpp"

namespace tamsu::tui {
namespace {

using events::TuiApprovalChoice;
using terminal::ALT;
using terminal::CONTROL;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::SHIFT;
using terminal::SUPER;

// Approving keys typed this soon after the approval dialog opened were meant
// for the prompt: they only redraw.
constexpr auto kApprovalGuard = std::chrono::milliseconds(300);

// A `b` of zero means there is no second character to match; without that test, a key whose `ch`
// is 0 would match.
bool is_char(const KeyEvent& k, char32_t a, char32_t b = 0) {
  return k.code == KeyCode::Char && (k.ch == a || (b != 0 && k.ch == b));
}
// Tests a single bit, so Ctrl+Shift also counts as Ctrl. Where no other modifier may be held,
// callers use `none` or compare `modifiers` as a whole.
bool has(const KeyEvent& k, std::uint8_t bit) { return (k.modifiers & bit) != 0; }
bool none(const KeyEvent& k) { return k.modifiers == 0; }
// Ctrl+J or Ctrl+M: what a terminal without key reporting sends for Enter.
bool ctrl_enter(const KeyEvent& k) { return is_char(k, 'j', 'm') && has(k, CONTROL); }

std::string char_text(char32_t c) {
  std::string s;
  core::text::append_utf8(s, c);
  return s;
}

}  // namespace

void TuiState::on_key(const KeyEvent& key) {
  // Terminals that report releases send a second event for each press; acting on it would do
  // everything twice.
  if (key.kind == terminal::KeyEventKind::Release) return;
  // Stands before the tests for dialogs and modes, so quitting works whatever is open.
  if (is_char(key, 'c', 'q') && has(key, CONTROL)) {
    quit = true;
    needs_render = true;
    return;
  }
  // An open dialog takes the key before the shortcuts below, so Ctrl+O, the paste keys and Ctrl+Y
  // do not act on the prompt behind it. In transcript mode the dialog waits, and keys keep moving
  // through the transcript.
  if ((auth_dialog || approval_dialog) && !transcript_mode) {
    on_normal_key(key);
    return;
  }
  // This key only enters transcript mode. Pressed again there it puts the hint back in the status;
  // Esc is what leaves.
  if (is_char(key, 'o', 'O') && has(key, CONTROL)) {
    if (!transcript_mode) {
      toggle_transcript_mode();
    } else {
      set_tool_expand_status();
      needs_render = true;
    }
    return;
  }
  if ((is_char(key, 'v', 'V') && (has(key, CONTROL) || has(key, SUPER))) ||
      (key.code == KeyCode::Insert && has(key, SHIFT))) {
    if (!transcript_mode) paste_from_clipboard();
    return;
  }
  if (is_char(key, 'y') && has(key, CONTROL)) {
    selection_mode = !selection_mode;
    if (!selection_mode) {
      selection.clear();
      status = "selection mode off • Ctrl+Y enters drag-to-copy mode";
    } else {
      status = "selection mode enabled • drag in transcript to copy • Ctrl+Y exits selection";
    }
    needs_render = true;
    return;
  }
  if (transcript_mode) {
    transcript_mode_key(key);
  } else {
    on_normal_key(key);
  }
}

// Moves the focus, the anchor and the row cursor together and stops following new output. The row
// is the block's header if it has one, otherwise its first row; with neither it stays unset.
void TuiState::focus_block(BlockId id) {
  focused_block = id;
  viewport.anchor_block = id;
  viewport.follow = false;
  auto rows = projection.rows_for_block(id);
  viewport.cursor_row = projection.header_row_for_block(id);
  if (!viewport.cursor_row && rows) viewport.cursor_row = rows->start;
  ensure_focus_visible();
  needs_render = true;
}

void TuiState::transcript_mode_key(const KeyEvent& key) {
  const bool plain = none(key);
  if (key.code == KeyCode::Esc && plain) {
    transcript_mode = false;
    viewport.follow = true;
    status.clear();
    needs_render = true;
    return;
  }
  // Returns before the shared end of the method, so the hint does not replace whatever status the
  // copying sets.
  if (is_char(key, 'a', 'A') && has(key, SHIFT) && has(key, CONTROL)) {
    copy_focused_block();
    return;
  }
  // A page is as many steps as there are block headers in view, and at least one. The loops below
  // read it once, before the first step, so scrolling on the way does not change the count.
  auto page = [&] { return std::max<std::size_t>(visible_header_blocks().size(), 1); };
  if ((key.code == KeyCode::Up && plain) || (is_char(key, 'k') && plain)) {
    move_focus(-1);
  } else if ((key.code == KeyCode::Down && plain) || (is_char(key, 'j') && plain)) {
    move_focus(1);
  } else if (key.code == KeyCode::PageUp && plain) {
    for (std::size_t i = page(); i > 0; --i) move_focus(-1);
  } else if (key.code == KeyCode::PageDown && plain) {
    for (std::size_t i = page(); i > 0; --i) move_focus(1);
  } else if ((key.code == KeyCode::Home && plain) || (is_char(key, 'g') && plain)) {
    auto list = focusable_blocks();
    if (!list.empty()) focus_block(list.front());
  } else if ((key.code == KeyCode::End && plain) || (is_char(key, 'G') && key.modifiers == SHIFT)) {
    auto list = focusable_blocks();
    if (!list.empty()) focus_block(list.back());
  } else if ((key.code == KeyCode::Enter && plain) || (is_char(key, 'm', 'j') && key.modifiers == CONTROL)) {
    if (focused_block) {
      toggle_block(*focused_block);
    } else {
      status = "no block focused";
      needs_render = true;
    }
  } else {
    // A key with no meaning here leaves the status and the screen as they are.
    return;
  }
  set_tool_expand_status();
  needs_render = true;
}

// The order is the precedence: a dialog wins over a menu, and a menu over the plain input. At most
// one of the first four gets the key.
void TuiState::on_normal_key(const KeyEvent& key) {
  if (approval_dialog) return approval_key(key);
  if (auth_dialog) return auth_dialog_key(key);
  if (tree_menu) return tree_menu_key(key);
  if (select_menu) return select_menu_key(key);
  if (slash_menu) {
    // A key the slash menu declines goes on to the file menu or the input, which is how typing
    // reaches the text while the menu is open.
    if (slash_menu_key(key)) return;
    needs_render = true;
  }
  if (at_file_menu) return file_menu_key(key);
  plain_input_key(key);
}

// ---- the approval dialog ----------------------------------------------------

void TuiState::approval_key(const KeyEvent& key) {
  auto& d = *approval_dialog;
  // With Deny selected, the dialog doubles as a text field: letters such as `y` and `a` become
  // guidance instead of deciding.
  const bool feedback_mode = d.selected == TuiApprovalChoice::Deny;
  // Compared with strictly less: 299 ms after opening is still guarded, 300 ms is not. Without a
  // recorded opening time there is no guard.
  const bool guarded = approval_opened_at && clock() - *approval_opened_at < kApprovalGuard;
  const bool ctrl = has(key, CONTROL);
  // Redrawing is the default; branches in which nothing changes take it back.
  needs_render = true;
  auto submit_current = [&] {
    // The guard holds back approvals only. A denial may go out at once, since it lets nothing run.
    if (guarded && !feedback_mode) return;
    submit_current_approval_decision();
  };
  switch (key.code) {
    case KeyCode::Enter: return submit_current();
    // Denies without guidance, even if some has been typed; Enter is the key that sends it.
    case KeyCode::Esc: return submit_approval_decision(TuiApprovalChoice::Deny, std::nullopt);
    case KeyCode::Up:
    case KeyCode::BackTab: return step_approval_selection(-1);
    case KeyCode::Down:
    case KeyCode::Tab: return step_approval_selection(1);
    case KeyCode::Backspace:
      if (feedback_mode && d.feedback_cursor > 0) {
        // The cursor is a byte offset, so the erase runs from the previous boundary and not from
        // one byte back, which could split a character.
        const std::size_t start = input::previous_boundary(d.feedback, d.feedback_cursor);
        d.feedback.erase(start, d.feedback_cursor - start);
        d.feedback_cursor = start;
      }
      return;
    case KeyCode::Left:
    case KeyCode::Right:
      if (feedback_mode) {
        const bool left = key.code == KeyCode::Left;
        if ((left && d.feedback_cursor == 0) || (!left && d.feedback_cursor >= d.feedback.size())) {
          needs_render = false;
          return;
        }
        d.feedback_cursor = left ? input::previous_boundary(d.feedback, d.feedback_cursor)
                                 : input::next_boundary(d.feedback, d.feedback_cursor);
      }
      return;
    case KeyCode::Home:
    case KeyCode::End:
      if (feedback_mode) d.feedback_cursor = key.code == KeyCode::Home ? 0 : d.feedback.size();
      return;
    case KeyCode::Char: break;
    default: return;
  }
  // Must come before the letter shortcuts, or guidance such as "try another way" could not be
  // typed. Ctrl combinations are kept out of the text and fall through to the tests below.
  if (feedback_mode && !ctrl && !ctrl_enter(key)) return approval_insert_char(key.ch);
  if (is_char(key, 'y', 'Y')) {
    if (feedback_mode || guarded) return;
    return submit_approval_decision(TuiApprovalChoice::ApproveOnce, std::nullopt);
  }
  if (is_char(key, 'a', 'A')) {
    if (feedback_mode) return;
    if (!d.allow_session) {
      needs_render = false;
      return;
    }
    if (guarded) return;
    return submit_approval_decision(TuiApprovalChoice::ApproveForSession, std::nullopt);
  }
  if (is_char(key, 'n', 'N') || is_char(key, 'd', 'D')) {
    // Only moves the selection to Deny, which opens the guidance field; nothing is sent until
    // Enter.
    if (!feedback_mode) d.selected = TuiApprovalChoice::Deny;
    return;
  }
  if (ctrl_enter(key)) return submit_current();
}

void TuiState::step_approval_selection(int step) {
  if (!approval_dialog) return;
  const auto choices = approval_dialog->choices();
  std::size_t i = 0;
  // If the selected choice is not in the list, `i` stays 0 and the step starts from the first one.
  for (std::size_t k = 0; k < choices.size(); ++k) {
    if (choices[k] == approval_dialog->selected) i = k;
  }
  if (step < 0) {
    // The selection stops at both ends and does not wrap round.
    i = i == 0 ? 0 : i - 1;
  } else if (i + 1 < choices.size()) {
    ++i;
  }
  approval_dialog->selected = choices[i];
  needs_render = true;
}

void TuiState::submit_approval_decision(TuiApprovalChoice choice, std::optional<std::string> feedback) {
  switch (choice) {
    case TuiApprovalChoice::ApproveOnce: status = "Approval submitted"; break;
    case TuiApprovalChoice::ApproveForSession: status = "Approved for this session"; break;
    // The status tells what was sent, whatever the dialog's field holds.
    case TuiApprovalChoice::Deny: status = feedback ? "Denied with guidance for Tamsu" : "Approval denied"; break;
  }
  // Queues the decision and leaves `approval_dialog` open. `feedback` is moved only here because
  // the status above still has to look at it.
  pending_submissions.push_back(events::sub::ApprovalDecision{choice, std::move(feedback)});
  needs_render = true;
}

void TuiState::submit_current_approval_decision() {
  // With no dialog to read a choice from, the answer is a denial.
  if (!approval_dialog) return submit_approval_decision(TuiApprovalChoice::Deny, std::nullopt);
  const auto choice = approval_dialog->selected;
  std::optional<std::string> feedback;
  if (choice == TuiApprovalChoice::Deny) {
    std::string trimmed(core::text::trim(approval_dialog->feedback));
    // Guidance of white space alone is sent as none, so the status says `Approval denied`; `  use
    // make ` is sent as `use make`.
    if (!trimmed.empty()) feedback = std::move(trimmed);
  }
  submit_approval_decision(choice, std::move(feedback));
}

// ---- the sign-in dialog -----------------------------------------------------

void TuiState::clear_input_menus() {
  slash_menu.reset();
  at_file_menu.reset();
}

void TuiState::auth_dialog_key(const KeyEvent& key) {
  if (key.code == KeyCode::Enter || ctrl_enter(key)) return submit_auth_dialog_input();
  if (key.code == KeyCode::Esc) {
    clear_input_menus();
    // Queues the cancellation only; the dialog and the text typed so far are not touched here.
    pending_submissions.push_back(events::sub::Cancel{});
    status = "cancel requested";
    needs_render = true;
    return;
  }
  // Tested before the switch, where Alt+C would be inserted as an ordinary `c`.
  if ((key.code == KeyCode::F && key.function_key == 6) || (is_char(key, 'c', 'C') && has(key, ALT))) {
    return copy_auth_dialog_url();
  }
  switch (key.code) {
    case KeyCode::Backspace: backspace(); break;
    case KeyCode::Left: move_left(); break;
    case KeyCode::Right: move_right(); break;
    case KeyCode::Home: cursor = 0; break;
    case KeyCode::End: cursor = input.size(); break;
    case KeyCode::Char:
      if (has(key, CONTROL)) {
        status = "ignored Ctrl+" + char_text(key.ch);
        needs_render = true;
        return;
      }
      insert_char(key.ch);
      break;
    default: return;
  }
  // The editing calls above are shared with the prompt. Any menu they may have opened is closed
  // again, so a typed `/` or `@` brings up no completion over the dialog.
  clear_input_menus();
  needs_render = true;
}

void TuiState::copy_auth_dialog_url() {
  if (!auth_dialog || !auth_dialog->url) {
    status = "No login URL to copy yet";
  } else {
    // Only places the URL in `pending_clipboard`; this method writes nothing to the clipboard
    // itself.
    pending_clipboard = *auth_dialog->url;
    status = "Copied login URL to clipboard";
  }
  needs_render = true;
}

void TuiState::submit_auth_dialog_input() {
  // Trims the end only, so white space in front is sent along.
  std::string text(core::text::trim_end(input));
  if (core::text::is_blank(text)) {
    status = "empty authentication input ignored";
    return;
  }
  pending_submissions.push_back(events::sub::Text{std::move(text)});
  input.clear();
  cursor = 0;
  clear_input_menus();
  // Cleared together with the counter: if only the counter went back to zero, the next large paste
  // would overwrite entry 1.
  paste_placeholders.clear();
  paste_counter = 0;
  status = "Submitting authentication input...";
  needs_render = true;
}

// ---- menus ------------------------------------------------------------------

void TuiState::tree_menu_key(const KeyEvent& key) {
  std::optional<std::string> chosen;
  needs_render = true;
  if (ctrl_enter(key)) {
    // Counts as Enter. With no row to choose, as when the filter hides them all, the menu closes
    // and nothing is submitted.
    chosen = tree_menu->selector.selected_id();
    if (!chosen) {
      tree_menu.reset();
      return;
    }
  } else {
    auto outcome = tree_menu->selector.handle_key(key);
    // A cancelled outcome closes the menu here and then leaves through the next line, because its
    // kind is not `Selected`.
    if (outcome.kind == ListOutcomeKind::Cancelled) tree_menu.reset();
    if (outcome.kind != ListOutcomeKind::Selected) return;
    chosen = std::move(outcome.value);
  }
  // Taken out before the reset, which destroys the menu that holds it.
  std::string id = tree_menu->menu_id;
  tree_menu.reset();
  pending_submissions.push_back(events::sub::MenuSelection{std::move(id), std::move(*chosen)});
}

void TuiState::select_menu_key(const KeyEvent& key) {
  std::optional<std::string> chosen;
  needs_render = true;
  if (ctrl_enter(key)) {
    chosen = select_menu->list.selected_value();
    if (!chosen) {
      select_menu.reset();
      return;
    }
  } else {
    auto outcome = select_menu->list.handle_key(key);
    if (outcome.kind == ListOutcomeKind::Cancelled) select_menu.reset();
    if (outcome.kind != ListOutcomeKind::Selected) return;
    chosen = std::move(outcome.value);
  }
  // The id lives in the menu, so it is moved out before the menu is destroyed.
  std::string id = select_menu->menu_id;
  select_menu.reset();
  pending_submissions.push_back(events::sub::MenuSelection{std::move(id), std::move(*chosen)});
}

// True means the key is used up; false passes it to the handlers behind the menu.
bool TuiState::slash_menu_key(const KeyEvent& key) {
  auto cancel = [&] {
    slash_menu.reset();
    input.clear();
    cursor = 0;
    needs_render = true;
  };
  auto take = [&](const std::string& value) {
    // A command already typed in full is run. Otherwise the value is only filled in, so confirming
    // a partly typed name does not run it yet.
    if (slash_query() == value) {
      submit_local_command(value);
    } else {
      accept_slash_selection(value);
    }
  };
  if (key.code == KeyCode::Tab) {
    if (auto value = slash_menu->selected_value()) accept_slash_selection(*value);
    return true;
  }
  if (is_char(key, ' ') && none(key)) {
    if (auto value = slash_menu->selected_value()) {
      // Completes the name first and then adds the space, so arguments can follow directly. With
      // no row selected the key is used up without effect.
      accept_slash_selection(*value);
      insert_char(' ');
    }
    return true;
  }
  if (ctrl_enter(key)) {
    if (auto value = slash_menu->selected_value()) {
      take(*value);
    } else {
      cancel();
    }
    return true;
  }
  switch (key.code) {
    case KeyCode::Enter:
    case KeyCode::Esc:
    case KeyCode::Up:
    case KeyCode::Down:
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::PageUp:
    case KeyCode::PageDown: {
      auto outcome = slash_menu->list.handle_key(key);
      if (outcome.kind == ListOutcomeKind::Cancelled) {
        cancel();
        return true;
      }
      if (outcome.kind == ListOutcomeKind::Selected) {
        take(outcome.value);
        return true;
      }
      // A page key pages a menu with rows, not the transcript behind it.
      const bool page = key.code == KeyCode::PageUp || key.code == KeyCode::PageDown;
      // Up and Down return false although the list has handled them. That does no harm: the plain
      // input ignores them without Alt, and the caller asks for a redraw. Home and End also go on
      // to move the text cursor.
      return page && !slash_menu->list.filtered.empty();
    }
    default: return false;
  }
}

void TuiState::file_menu_key(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Enter:
    case KeyCode::Tab:
      if (auto value = at_file_menu->selected_value()) {
        accept_at_file_selection(*value);
      } else {
        // With no match to accept, Enter or Tab only closes the menu; the prompt is not submitted
        // by that press.
        at_file_menu.reset();
      }
      needs_render = true;
      return;
    case KeyCode::Up:
    case KeyCode::Down:
      // Only these two keys reach the list. Left, Right, Home and End belong to the text being
      // edited, and page keys do nothing while this menu is open.
      at_file_menu->list.handle_key(key);
      needs_render = true;
      return;
    case KeyCode::Esc:
      at_file_menu.reset();
      needs_render = true;
      return;
    case KeyCode::Backspace:
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::Char: return plain_input_key(key);
    default: return;
  }
}

// ---- the plain input --------------------------------------------------------

void TuiState::plain_input_key(const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Enter:
      if (has(key, SHIFT)) return insert_char('\n');
      return submit_input();
    case KeyCode::Backspace: return backspace();
    case KeyCode::Left: return move_left();
    case KeyCode::Right: return move_right();
    case KeyCode::Home:
    case KeyCode::End:
      cursor = key.code == KeyCode::Home ? 0 : input.size();
      // The cursor is set directly here, so the menu has to be brought up to date by hand.
      update_slash_menu();
      needs_render = true;
      return;
    case KeyCode::PageUp:
    case KeyCode::PageDown:
      // The transcript pages whatever the input holds, a row of the last page kept in view.
      return scroll_transcript(key.code == KeyCode::PageUp, std::max<std::size_t>(viewport.height, 2) - 1);
    case KeyCode::Up:
      if (has(key, ALT)) {
        pending_submissions.push_back(events::sub::EditQueued{});
        // The previews go at once, without waiting for the queued request to be handled.
        queued_previews.clear();
        editing_queued = true;
        status = "editing queued messages";
        needs_render = true;
      }
      return;
    case KeyCode::Char:
      // Comes before the test for other Ctrl keys, which would report Ctrl+J as ignored.
      if (ctrl_enter(key)) return submit_input();
      if (has(key, CONTROL)) {
        status = "ignored Ctrl+" + char_text(key.ch);
        needs_render = true;
        return;
      }
      return insert_char(key.ch);
    case KeyCode::Esc:
      // Each press does one thing. With a draft in a scrolled-back view, the first Esc clears the
      // draft, the second returns to the end, and the third cancels what is running or shows how
      // to exit.
      if (!input.empty()) {
        input.clear();
        cursor = 0;
        clear_input_menus();
        paste_placeholders.clear();
        paste_counter = 0;
        status.clear();
      } else if (viewport.follow) {
        if (has_cancellable_action()) {
          pending_submissions.push_back(events::sub::Cancel{});
          status = "cancel requested";
        } else {
          status = "press Ctrl+C to exit";
        }
      } else {
        // Compared before subtracting because the values are unsigned: 100 rows in a view of 30
        // put the top at 70, and 10 rows put it at 0.
        viewport.top = viewport.total > viewport.height ? viewport.total - viewport.height : 0;
        viewport.follow = true;
        status.clear();
      }
      needs_render = true;
      return;
    default: return;
  }
}

}  // namespace tamsu::tui
