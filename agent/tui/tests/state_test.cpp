/*
 * Drives the UI state without a terminal: most tests apply commands to a TuiState and check the
 * returned render intent, the state's fields and the text of the transcript blocks. Time comes
 * from a clock the tests move by hand, so elapsed times are exact; after moving it, a test
 * refreshes the running tools or applies a further command to bring the new time into the text.
 * Tool commands need a started turn, and a measured duration needs ToolRunning before ToolResult.
 * The last tests call the input helpers directly, for wrapping, attachments and approval dialogs.
 */
#include "tamsu/tui/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "plain_renderer.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tui/frame/input_wrap.hpp"
#include "tamsu/tui/input/input_box.hpp"

namespace tamsu::tui {
namespace {

using events::RenderIntent;
namespace cmd = events::cmd;
using transcript::BlockKind;

// The order of the members matters: make() uses the renderer, and its clock reads now, so both are
// declared before the state and outlive it.
struct StateFixture : ::testing::Test {
  std::shared_ptr<testing::PlainRenderer> renderer = std::make_shared<testing::PlainRenderer>();
  Clock::time_point now = Clock::now();
  std::unique_ptr<TuiState> state = make(80, 24);

  std::unique_ptr<TuiState> make(std::uint16_t w, std::uint16_t h) {
    auto s = std::make_unique<TuiState>(events::TuiAppConfig{}, w, h, renderer);
    // Reads the fixture's now at each call, so adding to now moves time for every state made here.
    s->clock = [this] { return now; };
    return s;
  }
  // The id must name an existing block, since the result is dereferenced unchecked.
  const transcript::TranscriptBlock& block(BlockId id) { return *state->transcript.block(id); }
  RenderIntent apply(events::TuiCommand c) { return state->apply_command(std::move(c)); }
};

// Heights of the areas from top to bottom; in each case they add up to the terminal's height.
struct LayoutCase {
  std::uint16_t height;
  std::uint16_t header, transcript, status, input, footer;
};

TEST_F(StateFixture, LayoutByTerminalHeight) {
  // The heights sit on both sides of each change. Below 16 the status shrinks to one row. At 13
  // the footer goes, and the transcript grows from 5 to 6 although the terminal is smaller. At 7
  // the header goes, and the transcript grows from 1 to 3.
  const LayoutCase cases[] = {
      {24, 3, 14, 2, 3, 2}, {16, 3, 6, 2, 3, 2}, {15, 3, 6, 1, 3, 2}, {14, 3, 5, 1, 3, 2},
      {13, 3, 6, 1, 3, 0},  {8, 3, 1, 1, 3, 0},  {7, 0, 3, 1, 3, 0},  {6, 0, 2, 1, 3, 0},
  };
  for (const auto& c : cases) {
    auto s = make(80, c.height);
    auto l = s->current_layout();
    EXPECT_EQ(l.header.height, c.header) << c.height;
    EXPECT_EQ(l.transcript.height, c.transcript) << c.height;
    EXPECT_EQ(l.status.height, c.status) << c.height;
    EXPECT_EQ(l.input.height, c.input) << c.height;
    EXPECT_EQ(l.bottom.height, c.footer) << c.height;
    EXPECT_EQ(l.header.height + l.transcript.height + l.status.height + l.input.height + l.bottom.height, c.height);
    EXPECT_EQ(l.bottom.y + l.bottom.height, c.height);
  }
  // Without width or height there is nothing to divide, and the layout stays at its default.
  EXPECT_EQ(make(0, 24)->current_layout(), frame::FrameLayout{});
  EXPECT_EQ(make(80, 0)->current_layout(), frame::FrameLayout{});
}

TEST_F(StateFixture, LayoutWorkedValuesAndInputGrowth) {
  // Each area starts where the one above ends: 3 header rows, then 3 + 14 = 17, 17 + 2 = 19 and 19
  // + 3 = 22.
  auto l = state->current_layout();
  EXPECT_EQ(l.transcript.y, 3);
  EXPECT_EQ(l.status.y, 17);
  EXPECT_EQ(l.input.y, 19);
  EXPECT_EQ(l.bottom.y, 22);
  // Ten lines and two borders would need 12 rows, but the input stops at 10. The added rows come
  // from the transcript: 24 - 3 - 2 - 10 - 2 = 7.
  apply(cmd::SetInput{"1\n2\n3\n4\n5\n6\n7\n8\n9\n10"});
  l = state->current_layout();
  EXPECT_EQ(l.input.height, 10);
  EXPECT_EQ(l.input.y, 12);
  EXPECT_EQ(l.transcript.height, 7);
  // Two rows left: borders only; one row left: one row.
  auto tiny = make(80, 3);
  EXPECT_EQ(tiny->current_layout().input.height, 2);
  auto one = make(80, 2);
  EXPECT_EQ(one->current_layout().input.height, 1);
}

// Follows one turn from start to end with two calls running at once. Changes of state ask for a
// frame now, streamed text and output only schedule one, and empty or unknown chunks ask for none.
TEST_F(StateFixture, TurnWithTwoToolCalls) {
  EXPECT_EQ(apply(cmd::TurnStarted{0}), RenderIntent::Now);
  BlockId turn = state->active_turn->root_block;
  // The command counts turns from 0, the title from 1.
  EXPECT_EQ(block(turn).title, "turn 1 • streaming");
  EXPECT_EQ(state->status, "Requesting response...");
  EXPECT_EQ(apply(cmd::TextDelta{"Hel"}), RenderIntent::Schedule);
  EXPECT_EQ(apply(cmd::TextDelta{"lo"}), RenderIntent::Schedule);
  EXPECT_EQ(apply(cmd::TextDelta{""}), RenderIntent::None);
  // Both deltas went into one response block, and the empty one left no trace.
  EXPECT_EQ(block(*state->active_turn->response_block).content, "Hello");
  EXPECT_EQ(state->status, "Writing...");

  EXPECT_EQ(apply(cmd::ToolCallStarted{"a", "bash"}), RenderIntent::Now);
  EXPECT_EQ(state->status, "Preparing bash...");
  // Arguments arrive in pieces, and the status shows what has come so far.
  EXPECT_EQ(apply(cmd::ToolCallArgsDelta{"a", "ls"}), RenderIntent::Now);
  EXPECT_EQ(state->status, "Preparing bash(ls)...");
  EXPECT_EQ(apply(cmd::ToolCallStarted{"b", "read"}), RenderIntent::Now);
  EXPECT_EQ(apply(cmd::ToolRunning{"a"}), RenderIntent::Now);
  EXPECT_EQ(apply(cmd::ToolRunning{"b"}), RenderIntent::Now);
  // Both calls were started at the same moment, so this step counts for each of them.
  now += std::chrono::milliseconds(1500);
  // Elapsed times are part of the titles' text and have to be written anew after the clock moves.
  state->refresh_running_tool_visuals();
  // A reference into the map, used further down: the entry has to stay in place after its result
  // has arrived.
  const auto& a = state->active_turn->tool_calls.at("a");
  EXPECT_EQ(block(a.call_block).title, "bash(ls) • running 1.5s");
  EXPECT_EQ(state->status, "running bash(ls) • 1.5s");  // the first running call by id

  EXPECT_EQ(apply(cmd::ToolOutput{"a", "file1\n"}), RenderIntent::Schedule);
  // Output for an id that no call has is dropped without a frame.
  EXPECT_EQ(apply(cmd::ToolOutput{"zz", "lost"}), RenderIntent::None);
  EXPECT_EQ(apply(cmd::ToolOutput{"a", ""}), RenderIntent::None);
  EXPECT_EQ(block(*a.result_block).title, "live output");
  EXPECT_EQ(block(*a.result_block).content, "live: file1\n (1.5s)");

  // With "durationMs" the details decide even though the start is known.
  EXPECT_EQ(
      apply(cmd::ToolResult{
          "a", {core::types::ContentBlock::Text{"file1"}}, std::nullopt, nlohmann::json{{"durationMs", 61000}}, false}),
      RenderIntent::Now);
  // The clock alone would give 1500 ms. The reported 61000 ms wins, and it is shown as minutes: 61
  // / 60 is 1.0m.
  EXPECT_EQ(a.elapsed_ms, 61000u);
  EXPECT_EQ(block(a.call_block).title, "bash(ls) • done in 1.0m");
  EXPECT_EQ(block(a.call_block).content, "ls");
  EXPECT_EQ(block(*a.result_block).title, "output");
  EXPECT_EQ(block(*a.result_block).content, "file1\nTook 1.0m");
  EXPECT_TRUE(state->full_repaint);
  // A finished call can be looked up as a past one at once, while its turn is still running.
  ASSERT_TRUE(state->historical_tool(a.call_block));
  EXPECT_EQ(state->historical_tool(a.call_block)->tool_name, "bash");
  // With a done, the status passes to the call still running.
  EXPECT_EQ(state->status, "running read • 1.5s");

  now += std::chrono::milliseconds(600);
  EXPECT_EQ(apply(cmd::ToolResult{"b", {core::types::ContentBlock::Text{"denied"}}, std::nullopt, std::nullopt, true}),
            RenderIntent::Now);
  const auto& b = state->active_turn->tool_calls.at("b");
  // No duration is reported here, so the clock decides: 1500 + 600 ms since ToolRunning.
  EXPECT_EQ(b.elapsed_ms, 2100u);
  EXPECT_EQ(block(b.call_block).title, "read • error in 2.1s");
  EXPECT_EQ(block(*b.result_block).title, "error output");

  // No tool is running now, but the live turn can still be cancelled.
  EXPECT_TRUE(state->has_cancellable_action());
  EXPECT_EQ(apply(cmd::TurnCompleted{}), RenderIntent::Now);
  EXPECT_EQ(block(turn).title, "turn 1 • complete");
  EXPECT_EQ(state->status, "");
  EXPECT_FALSE(state->has_cancellable_action());
}

// A tick must not cost more as the transcript grows, and the cheaper path must still give the same
// rows as rendering everything.
TEST_F(StateFixture, TickRendersOnlyTheRunningCallAndShowsWhatAFullProjectionShows) {
  apply(cmd::TurnStarted{0});
  // Three finished calls with output, whose blocks a later tick should leave alone.
  for (std::string id : {"a", "b", "c"}) {
    apply(cmd::ToolCallStarted{id, "read"});
    apply(cmd::ToolRunning{id});
    apply(cmd::ToolResult{id, {core::types::ContentBlock::Text{"out " + id}}, std::nullopt, std::nullopt, false});
  }
  apply(cmd::ToolCallStarted{"d", "bash"});
  apply(cmd::ToolRunning{"d"});
  apply(cmd::ToolOutput{"d", "building\n"});
  // Renders everything once, so that the counts in the loop cover only what a tick has changed.
  state->refresh_projection(false);
  for (int tick = 1; tick <= 3; ++tick) {
    now += std::chrono::milliseconds(1000);
    state->refresh_running_tool_visuals();
    state->refresh_projection(false);
    // The running call's block and its live output; the finished calls stay.
    EXPECT_EQ(state->projector.last_rendered_blocks(), 2u) << "tick " << tick;
    // A new projector has nothing kept from earlier frames, so its result is the yardstick. It
    // works on a copy and leaves the state's transcript untouched.
    projection::TranscriptProjector fresh(renderer);
    auto copy = state->transcript;
    auto full = fresh.project(copy, state->projection.width, state->expanded_blocks);
    // Stops the test when the counts differ, as the loop below indexes both row lists.
    ASSERT_EQ(full.rows().size(), state->projection.rows().size());
    for (std::size_t i = 0; i < full.rows().size(); ++i) {
      EXPECT_EQ(state->projection.rows()[i].text, full.rows()[i].text) << "tick " << tick << ", row " << i;
    }
  }
  const auto& d = state->active_turn->tool_calls.at("d");
  EXPECT_EQ(block(*d.result_block).content, "live: building\n (3.0s)");
}

TEST_F(StateFixture, ResultWithoutRunningOrDurationHasNoElapsedTime) {
  apply(cmd::TurnStarted{2});
  apply(cmd::ToolCallStarted{"x", "read"});
  // The call never reported running and the result has no details, so there is no start to measure
  // from and the title carries no time.
  apply(cmd::ToolResult{"x", {core::types::ContentBlock::Text{"ok"}}, std::nullopt, std::nullopt, false});
  const auto& x = state->active_turn->tool_calls.at("x");
  EXPECT_FALSE(x.elapsed_ms);
  EXPECT_EQ(block(x.call_block).title, "read • done");
  // Ticks only: the elapsed time counts 80 ms per tick.
  apply(cmd::ToolCallStarted{"y", "read"});
  // Set by hand to leave the call with a starting tick but no starting time, which is the case the
  // tick count is for: 5 x 80 = 400 ms.
  state->active_turn->tool_calls.at("y").running = true;
  state->active_turn->tool_calls.at("y").running_since_tick = 0;
  state->tick_count = 5;
  apply(cmd::ToolResult{"y", {}, std::nullopt, std::nullopt, false});
  EXPECT_EQ(state->active_turn->tool_calls.at("y").elapsed_ms, 400u);
}

TEST_F(StateFixture, DeltasAndToolEventsWithoutALiveTurnAreDropped) {
  // Counted beforehand to prove that the dropped commands leave no block behind.
  std::size_t blocks = state->transcript.blocks().size();
  EXPECT_EQ(apply(cmd::TextDelta{"hi"}), RenderIntent::None);
  EXPECT_EQ(apply(cmd::ThinkingDelta{"hm"}), RenderIntent::None);
  EXPECT_EQ(apply(cmd::ToolCallStarted{"a", "bash"}), RenderIntent::None);
  EXPECT_EQ(apply(cmd::ToolRunning{"a"}), RenderIntent::None);
  EXPECT_EQ(apply(cmd::ToolResult{"a", {}, std::nullopt, std::nullopt, false}), RenderIntent::None);
  EXPECT_EQ(state->transcript.blocks().size(), blocks);
  // Turn end without a turn: still a frame, status emptied.
  state->status = "x";
  EXPECT_EQ(apply(cmd::TurnFailed{}), RenderIntent::Now);
  EXPECT_EQ(state->status, "");
}

// The rows run in order on one state, so a command that leaves the season alone is expected to
// show the one set before it. Ids that no call has still count as a sign of life.
TEST_F(StateFixture, SpinnerSeasonAndQuietTicksFollowTheModelAndItsTools) {
  struct Case {
    const char* name;
    events::TuiCommand command;
    bool quiet_reset;
    spinner::Season season;
  };
  apply(cmd::TurnStarted{0});
  apply(cmd::ToolCallStarted{"a", "bash"});
  EXPECT_EQ(state->spinner.season, spinner::Season::Flowers);
  // An empty output chunk is ignored, yet an empty text delta resets the count and changes the
  // season. The second turn start brings Snow back, so that the Flowers in the last row can come
  // only from the arguments.
  const Case cases[] = {
      {"turn start", cmd::TurnStarted{1}, true, spinner::Season::Snow},
      {"tool running, known or not", cmd::ToolRunning{"nobody"}, true, spinner::Season::Snow},
      {"empty output chunk", cmd::ToolOutput{"a", ""}, false, spinner::Season::Snow},
      {"output chunk", cmd::ToolOutput{"nobody", "x"}, true, spinner::Season::Snow},
      {"tool result", cmd::ToolResult{"nobody", {}, std::nullopt, std::nullopt, false}, true, spinner::Season::Snow},
      {"status", cmd::SetStatus{"s"}, false, spinner::Season::Snow},
      {"empty text delta", cmd::TextDelta{""}, true, spinner::Season::Flowers},
      {"turn start again", cmd::TurnStarted{2}, true, spinner::Season::Snow},
      {"arguments", cmd::ToolCallArgsDelta{"nobody", ""}, true, spinner::Season::Flowers},
  };
  for (const auto& c : cases) {
    // Any value but 0 would do: it makes a reset visible, and setting it again keeps the rows
    // independent.
    state->spinner.quiet_ticks = 40;
    apply(c.command);
    EXPECT_EQ(state->spinner.quiet_ticks, c.quiet_reset ? 0u : 40u) << c.name;
    EXPECT_EQ(state->spinner.season, c.season) << c.name;
  }
}

// Events of the old turn may still arrive after the replacement. With no active turn they are
// dropped, so they cannot write into blocks of the new transcript.
TEST_F(StateFixture, TranscriptReplacedMidTurnEndsTheTurn) {
  apply(cmd::TurnStarted{0});
  apply(cmd::ToolCallStarted{"a", "bash"});
  transcript::Transcript fresh;
  fresh.append_root_block({"", "again", false, false, BlockKind::Prompt});
  EXPECT_EQ(apply(cmd::ReplaceTranscript{std::move(fresh)}), RenderIntent::Now);
  EXPECT_FALSE(state->active_turn);
  EXPECT_EQ(apply(cmd::TextDelta{"late"}), RenderIntent::None);
  EXPECT_EQ(apply(cmd::ToolOutput{"a", "late"}), RenderIntent::None);
  // Just the prompt that came with the new transcript.
  EXPECT_EQ(state->transcript.blocks().size(), 1u);
  EXPECT_TRUE(state->viewport.follow);
}

TEST_F(StateFixture, ReplaceWithToolStatesRendersPastCalls) {
  transcript::Transcript t;
  // Both blocks start with empty content; their text is produced from the tool state when the
  // command is applied.
  auto call = t.append_root_block({"read", "", false, true, BlockKind::ToolCall});
  auto out = *t.append_child_block(call, {"output", "", false, false, BlockKind::ToolOutput});
  events::HistoricalToolState past;
  // These ids are taken before the transcript is moved into the command and must still name the
  // same blocks inside the state.
  past.call_block = call;
  past.result_block = out;
  past.tool_name = "read";
  past.arguments = R"({"path":"a"})";
  past.content =
      std::make_shared<const std::vector<core::types::ContentBlock>>(1, core::types::ContentBlock::Text{"body"});
  std::vector<events::HistoricalToolState> states{past};
  apply(cmd::ReplaceTranscriptWithToolStates{std::move(t), std::move(states)});
  EXPECT_EQ(block(call).content, R"({"path":"a"})");
  EXPECT_EQ(block(out).content, "body");
  // Marking the block as expanded does not change its text; the refresh on the next line does. The
  // test renderer marks an expanded call with "full".
  state->expanded_blocks.insert(call);
  state->refresh_historical_tool_rendering(call);
  EXPECT_EQ(block(call).content, R"(full {"path":"a"})");
}

// Past calls are found by their blocks, whatever order they are handed in:
// toggling one (from its call or its output) re-renders that call alone,
// with its own arguments, result and details; a call finished live joins them.
TEST_F(StateFixture, EachPastCallExpandsAloneWithItsOwnArgumentsResultAndDetails) {
  struct Past {
    const char* tool;
    const char* args;
    const char* body;
  };
  // Each call has its own arguments and body, so text taken from another call shows up at once.
  const Past pasts[] = {{"read", "r1", "one"}, {"bash", "b2", "two"}, {"grep", "g3", "three"}};
  transcript::Transcript t;
  std::vector<events::HistoricalToolState> states;
  std::vector<std::pair<BlockId, BlockId>> blocks;
  for (const auto& p : pasts) {
    auto call = t.append_root_block({p.tool, "", false, true, BlockKind::ToolCall});
    auto out = *t.append_child_block(call, {"output", "", false, false, BlockKind::ToolOutput});
    blocks.emplace_back(call, out);
    events::HistoricalToolState past;
    past.call_block = call;
    past.result_block = out;
    past.tool_name = p.tool;
    past.arguments = p.args;
    past.content =
        std::make_shared<const std::vector<core::types::ContentBlock>>(1, core::types::ContentBlock::Text{p.body});
    // Only this call gets a duration: a "Took" line under another output would mean the details
    // were mixed up.
    if (std::string_view(p.tool) == "bash")
      past.details = std::make_shared<const nlohmann::json>(nlohmann::json{{"durationMs", 1500}});
    // Inserting at the front hands the states over in the reverse order of their blocks.
    states.insert(states.begin(), std::move(past));
  }
  apply(cmd::ReplaceTranscriptWithToolStates{std::move(t), std::move(states)});
  EXPECT_EQ(block(blocks[1].second).content, "two\nTook 1.5s");

  // Toggled through its output block, yet it is the call's text that expands; the output reads the
  // same either way.
  state->toggle_block(blocks[1].second);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(block(blocks[i].first).content, std::string(i == 1 ? "full " : "") + pasts[i].args);
    EXPECT_EQ(block(blocks[i].second).content, i == 1 ? std::string("two\nTook 1.5s") : pasts[i].body);
  }
  // Call and output share one expanded flag, so toggling the call folds what the output had
  // opened.
  state->toggle_block(blocks[1].first);
  EXPECT_EQ(block(blocks[1].first).content, "b2");
  state->toggle_block(blocks[2].first);
  EXPECT_EQ(block(blocks[2].first).content, "full g3");
  EXPECT_EQ(block(blocks[0].first).content, "r1");

