// Editing the input by characters and what a submission sends and shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "key_script.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/events/clipboard.hpp"
#include "tamsu/tui/input/editing.hpp"

namespace tamsu::tui {
namespace {

using namespace tamsu::tui::testing;
using terminal::SHIFT;
namespace cmd = events::cmd;
namespace sub = events::sub;

TEST(Editing, CharacterBoundaries) {
  const std::string text = "aé€😀";  // 1, 2, 3 and 4 bytes
  // Byte offsets where a character starts or the text ends. Walking the list in both directions
  // shows that neither function stops inside a UTF-8 sequence.
  const std::size_t steps[] = {0, 1, 3, 6, 10};
  for (std::size_t i = 0; i + 1 < std::size(steps); ++i) {
    EXPECT_EQ(input::next_boundary(text, steps[i]), steps[i + 1]);
    EXPECT_EQ(input::previous_boundary(text, steps[i + 1]), steps[i]);
  }
  // At either end the offset is returned unchanged, so callers need no check of their own before
  // moving.
  EXPECT_EQ(input::next_boundary(text, text.size()), text.size());
  EXPECT_EQ(input::previous_boundary(text, 0), 0u);

  auto s = make_state();
  type(*s, "é");
  press(*s, KeyCode::Left);
  EXPECT_EQ(s->cursor, 0u);
  // The flag is cleared so that the next key alone can set it. Left at offset 0 moves nothing and
  // therefore must not ask for a redraw.
  s->needs_render = false;
  press(*s, KeyCode::Left);
  EXPECT_FALSE(s->needs_render);
  press(*s, KeyCode::End);
  type(*s, "😀");
  press(*s, KeyCode::Backspace);
  EXPECT_EQ(s->input, "é");
  // Combining marks are characters of their own.
  type(*s, "e\u0301");
  press(*s, KeyCode::Backspace);
  // Only the two bytes of the accent go; its base letter stays, as deletion works on code points
  // and not on what is seen as one character.
  EXPECT_EQ(s->input, "ée");
}

TEST(Editing, ShiftEnterInsertsALineAndTrailingLinesAreNotSent) {
  auto s = make_state();
  type(*s, "line");
  press(*s, KeyCode::Enter, SHIFT);
  press(*s, KeyCode::Enter, SHIFT);
  // The input keeps both newlines while it is edited; they are dropped only from the text that is
  // submitted.
  EXPECT_EQ(s->input, "line\n\n");
  press(*s, KeyCode::Enter);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_EQ(text_of(s->pending_submissions.front()), "line");
  EXPECT_EQ(s->status, "Working...");
  // The prompt is the sole root block, drawn on submission without waiting for a command from the
  // controller.
  ASSERT_EQ(s->transcript.roots().size(), 1u);
  const auto* prompt = s->transcript.block(s->transcript.roots()[0]);
  EXPECT_EQ(prompt->title, "prompt");
  EXPECT_EQ(prompt->kind, transcript::BlockKind::Prompt);
}

TEST(Editing, WhatIsLocalAndWhatIsAPrompt) {
  struct Case {
    std::string input;
    bool local;
    std::string sent;
  };
  // Trailing blanks are cut and leading ones are kept, in the text sent; the leading ones don't
  // stop "/model" from being recognised. A slash alone does not make a command local: "/help me"
  // is sent and drawn as a prompt.
  const Case cases[] = {
      {"  /model  ", true, "  /model"},
      {"/model gpt-x", true, "/model gpt-x"},
      {"/help me", false, "/help me"},
      {"hello", false, "hello"},
  };
  for (const auto& c : cases) {
    auto s = make_state();
    s->apply_command(cmd::SetInput{c.input});
    s->on_key(KeyEvent::key(KeyCode::Enter));
    ASSERT_EQ(s->pending_submissions.size(), 1u) << c.input;
    EXPECT_EQ(text_of(s->pending_submissions.front()), c.sent) << c.input;
    // Local commands are queued for the controller like prompts, but they add no transcript block
    // and leave the status empty.
    EXPECT_EQ(s->transcript.roots().empty(), c.local) << c.input;
    EXPECT_EQ(s->status, c.local ? "" : "Working...") << c.input;
    EXPECT_EQ(s->input, "");
  }
  auto s = make_state();
  s->apply_command(cmd::SetInput{"   "});
  press(*s, KeyCode::Enter);
  EXPECT_EQ(s->status, "empty input ignored");
  // Rejected input is left in the box, unlike accepted input, which is cleared.
  EXPECT_EQ(s->input, "   ");
  EXPECT_TRUE(s->pending_submissions.empty());
}

TEST(Editing, ImagesTravelWithTheSubmissionAndBackspaceRemovesThem) {
  tamsu::testing::TempDir dir;
  auto s = make_state();
  // A managed clipboard image is deleted when Backspace removes it.
  const auto managed = events::clipboard::clipboard_image_path();
  // The temporary stream closes at the end of the statement, so the file is on disk before the key
  // press and its removal can be observed.
  std::ofstream(managed) << "png";
  const std::string kept = (dir.path() / "photo.png").string();
  std::ofstream(kept) << "png";
  s->pending_images = {kept, managed.string()};
  s->skip_next_paste = true;
  // With empty input, Backspace takes the last pending image, here the managed one. It also clears
  // skip_next_paste.
  press(*s, KeyCode::Backspace);
  EXPECT_EQ(s->pending_images, std::vector<std::string>{kept});
  EXPECT_FALSE(std::filesystem::exists(managed));
  EXPECT_FALSE(s->skip_next_paste);
  // With a pending image, even an empty text and a local command are prompts.
  for (const char* text : {"", "/model"}) {
    s->pending_images = {kept};
    s->apply_command(cmd::SetInput{text});
    press(*s, KeyCode::Enter);
    ASSERT_EQ(s->pending_submissions.size(), 1u) << text;
    // The alternative held by the submission matters here: with an image "/model" travels as
    // TextWithImages instead of a local command, and the empty text isn't rejected as blank input
    // would be.
    const auto* with = std::get_if<sub::TextWithImages>(&s->pending_submissions.front());
    ASSERT_TRUE(with) << text;
    EXPECT_EQ(with->text, text);
    EXPECT_EQ(with->image_paths, std::vector<std::string>{kept});
    EXPECT_TRUE(s->pending_images.empty());
    // Emptied so that the next round finds exactly one submission again.
    s->pending_submissions.clear();
  }
  // Backspace on an empty input never deletes a file the user owns.
  s->pending_images = {kept};
  press(*s, KeyCode::Backspace);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(input::format_submitted_user_message("", {}), "");
}

TEST(Editing, PlaceholdersAreExpandedOnlyInTheSubmission) {
  auto s = make_state();
  std::string lines;
  // The last of the 11 lines ends in a newline too. It survives in the submission because more
  // text follows it; only the end of the whole text is trimmed.
  for (int i = 0; i < 11; ++i) lines += "line " + std::to_string(i) + "\n";
  s->on_paste(lines);
  type(*s, " and ");
  s->on_paste(std::string(1001, 'x'));
  // Both pastes share one counter, but the label gives lines for the first and characters for the
  // second.
  EXPECT_EQ(s->input, "[paste #1 +11 lines] and [paste #2 1001 chars]");
  press(*s, KeyCode::Enter);
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  EXPECT_EQ(text_of(s->pending_submissions.front()), lines + " and " + std::string(1001, 'x'));
  // The transcript keeps the short labels, so a large paste doesn't fill the screen although its
  // full text was sent.
  EXPECT_EQ(s->transcript.block(s->transcript.roots()[0])->content, "[paste #1 +11 lines] and [paste #2 1001 chars]");
  // The stored pastes and the counter belong to one input; after submission the next paste would
  // be number 1 again.
  EXPECT_TRUE(s->paste_placeholders.empty());
  EXPECT_EQ(s->paste_counter, 0u);
}

TEST(Editing, WhileBusyPromptsAreQueuedPreviews) {
  auto s = make_state();
  s->apply_command(cmd::SetBusy{true});
  type(*s, "next step");
  press(*s, KeyCode::Enter);
  EXPECT_TRUE(s->transcript.roots().empty());
  // The submission is still handed over at once. Only its display is held back: it appears as a
  // preview, and the status doesn't change to "Working...".
  EXPECT_EQ(s->queued_previews, std::deque<std::string>{"next step"});
  EXPECT_EQ(s->status, "");
  ASSERT_EQ(s->pending_submissions.size(), 1u);
  s->apply_command(cmd::SetBusy{false});
  // No turn is running here, so the end of busy drops the previews. During a turn the same command
  // keeps them.
  EXPECT_TRUE(s->queued_previews.empty());
}

// A prompt is drawn at once only when it can start at once; otherwise it
// waits in the queue and the controller shows it when its turn starts.
TEST(Editing, PromptsAreDrawnAtOnceOnlyWhenNothingRuns) {
  struct Case {
    const char* name;
    std::vector<events::TuiCommand> before;
    bool drawn;
  };
  // Busy and turn running are separate conditions, and either one is enough to hold a prompt back.
  // The last case depends on this: SetBusy{false} ends the dialog's busy state, but the turn is
  // still running, so the prompt waits.
  const Case cases[] = {
      {"idle", {}, true},
      {"turn running", {cmd::SetTurnRunning{true}}, false},
      {"busy", {cmd::SetBusy{true}}, false},
      {"turn over", {cmd::SetTurnRunning{true}, cmd::SetTurnRunning{false}}, true},
      {"a dialog closed during a turn", {cmd::SetTurnRunning{true}, cmd::SetBusy{true}, cmd::SetBusy{false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_state();
    for (const auto& command : c.before) s->apply_command(command);
    type(*s, "next step");
    press(*s, KeyCode::Enter);
    ASSERT_EQ(s->pending_submissions.size(), 1u);
    const auto* sent = std::get_if<sub::Text>(&s->pending_submissions.front());
    ASSERT_TRUE(sent);
    // The flag tells the controller whether the prompt is already on the screen. It has to agree
    // with the two counts below: a prompt is either a root block or a preview, not both.
    EXPECT_EQ(sent->drawn, c.drawn);
    EXPECT_EQ(s->transcript.roots().size(), c.drawn ? 1u : 0u);
    EXPECT_EQ(s->queued_previews.size(), c.drawn ? 0u : 1u);
  }
}

// Typed before the controller sent the session's history: the history must
// not replace the prompt, so it waits and is shown as its turn starts.
TEST(Editing, APromptSubmittedBeforeTheHistoryArrivesIsShownAfterIt) {
  events::TuiAppConfig config;
  // Marks the session as waiting for its history, so even an idle prompt is not drawn yet.
  config.history_follows = true;
  TuiState s(std::move(config), 80, 24, std::make_shared<PlainRenderer>());
  type(s, "first question");
  press(s, KeyCode::Enter);
  auto sent = take_submissions(s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(std::get<sub::Text>(sent[0]).drawn);
  EXPECT_EQ(s.queued_previews, std::deque<std::string>{"first question"});
  transcript::Transcript history;
  history.append_root_block(transcript::NewBlock{"prompt", "earlier", false, false, transcript::BlockKind::Prompt});
  // The whole transcript is replaced, so a prompt block added before this point would be lost. The
  // preview is kept outside the transcript and survives.
  s.apply_command(cmd::ReplaceTranscriptWithToolStates{std::move(history), {}});
  // Appends the prompt after the history and takes its preview away, so the text isn't shown
  // twice.
  s.apply_command(cmd::ShowPrompt{"first question"});
  ASSERT_EQ(s.transcript.roots().size(), 2u);
  EXPECT_EQ(s.transcript.block(s.transcript.roots()[1])->content, "first question");
  EXPECT_TRUE(s.queued_previews.empty());
  // From then on an idle prompt is drawn at once again.
  type(s, "second");
  press(s, KeyCode::Enter);
  // The replacement ended the wait for the history, so drawn is true without any further command.
  EXPECT_TRUE(std::get<sub::Text>(take_submissions(s).at(0)).drawn);
}

TEST(Editing, APromptTypedBeforeTheControllerAnswersWaitsForIt) {
  auto s = make_state();
  type(*s, "first");
  press(*s, KeyCode::Enter);
  type(*s, "second");
  press(*s, KeyCode::Enter);
  auto sent = take_submissions(*s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::get<sub::Text>(sent[0]).drawn);
  // No command has reported a running turn yet; the first prompt, still unanswered, is enough to
  // make the second one wait.
  EXPECT_FALSE(std::get<sub::Text>(sent[1]).drawn);
  EXPECT_EQ(s->queued_previews, std::deque<std::string>{"second"});
  // The first one's turn; an approval dialog opens and closes in it.
  for (events::TuiCommand c : {events::TuiCommand{cmd::SetTurnRunning{true}}, events::TuiCommand{cmd::SetBusy{true}},
                               events::TuiCommand{cmd::SetBusy{false}}}) {
    // Busy ends while the turn is still running, so this sequence must leave the waiting preview
    // in place.
    s->apply_command(std::move(c));
  }
  EXPECT_EQ(s->queued_previews, std::deque<std::string>{"second"});
  // Turns the preview into a Prompt block, so the second prompt ends up in the transcript just
  // like one drawn on submission.
  s->apply_command(cmd::ShowPrompt{"second"});
  ASSERT_EQ(s->transcript.roots().size(), 2u);
  const auto* shown = s->transcript.block(s->transcript.roots()[1]);
  EXPECT_EQ(shown->kind, transcript::BlockKind::Prompt);
  EXPECT_EQ(shown->content, "second");
  EXPECT_TRUE(s->queued_previews.empty());
  s->apply_command(cmd::SetTurnRunning{false});
  type(*s, "third");
  press(*s, KeyCode::Enter);
  // With the turn over and nothing waiting, the third prompt is drawn at once and becomes the
  // third root block.
  EXPECT_EQ(s->transcript.roots().size(), 3u);
}

}  // namespace
}  // namespace tamsu::tui
