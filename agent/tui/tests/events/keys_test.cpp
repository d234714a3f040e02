// The key map against a real UI state: queued submissions, status texts and
// the state each key script leaves behind.

#include <gtest/gtest.h>

#include <functional>

#include "key_script.hpp"

namespace tamsu::tui {
namespace {

using namespace tamsu::tui::testing;
using events::TuiApprovalChoice;
using terminal::ALT;
using terminal::CONTROL;
using terminal::SHIFT;
using terminal::SUPER;
namespace cmd = events::cmd;
namespace sub = events::sub;

TEST(Keys, ReleaseIsIgnoredRepeatTypesAndCtrlCQuitsEverywhere) {
  auto s = make_state();
  KeyEvent release = KeyEvent::character('x');
  // The helpers send ordinary presses, so events of another kind are built by hand.
  release.kind = terminal::KeyEventKind::Release;
  s->on_key(release);
  EXPECT_EQ(s->input, "");
  KeyEvent repeat = KeyEvent::character('x');
  repeat.kind = terminal::KeyEventKind::Repeat;
  s->on_key(repeat);
  s->on_key(repeat);
  // Two repeats give two letters; a third x would mean that the release had typed as well.
  EXPECT_EQ(s->input, "xx");

  events::TuiApprovalDialog d;
  d.title = "Run?";
  s->apply_command(cmd::OpenApprovalDialog{d});
  // Quitting goes ahead of the open dialog and queues nothing, not even a denial.
  press_char(*s, 'c', CONTROL);
  EXPECT_TRUE(s->quit);
  EXPECT_TRUE(s->pending_submissions.empty());
}

TEST(Keys, CtrlLettersOnTheInputAndInDialogs) {
  auto s = make_state();
  press_char(*s, 'x', CONTROL);
  EXPECT_EQ(s->status, "ignored Ctrl+x");
  EXPECT_EQ(s->input, "");
  // Alt and Super leave a letter as typed text; of the three modifiers here, Ctrl alone turns it
  // into a command.
  press_char(*s, 'x', ALT);
  EXPECT_EQ(s->input, "x");
  press_char(*s, 'y', SUPER);
  EXPECT_EQ(s->input, "xy");

  // Ctrl+V in the sign-in dialog is just an ignored Ctrl letter, no paste.
  events::TuiAuthDialog auth;
  auth.title = "Sign in";
  s->apply_command(cmd::OpenAuthDialog{auth});
  press_char(*s, 'v', CONTROL);
  EXPECT_EQ(s->status, "ignored Ctrl+v");
  // In the sign-in dialog Alt+C copies the login URL instead of typing a c. Without a URL it just
  // sets the status.
  press_char(*s, 'c', ALT);
  EXPECT_EQ(s->status, "No login URL to copy yet");
  auth.url = "https://login.test/x";
  s->apply_command(cmd::UpdateAuthDialog{auth});
  // F6 copies as well, now that the update has supplied a URL.
  s->on_key(KeyEvent::function(6));
  EXPECT_EQ(s->pending_clipboard, std::optional<std::string>("https://login.test/x"));
  EXPECT_EQ(s->status, "Copied login URL to clipboard");
  // The dialog's input is the ordinary input; no menu opens over it.
  s->apply_command(cmd::SetInput{""});
  type(*s, "/mo");
  EXPECT_FALSE(s->slash_menu);
  type(*s, " @secret");
  EXPECT_FALSE(s->at_file_menu);
  // Removes the eight characters of " @secret", so that "/mo" remains. Enter then submits it as
  // plain authentication text, not as a slash command.
  for (int i = 0; i < 8; ++i) press(*s, KeyCode::Backspace);
  press(*s, KeyCode::Enter);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_EQ(text_of(s->pending_submissions.front()), "/mo");
  EXPECT_EQ(s->status, "Submitting authentication input...");
  s->pending_submissions.clear();
  // The submission above emptied the input, so a second Enter has nothing to send and queues
  // nothing.
  press(*s, KeyCode::Enter);
  EXPECT_EQ(s->status, "empty authentication input ignored");
  press(*s, KeyCode::Esc);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sub::Cancel>(s->pending_submissions.front()));
  EXPECT_EQ(s->status, "cancel requested");
}

TEST(Keys, EscCascade) {
  auto s = make_state();
  type(*s, "draft");
  press(*s, KeyCode::Esc);
  EXPECT_EQ(s->input, "");
  EXPECT_EQ(s->status, "");
  // With the draft gone and no work running, Esc has nothing left to undo and only gives the hint.
  press(*s, KeyCode::Esc);
  EXPECT_EQ(s->status, "press Ctrl+C to exit");
  EXPECT_TRUE(s->pending_submissions.empty());
  // Same empty input, but busy: Esc now asks for a cancel.
  s->apply_command(cmd::SetBusy{true});
  press(*s, KeyCode::Esc);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sub::Cancel>(s->pending_submissions.front()));
  EXPECT_EQ(s->status, "cancel requested");
  // Scrolled away from the newest output: Esc jumps back to it first.
  s->viewport.follow = false;
  s->viewport.total = 50;
  s->viewport.height = 10;
  s->viewport.top = 3;
  press(*s, KeyCode::Esc);
  EXPECT_TRUE(s->viewport.follow);
  // The newest output starts at total minus height, 50 - 10 = 40. The state is still busy, so the
  // jump takes precedence over another cancel.
  EXPECT_EQ(s->viewport.top, 40u);
  EXPECT_EQ(s->status, "");
}