  apply(cmd::TurnStarted{0});
  apply(cmd::ToolCallStarted{"live", "read"});
  // Copied now, because the next turn starts with an empty set of calls.
  const BlockId live = state->active_turn->tool_calls.at("live").call_block;
  apply(cmd::ToolResult{"live", {core::types::ContentBlock::Text{"now"}}, std::nullopt, std::nullopt, false});
  apply(cmd::TurnCompleted{});
  ASSERT_TRUE(state->historical_tool(live));
  // Adding the live call must not disturb the lookup of the earlier ones.
  EXPECT_EQ(state->historical_tool(blocks[2].first)->arguments, "g3");
  apply(cmd::TurnStarted{1});  // the next turn: the finished call is only a past one now
  ASSERT_FALSE(state->active_turn->tool_calls.count("live"));
  state->toggle_block(live);
  // No arguments were ever sent for this call, so nothing follows the prefix.
  EXPECT_EQ(block(live).content, "full ");
  EXPECT_EQ(block(blocks[2].first).content, "full g3");
}

TEST_F(StateFixture, StateCommandsAndDialogs) {
  // Notes the starting time, from which the message below counts its 2.5 s. Being busy is enough
  // for a cancellable action, even without a turn.
  apply(cmd::SetBusy{true});
  state->queued_previews.push_back("later");
  EXPECT_TRUE(state->has_cancellable_action());
  state->status = "Compacting session...";
  now += std::chrono::milliseconds(2500);
  EXPECT_EQ(state->local_action_status_message(), "Compacting session... • 2.5s");
  // The end of the busy state also clears the queued previews and the starting time, and with it
  // the elapsed message.
  apply(cmd::SetBusy{false});
  EXPECT_TRUE(state->queued_previews.empty());
  EXPECT_FALSE(state->busy_since);
  EXPECT_FALSE(state->local_action_status_message());

  events::TuiAuthDialog auth;
  auth.title = "Sign in to X";
  apply(cmd::UpdateAuthDialog{auth});
  EXPECT_TRUE(state->auth_dialog);
  events::TuiApprovalDialog approval;
  approval.title = "Run?";
  // Opening one dialog closes the other, so the two are not open together.
  apply(cmd::OpenApprovalDialog{approval});
  EXPECT_FALSE(state->auth_dialog);
  EXPECT_TRUE(state->approval_dialog);
  apply(cmd::SetInput{"héllo"});
  // The cursor is a byte offset placed at the end: five letters, of which the é takes two bytes.
  EXPECT_EQ(state->cursor, 6u);
  EXPECT_EQ(apply(cmd::Note{"careful", events::TuiNoteKind::Warning}), RenderIntent::Now);
  EXPECT_EQ(state->transcript.block(state->transcript.roots().back())->title, "warning");
}

TEST_F(StateFixture, FocusMovesStopAtTheEndsAndAnchorSurvivesAResize) {
  for (int k = 0; k < 12; ++k) {
    auto call =
        state->transcript.append_root_block({"t • x", "line one two three four", false, true, BlockKind::ToolCall});
    (void)call;
  }
  // The blocks were appended directly and not by a command, so the projection has to be marked as
  // out of date by hand.
  state->projection_dirty = true;
  state->refresh_projection(false);
  state->transcript_mode = true;
  state->move_focus(1);  // from no focus a step down lands on the second
  EXPECT_EQ(state->focused_block, BlockId{2});
  // Two steps up from the second block: the first reaches block 1, the other has nowhere to go.
  state->move_focus(-1);
  state->move_focus(-1);
  EXPECT_EQ(state->focused_block, BlockId{1});
  // Eleven steps would be enough; the rest must stop at the last block.
  for (int k = 0; k < 20; ++k) state->move_focus(1);
  EXPECT_EQ(state->focused_block, BlockId{12});
  // Moving the focus takes the view off the end, or new output would scroll the focused block
  // away.
  EXPECT_FALSE(state->viewport.follow);
  // Resize with the view not following: the block at the top stays at the top.
  state->transcript_mode = false;
  state->focused_block.reset();
  // One row past the header of block 5, so that the top of the view does not start out on that
  // header row.
  state->viewport.top = *state->projection.header_row_for_block(BlockId{5}) + 1;
  // Read before the width changes, since row numbers can mean something else once the text is
  // wrapped again.
  BlockId top_block = state->projection.rows()[state->viewport.top].block;
  state->width = 12;
  state->refresh_projection(true);
  EXPECT_EQ(state->viewport.top, *state->projection.header_row_for_block(top_block));
}

// The cursor goes in as a byte offset and comes out as a row and a column in cells, so wide and
// combining characters make the two differ.
TEST(MeasureInput, WrapsAndPlacesTheCursor) {
  struct Case {
    std::string text;
    std::size_t cursor, width;
    std::vector<std::string> lines;
    std::size_t row, col;
  };
  // A line that is exactly full is followed by an empty one, so the cursor has a place to go.
  // "ab中" leaves one cell and the wide character needs two, so it wraps; byte 5 is then row 1,
  // column 2. A character wider than the line is placed anyway. A cursor on a break belongs to the
  // next row, and one past the end falls back to 0, 0.
  const Case cases[] = {
      {"abc", 3, 3, {"abc", ""}, 1, 0},
      {"abc\n", 4, 10, {"abc", ""}, 1, 0},
      {"", 0, 10, {""}, 0, 0},
      {"ab中", 5, 3, {"ab", "中"}, 1, 2},
      {"中", 3, 1, {"中", ""}, 1, 0},
      {"abcd", 1, 2, {"ab", "cd", ""}, 0, 1},
      {"abcd", 2, 2, {"ab", "cd", ""}, 1, 0},
      {"x", 9, 0, {"x", ""}, 0, 0},
      // Combining marks share their letter's cell.
      {"e\u0301x", 4, 10, {"e\u0301x"}, 0, 2},
      {"abe\u0301", 5, 3, {"abe\u0301", ""}, 1, 0},
  };
  for (const auto& c : cases) {
    auto w = frame::measure_input(c.text, c.cursor, c.width);
    EXPECT_EQ(w.lines, c.lines) << c.text;
    EXPECT_EQ(w.cursor_row, c.row) << c.text << " " << c.cursor;
    EXPECT_EQ(w.cursor_col, c.col) << c.text << " " << c.cursor;
  }
}

TEST(InputAttachments, ReferencesChipsAndVisibleText) {
  tamsu::testing::TempDir dir;
  std::string folder = dir.path().string();
  { std::ofstream(folder + "/my notes.txt") << std::string(100, 'n'); }
  { std::ofstream(folder + "/a.txt"); }
  std::filesystem::create_directory(folder + "/sub");

  // The offset points at the @ sign. The covered length takes in the sign, both quotes and the
  // twelve characters of the name: 15.
  auto quoted = input::parse_input_attachment_at("see @\"my notes.txt\" now", 4, folder);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->path, folder + "/my notes.txt");
  EXPECT_EQ(quoted->covered, 15u);
  auto comma = input::parse_input_attachment_at("@a.txt, then", 0, folder);
  ASSERT_TRUE(comma);
  // The comma is covered by the reference but is not part of the path: "@a.txt," has 7 characters.
  EXPECT_EQ(comma->covered, 7u);
  // A reference must name an existing file: a folder, an unknown name and an unclosed quote are
  // all left as plain text.
  EXPECT_FALSE(input::parse_input_attachment_at("@sub", 0, folder));
  EXPECT_FALSE(input::parse_input_attachment_at("@missing", 0, folder));
  EXPECT_FALSE(input::parse_input_attachment_at("@\"a.txt", 0, folder));
  // An absolute path is used as it stands, whatever the base folder.
  EXPECT_TRUE(input::parse_input_attachment_at("@" + folder + "/a.txt", 0, "/nowhere"));

  // Sizes are rounded up, so 100 bytes show as 1KB and an empty file as 0KB.
  EXPECT_EQ(input::attachment_chip_label(folder + "/my notes.txt"), "[my notes.txt, 1KB]");
  EXPECT_EQ(input::attachment_chip_label(folder + "/a.txt"), "[a.txt, 0KB]");
  EXPECT_FALSE(input::attachment_chip_label(folder + "/missing"));
  // The file is attached once and mentioned twice but gets a single chip; the folder gets none.
  auto chips = input::render_attachment_lines({folder + "/a.txt"}, "@a.txt and @a.txt and @sub", folder, 80);
  EXPECT_EQ(chips.size(), 1u);

  // The reference goes together with the spaces after it, leaving one space between the words.
  // Offset 8 lies inside the removed part, so the cursor moves to where that part began, 5.
  auto v = input::visible_input_text("look @a.txt  here", 8, folder);
  EXPECT_EQ(v.text, "look here");
  EXPECT_EQ(v.cursor, 5u);
  // A reference is found right after a letter too. The cursor behind it moves back by the six
  // removed characters.
  auto end = input::visible_input_text("x@a.txt", 7, folder);
  EXPECT_EQ(end.text, "x");
  EXPECT_EQ(end.cursor, 1u);
  auto kept = input::visible_input_text("@sub stays", 0, folder);
  EXPECT_EQ(kept.text, "@sub stays");
}