TEST(Keys, SlashCompletionThenRun) {
  auto s = make_state();
  // Adds to the built-in commands: /model is still offered below.
  s->apply_command(cmd::SetSlashItems{{{"/deploy", "/deploy", "ship it"}}});
  type(*s, "/mo");
  ASSERT_TRUE(s->slash_menu);
  EXPECT_EQ(s->slash_menu->selected_value(), std::optional<std::string>("/model"));
  // The first Enter only completes, because "/mo" is not yet the whole command.
  press(*s, KeyCode::Enter);
  EXPECT_EQ(s->input, "/model");
  EXPECT_TRUE(s->pending_submissions.empty());
  // The query now equals the value: the second Enter runs the command.
  type(*s, "");
  // Rebuilds the menu from the input, which now holds "/model", so that the next Enter meets an
  // open menu.
  s->update_slash_menu();
  ASSERT_TRUE(s->slash_menu);
  press(*s, KeyCode::Enter);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_EQ(text_of(s->pending_submissions.front()), "/model");
  EXPECT_EQ(s->input, "");
  EXPECT_EQ(s->transcript.roots().size(), 0u);  // local: no prompt block

  // Tab completes, a space completes and goes on typing, Esc empties.
  s->pending_submissions.clear();
  type(*s, "/dep");
  press(*s, KeyCode::Tab);
  EXPECT_EQ(s->input, "/deploy");
  s->apply_command(cmd::SetInput{""});
  type(*s, "/he");
  press_char(*s, ' ');
  EXPECT_EQ(s->input, "/help ");
  EXPECT_FALSE(s->slash_menu);
  s->apply_command(cmd::SetInput{""});
  type(*s, "/co");
  press(*s, KeyCode::Esc);
  EXPECT_EQ(s->input, "");
  EXPECT_FALSE(s->slash_menu);
}

TEST(Keys, AltUpMovesTheMenuThenEditsTheQueue) {
  auto s = make_state();
  s->apply_command(cmd::SetBusy{true});
  type(*s, "later");
  press(*s, KeyCode::Enter);
  // Enter during a busy turn queues the message and keeps a preview of it, which Alt+Up takes back
  // further down.
  EXPECT_EQ(s->queued_previews.size(), 1u);
  type(*s, "/");
  ASSERT_TRUE(s->slash_menu);
  press(*s, KeyCode::Down);
  EXPECT_EQ(s->slash_menu->list.selected, 1u);
  // Drops the submission of "later", so the count below covers Alt+Up alone.
  s->pending_submissions.clear();
  // One key does two things here: the menu selection goes from 1 to 0, and the queued messages are
  // fetched back for editing.
  press(*s, KeyCode::Up, ALT);
  EXPECT_EQ(s->slash_menu->list.selected, 0u);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<sub::EditQueued>(s->pending_submissions.front()));
  EXPECT_TRUE(s->queued_previews.empty());
  EXPECT_TRUE(s->editing_queued);
  EXPECT_EQ(s->status, "editing queued messages");
  // Up without Alt on the plain input does nothing.
  s->apply_command(cmd::SetInput{""});
  s->pending_submissions.clear();
  press(*s, KeyCode::Up);
  EXPECT_TRUE(s->pending_submissions.empty());
}

TEST(Keys, PageKeysScrollTheTranscriptWhateverTheInputHolds) {
  // A slash menu without a matching row has nothing to page.
  for (const std::string typed : {"", "half a sentence", "/nosuchcommand"}) {
    SCOPED_TRACE(typed);
    auto s = long_transcript();
    type(*s, typed);
    const std::size_t bottom = s->viewport.top;
    // A page is one row less than the height, so one row stays in view as an overlap.
    const std::size_t page = s->viewport.height - 1;
    // Makes sure that the first PageUp has a full page above it; otherwise the unsigned
    // subtraction below would wrap.
    ASSERT_GT(bottom, page);
    press(*s, KeyCode::PageUp);
    EXPECT_EQ(s->viewport.top, bottom - page);
    EXPECT_FALSE(s->viewport.follow);
    press(*s, KeyCode::PageUp);
    // Clamped at the top: with a page of 9, a bottom of 25 gives 7, while a bottom of 15 gives 0.
    EXPECT_EQ(s->viewport.top, bottom > 2 * page ? bottom - 2 * page : 0);
    press(*s, KeyCode::PageDown);
    press(*s, KeyCode::PageDown);
    // Two pages down reach the bottom from either position, and arriving there turns follow back
    // on.
    EXPECT_EQ(s->viewport.top, bottom);
    EXPECT_TRUE(s->viewport.follow);
    EXPECT_EQ(s->input, typed);
    // Paging must not move the text cursor, which stays at the end of what was typed.
    EXPECT_EQ(s->cursor, typed.size());
    EXPECT_TRUE(s->pending_submissions.empty());
  }
}