TEST(ApprovalInput, ChoicesAndFeedbackLine) {
  events::TuiApprovalDialog d;
  d.title = "Run command?";
  d.command = "ls";
  d.reason = "lists files";
  // Three lines for title, command and reason, two for the choices and one for the key hints.
  EXPECT_EQ(input::measure_approval_input(d, 80), 3u + 2u + 1u);
  d.allow_session = true;
  d.selected = events::TuiApprovalChoice::Deny;
  d.feedback = "use fd";
  d.feedback_cursor = 3;
  auto c = input::approval_input_content(d, 80);
  ASSERT_EQ(c.lines.size(), 3u + 3u + 1u + 1u);
  EXPECT_NE(c.lines[4].find("don't ask again for this command"), std::string::npos);
  EXPECT_NE(c.lines[6].find("    steer: use fd"), std::string::npos);
  ASSERT_TRUE(c.cursor);
  // The cursor is given as a line index and the text to its left: offset 3 in "use fd" ends after
  // "use".
  EXPECT_EQ(c.cursor->first, 6u);
  EXPECT_EQ(c.cursor->second, "    steer: use");
  // The hint names the choice that Enter would confirm, here the selected Deny.
  EXPECT_NE(c.lines.back().find("Enter deny"), std::string::npos);
  // Even with no width the measured height equals the number of lines, so layout and drawing
  // agree.
  EXPECT_EQ(input::measure_approval_input(d, 0), c.lines.size());
}

}  // namespace
}  // namespace tamsu::tui