TEST(Keys, PageKeysInsideMenusAndDialogsLeaveTheTranscript) {
  struct Case {
    std::string name;
    // Brings up the menu or dialog on a transcript that is long enough to scroll.
    std::function<void(TuiState&)> open;
  };
  const Case cases[] = {
      {"slash menu", [](TuiState& s) { type(s, "/"); }},
      {"select menu",
       [](TuiState& s) {
         std::vector<events::SelectItem> items;
         for (int i = 0; i < 30; ++i) items.push_back({std::to_string(i), std::to_string(i), std::nullopt});
         s.apply_command(cmd::OpenSelectMenu{"pick", "Pick", std::move(items), std::nullopt});
       }},
      {"approval dialog",
       [](TuiState& s) {
         events::TuiApprovalDialog d;
         d.title = "Allow bash?";
         d.command = "ls";
         s.apply_command(cmd::OpenApprovalDialog{d});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = long_transcript();
    c.open(*s);
    // Taken after opening, so a layout change caused by the menu or dialog is not mistaken for
    // scrolling.
    const std::size_t bottom = s->viewport.top;
    press(*s, KeyCode::PageUp);
    EXPECT_EQ(s->viewport.top, bottom);
    EXPECT_TRUE(s->viewport.follow);
  }
  // In the slash menu a page key pages the list.
  auto s = long_transcript();
  type(*s, "/");
  ASSERT_TRUE(s->slash_menu);
  press(*s, KeyCode::PageDown);
  EXPECT_GT(s->slash_menu->list.selected, 0u);
}

// An open approval dialog under a clock that the test controls. The clock lambda captures this, so
// a fixture must not be copied or moved once built; the tests keep it as a local.
struct ApprovalFixture {
  std::unique_ptr<TuiState> s = make_state();
  Clock::time_point now = Clock::now();
  explicit ApprovalFixture(bool allow_session) {
    // Set before the dialog opens, so that the opening is already timed by this clock.
    s->clock = [this] { return now; };
    events::TuiApprovalDialog d;
    d.title = "Allow bash?";
    d.command = "rm -rf build";
    d.allow_session = allow_session;
    s->apply_command(cmd::OpenApprovalDialog{d});
  }
  // Steps past the wait for approving keys: without it they are refused, and after these 301 ms
  // they are accepted.
  void later() { now += std::chrono::milliseconds(301); }
};

TEST(ApprovalKeys, ApprovingKeysWaitAMomentAfterTheDialogOpens) {
  struct Case {
    const char* name;
    KeyEvent key;
    TuiApprovalChoice choice;
  };
  const Case cases[] = {
      {"y", KeyEvent::character('y'), TuiApprovalChoice::ApproveOnce},
      {"a", KeyEvent::character('a'), TuiApprovalChoice::ApproveForSession},
      {"Enter", KeyEvent::key(KeyCode::Enter), TuiApprovalChoice::ApproveOnce},
      {"Ctrl+J", KeyEvent::character('j', CONTROL), TuiApprovalChoice::ApproveOnce},
  };
  for (const auto& c : cases) {
    ApprovalFixture f(true);
    // Cleared so that the check below proves the key itself asked for a redraw, although it was
    // refused as an approval.
    f.s->needs_render = false;
    f.s->on_key(c.key);
    EXPECT_TRUE(f.s->pending_submissions.empty()) << c.name;
    EXPECT_TRUE(f.s->needs_render) << c.name;
    f.later();
    // The same key on the same dialog; nothing but the time has changed.
    f.s->on_key(c.key);
    ASSERT_EQ(f.s->pending_submissions.size(), 1u) << c.name;
    const auto& d = std::get<sub::ApprovalDecision>(f.s->pending_submissions.front());
    EXPECT_EQ(d.choice, c.choice) << c.name;
    EXPECT_FALSE(d.feedback) << c.name;
  }
  // Denying acts at once.
  ApprovalFixture f(true);
  // No call to later() first: denying needs no wait, as a stray key can do no harm by it.
  press(*f.s, KeyCode::Esc);
  ASSERT_EQ(f.s->pending_submissions.size(), 1u);
  EXPECT_EQ(std::get<sub::ApprovalDecision>(f.s->pending_submissions.front()).choice, TuiApprovalChoice::Deny);
  EXPECT_EQ(f.s->status, "Approval denied");
  EXPECT_TRUE(f.s->approval_dialog);  // the controller closes it
}

TEST(ApprovalKeys, DenyWithTypedGuidance) {
  ApprovalFixture f(false);
  f.later();
  // Without a session choice, Down goes from once to deny, and a does nothing.
  press(*f.s, KeyCode::Down);
  EXPECT_EQ(f.s->approval_dialog->selected, TuiApprovalChoice::Deny);
  // The selection stops at the last choice and does not wrap round to the first.
  press(*f.s, KeyCode::Down);
  EXPECT_EQ(f.s->approval_dialog->selected, TuiApprovalChoice::Deny);
  press(*f.s, KeyCode::Up);
  EXPECT_EQ(f.s->approval_dialog->selected, TuiApprovalChoice::ApproveOnce);
  // With no session choice, a is dropped entirely: it neither submits nor asks for a redraw.
  f.s->needs_render = false;
  press_char(*f.s, 'a');
  EXPECT_FALSE(f.s->needs_render);
  EXPECT_TRUE(f.s->pending_submissions.empty());
  // n selects deny; what follows is typed into the feedback.
  press_char(*f.s, 'n');
  EXPECT_EQ(f.s->approval_dialog->selected, TuiApprovalChoice::Deny);
  // With deny selected, y is a letter of the feedback and no longer an approval.
  type(*f.s, "yes é");
  // Takes away é as one character although it is two bytes long, leaving "yes ". Left then steps
  // before the space, so X lands there and gives "yesX ".
  press(*f.s, KeyCode::Backspace);
  press(*f.s, KeyCode::Left);
  press_char(*f.s, 'X');
  EXPECT_EQ(f.s->approval_dialog->feedback, "yesX ");
  press(*f.s, KeyCode::Home);
  f.s->needs_render = false;
  // The cursor is already at the start, so Left changes nothing and needs no redraw.
  press(*f.s, KeyCode::Left);
  EXPECT_FALSE(f.s->needs_render);
  EXPECT_TRUE(f.s->pending_submissions.empty());
  press(*f.s, KeyCode::Enter);
  ASSERT_EQ(f.s->pending_submissions.size(), 1u);
  const auto& d = std::get<sub::ApprovalDecision>(f.s->pending_submissions.front());
  EXPECT_EQ(d.choice, TuiApprovalChoice::Deny);
  // The decision carries the feedback without its trailing space, while the dialog keeps the text
  // as typed.
  EXPECT_EQ(d.feedback, std::optional<std::string>("yesX"));
  EXPECT_EQ(f.s->status, "Denied with guidance for Tamsu");
  // Ctrl+V in the approval dialog only redraws.
  f.s->pending_submissions.clear();
  press_char(*f.s, 'v', CONTROL);
  EXPECT_EQ(f.s->approval_dialog->feedback, "yesX ");
  EXPECT_TRUE(f.s->pending_submissions.empty());
}

// A transcript with a prompt, one turn and two tool calls, projected.
std::unique_ptr<TuiState> with_tools() {
  auto s = make_state(80, 40);
  s->apply_command(cmd::Note{"first note", events::TuiNoteKind::Status});
  s->apply_command(cmd::TurnStarted{0});
  s->apply_command(cmd::TextDelta{"some words"});
  // Two calls, so that moving the focus has somewhere to go.
  for (const char* id : {"c1", "c2"}) {
    s->apply_command(cmd::ToolCallStarted{id, "bash"});
    s->apply_command(cmd::ToolResult{id, {}, std::nullopt, std::nullopt, false});
  }
  s->apply_command(cmd::TurnCompleted{});
  // No frame is drawn in these tests, so the projection is refreshed by hand.
  s->refresh_projection(false);
  return s;
}

TEST(TranscriptKeys, EnterMoveToggleAndLeave) {
  auto s = with_tools();
  press_char(*s, 'o', CONTROL);
  ASSERT_TRUE(s->transcript_mode);
  ASSERT_TRUE(s->focused_block);
  // A copy of the id, because focused_block changes as the focus moves. Focus starts on the latest
  // call, the same block that End returns to.
  const auto last_tool = *s->focused_block;
  EXPECT_EQ(s->transcript.block(last_tool)->kind, transcript::BlockKind::ToolCall);
  EXPECT_NE(s->status.find("transcript focus • selected: bash"), std::string::npos) << s->status;
  // Ctrl+O again keeps the mode.
  press_char(*s, 'o', CONTROL);
  EXPECT_TRUE(s->transcript_mode);
  press_char(*s, 'k');
  EXPECT_NE(*s->focused_block, last_tool);
  press(*s, KeyCode::End);
  EXPECT_EQ(*s->focused_block, last_tool);
  press(*s, KeyCode::Enter);
  EXPECT_TRUE(s->expanded_blocks.contains(last_tool));
  // Ctrl+M is the control code that Enter sends in a terminal, so it toggles the same block and
  // folds it again.
  press_char(*s, 'm', CONTROL);
  EXPECT_FALSE(s->expanded_blocks.contains(last_tool));
  // Pastes are refused; typed letters do nothing.
  s->on_paste("text");
  EXPECT_EQ(s->status, "paste is ignored while transcript navigation is active");
  press_char(*s, 'z');
  EXPECT_EQ(s->input, "");
  // Leaving the mode also resumes following the newest output.
  press(*s, KeyCode::Esc);
  EXPECT_FALSE(s->transcript_mode);
  EXPECT_TRUE(s->viewport.follow);
  EXPECT_EQ(s->status, "");
}

TEST(TranscriptKeys, SelectionModeToggle) {
  auto s = make_state();
  press_char(*s, 'y', CONTROL);
  EXPECT_TRUE(s->selection_mode);
  EXPECT_EQ(s->status, "selection mode enabled • drag in transcript to copy • Ctrl+Y exits selection");
  // Set by hand as if a drag had begun. Leaving the mode has to clear it, or the next selection
  // could start from an old row.
  s->selection.anchor_row = 1;
  press_char(*s, 'y', CONTROL);
  EXPECT_FALSE(s->selection_mode);
  EXPECT_FALSE(s->selection.anchor_row);
  EXPECT_EQ(s->status, "selection mode off • Ctrl+Y enters drag-to-copy mode");
}

}  // namespace
}  // namespace tamsu::tui
