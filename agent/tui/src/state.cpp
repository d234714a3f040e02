/*
 * Holds the state of the terminal UI, changes it in response to commands, and works out layout and
 * scroll position for drawing. A command first feeds the spinner, then goes either to the handler
 * for dialogs, menus, input and history or to the one for the live turn. Transcript edits raise
 * projection_dirty, and refresh_projection later rebuilds the rows while keeping scroll anchor and
 * focus in step. Tool calls live in the active turn, are redrawn as output and time advance, and
 * are copied to a list sorted by call block once they have a result.
 */
#include "tamsu/tui/state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/frame/input_wrap.hpp"
#include "tamsu/tui/input/input_box.hpp"

namespace tamsu::tui {

using events::RenderIntent;
using transcript::BlockKind;
using transcript::NewBlock;
namespace cmd = events::cmd;

namespace {

// Stops at 0 where unsigned subtraction would wrap, so a 2-row terminal minus 8 rows gives 0.
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

constexpr std::string_view kToolExpandHint =
    "tool expand mode • j/k or ↑/↓ select tool call • Enter expand/collapse • Esc returns";

}  // namespace

// The projector copies the renderer pointer and renderer_ moves it, so projector must come first
// in the class declaration, which sets the order of initialisation.
TuiState::TuiState(events::TuiAppConfig config, std::uint16_t w, std::uint16_t h,
                   std::shared_ptr<const ContentRenderer> renderer)
    : header(std::move(config.header)),
      input_placeholder(std::move(config.input_placeholder)),
      status(std::move(config.status)),
      transcript(std::move(config.transcript)),
      footer(std::move(config.footer)),
      projector(renderer),
      slash_items(std::move(config.slash_items)),
      cwd(std::move(config.cwd)),
      width(w),
      height(h),
      history_pending(config.history_follows),
      renderer_(std::move(renderer)) {
  refresh_projection(false);
}

// ---- commands ---------------------------------------------------------------

RenderIntent TuiState::apply_command(events::TuiCommand command) {
  // A turn start shows snow, anything the model streams flowers; both mean
  // the model is alive.
  if (std::holds_alternative<cmd::TurnStarted>(command)) {
    spinner.set_season(spinner::Season::Snow);
    spinner.note_model_event();
  } else if (std::holds_alternative<cmd::TextDelta>(command) || std::holds_alternative<cmd::ThinkingDelta>(command) ||
             std::holds_alternative<cmd::ToolCallStarted>(command) ||
             std::holds_alternative<cmd::ToolCallArgsDelta>(command)) {
    spinner.set_season(spinner::Season::Flowers);
    spinner.note_model_event();
  } else if (std::holds_alternative<cmd::ToolRunning>(command) || std::holds_alternative<cmd::ToolResult>(command)) {
    spinner.note_model_event();
  } else if (const auto* output = std::get_if<cmd::ToolOutput>(&command)) {
    // A tool that prints is alive too; an empty chunk says nothing.
    if (!output->chunk.empty()) spinner.note_model_event();
  } else if (const auto* theme = std::get_if<cmd::SetColorTheme>(&command)) {
    // Covers just the spinner's colours; the same command goes on to apply_state_command, which
    // sets the theme and marks the rows for rebuilding.
    spinner.color_theme = theme->theme;
  }
  // Notes and the live turn (Note to TurnFailed) sit together in the variant.
  constexpr std::size_t kFirstTurnCommand = 16, kLastTurnCommand = 27;
  // Routing goes by position in the variant, both bounds included. Adding or moving an alternative
  // shifts these numbers, and a command sent to the wrong handler matches no branch there, so it
  // would lose its effect without an error.
  if (command.index() < kFirstTurnCommand || command.index() > kLastTurnCommand) {
    return apply_state_command(command);
  }
  return apply_turn_command(command);
}

// Handles commands outside the live turn by moving their contents out, so the command is spent
// afterwards. Whatever the type, it asks for an immediate render.
RenderIntent TuiState::apply_state_command(events::TuiCommand& command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::SetStatus>) {
          // Copied first, because the next line moves the text away.
          notice = c.text;
          status = std::move(c.text);
        } else if constexpr (std::is_same_v<T, cmd::SetFooter>) {
          footer = std::move(c.footer);
        } else if constexpr (std::is_same_v<T, cmd::ReplaceTranscript>) {
          history_pending = false;
          // Focus, expansion and selection refer to blocks of the old transcript and must not
          // outlive it.
          reset_transcript_state();
          transcript = std::move(c.transcript);
          projection_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::ReplaceTranscriptWithToolStates>) {
          history_pending = false;
          reset_transcript_state();
          transcript = std::move(c.transcript);
          // Taken, not copied: a long history's tool results are held once here.
          historical_tool_states = std::move(c.tool_states);
          // Lookups by call block use bisection, so the list must be ordered by call_block. The
          // linear check spares a sort when the states already arrive in order.
          const auto by_block = [](const auto& a, const auto& b) { return a.call_block < b.call_block; };
          if (!std::is_sorted(historical_tool_states.begin(), historical_tool_states.end(), by_block)) {
            std::sort(historical_tool_states.begin(), historical_tool_states.end(), by_block);
          }
          for (const auto& past : historical_tool_states) refresh_historical_tool_rendering(past.call_block);
          projection_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::SetInput>) {
          input = std::move(c.text);
          cursor = input.size();
          slash_menu.reset();
          select_menu.reset();
          tree_menu.reset();
        } else if constexpr (std::is_same_v<T, cmd::SetBusy>) {
          busy = c.busy;
          if (busy) {
            // Repeated busy commands keep the first start time, so the elapsed text does not jump
            // back to zero. The tick serves as a fallback when no clock time is set.
            if (!busy_since_tick) busy_since_tick = tick_count;
            if (!busy_since) busy_since = clock();
          } else {
            busy_since_tick.reset();
            busy_since.reset();
            // A dialog closing during a turn leaves the turn's queue.
            if (!turn_running) {
              queued_previews.clear();
              editing_queued = false;
            }
          }
          prompt_unconfirmed = false;
        } else if constexpr (std::is_same_v<T, cmd::SetTurnRunning>) {
          turn_running = c.running;
          prompt_unconfirmed = false;
          // Mirrors the SetBusy case: the queue is dropped once both flags are down, whichever
          // falls last.
          if (!turn_running && !busy) {
            queued_previews.clear();
            editing_queued = false;
          }
        } else if constexpr (std::is_same_v<T, cmd::ShowPrompt>) {
          append_prompt_block(std::move(c.text));
          // The prompt now in the transcript is taken to be the oldest queued one, so its preview
          // leaves from the front. The queue may be empty when the prompt never waited.
          if (!queued_previews.empty()) queued_previews.pop_front();
          prompt_unconfirmed = false;
        } else if constexpr (std::is_same_v<T, cmd::OpenAuthDialog> || std::is_same_v<T, cmd::UpdateAuthDialog>) {
          approval_dialog.reset();
          auth_dialog = std::move(c.dialog);
        } else if constexpr (std::is_same_v<T, cmd::CloseAuthDialog>) {
          auth_dialog.reset();
        } else if constexpr (std::is_same_v<T, cmd::OpenApprovalDialog>) {
          auth_dialog.reset();
          approval_dialog = std::move(c.dialog);
          approval_opened_at = clock();
        } else if constexpr (std::is_same_v<T, cmd::CloseApprovalDialog>) {
          approval_dialog.reset();
        } else if constexpr (std::is_same_v<T, cmd::SetSlashItems>) {
          slash_items = std::move(c.items);
          slash_menu.reset();
          update_slash_menu();
        } else if constexpr (std::is_same_v<T, cmd::OpenSelectMenu>) {
          slash_menu.reset();
          tree_menu.reset();
          select_menu.emplace(std::move(c.menu_id), std::move(c.title), std::move(c.items), c.selected_value);
        } else if constexpr (std::is_same_v<T, cmd::OpenTreeMenu>) {
          slash_menu.reset();
          select_menu.reset();
          // At height 24 this gives 16 rows, inside the 20 that current_layout sets aside for a
          // tree menu.
          const std::size_t rows = height < 8 ? sat_sub(height, 3) : sat_sub(height, 8);
          tree_menu.emplace(std::move(c.menu_id), c.nodes, c.rows, c.active_id, c.selected_id, rows);
        } else if constexpr (std::is_same_v<T, cmd::CloseSelectMenu>) {
          select_menu.reset();
        } else if constexpr (std::is_same_v<T, cmd::CloseTreeMenu>) {
          tree_menu.reset();
        } else if constexpr (std::is_same_v<T, cmd::SetColorTheme>) {
          color_theme = c.theme;
          // Without the flag refresh_projection would return early, as neither width nor height
          // has changed.
          projection_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::CopyToClipboard>) {
          pending_clipboard = std::move(c.text);
        }
      },
      command);
  needs_render = true;
  return RenderIntent::Now;
}

// Appends streamed text to the turn's thinking or response block, creating the block on the first
// non-empty delta. A turn has one slot of each kind, so text that arrives after a tool call joins
// the earlier block. The status text changes even with no active turn.
RenderIntent TuiState::append_delta(const std::string& text, bool thinking) {
  if (text.empty()) return RenderIntent::None;
  status = thinking ? "Thinking..." : "Writing...";
  if (!active_turn) return RenderIntent::None;
  auto& slot = thinking ? active_turn->thinking_block : active_turn->response_block;
  if (!slot) {
    auto id = transcript.append_child_block(active_turn->root_block,
                                            NewBlock{thinking ? "thinking" : "response", "", false, false,
                                                     thinking ? BlockKind::Thinking : BlockKind::Assistant});
    if (!id) return RenderIntent::None;
    slot = *id;
  }
  if (!transcript.append_streamed_content(*slot, text)) return RenderIntent::None;
  projection_dirty = true;
  needs_render = true;
  return RenderIntent::Schedule;
}

// Marks the turn finished but keeps active_turn, since its tool calls can still be redrawn and can
// still count as running.
RenderIntent TuiState::finish_turn(std::string_view label) {
  full_repaint = true;
  if (active_turn) {
    active_turn->finished = true;
    (void)transcript.update_title(active_turn->root_block,
                                  fmt::format("turn {} • {}", active_turn->turn_index + 1, label));
    projection_dirty = true;
    needs_render = true;
  }
  // A reader at the bottom leaves tool expand mode. One who has scrolled away stays in it, and the
  // hint is put back because streaming overwrote the status.
  if (viewport.follow) {
    status.clear();
    transcript_mode = false;
  } else if (transcript_mode) {
    status = kToolExpandHint;
  } else {
    status.clear();
  }
  return RenderIntent::Now;
}

RenderIntent TuiState::apply_turn_command(events::TuiCommand& command) {
  auto call_of = [&](const std::string& id) -> streaming::ToolCallState* {
    // Null means no turn or an unknown id, and the branches that use this lookup then ignore the
    // event.
    if (!active_turn) return nullptr;
    auto it = active_turn->tool_calls.find(id);
    return it == active_turn->tool_calls.end() ? nullptr : &it->second;
  };
  auto running_status = [&] {
    if (auto s = running_tool_status_message()) status = std::move(*s);
  };
  return std::visit(
      [&](auto& c) -> RenderIntent {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Note>) {
          transcript.append_root_block(
              NewBlock{std::string(events::note_title(c.kind)), std::move(c.text), false, false, BlockKind::Note});
          projection_dirty = true;
          needs_render = true;
          return RenderIntent::Now;
        } else if constexpr (std::is_same_v<T, cmd::TurnStarted>) {
          active_turn.reset();
          status = "Requesting response...";
          BlockId root = transcript.append_root_block(
              NewBlock{fmt::format("turn {} • streaming", c.turn_index + 1), "", false, true, BlockKind::Assistant});
          // Filled by position: no thinking or response block yet, start time, no tool calls, root
          // block, start tick, turn index, not finished. The order must match the fields of the
          // struct.
          active_turn = ActiveTurn{std::nullopt, std::nullopt, clock(), {}, root, tick_count, c.turn_index, false};
          projection_dirty = true;
          needs_render = true;
          return RenderIntent::Now;
        } else if constexpr (std::is_same_v<T, cmd::TextDelta>) {
          return append_delta(c.text, false);
        } else if constexpr (std::is_same_v<T, cmd::ThinkingDelta>) {
          return append_delta(c.text, true);
        } else if constexpr (std::is_same_v<T, cmd::ToolCallStarted>) {
          if (!active_turn) return RenderIntent::None;
          // No arguments have streamed yet, so the title is made from the name alone; later
          // argument deltas rebuild it from the text so far.
          std::string title = renderer_->format_tool_call_title(c.tool_name, "");
          status = fmt::format("Preparing {}...", title);
          auto block = transcript.append_child_block(active_turn->root_block,
                                                     NewBlock{title, "", false, true, BlockKind::ToolCall});
          if (!block) return RenderIntent::None;
          active_turn->tool_calls[c.tool_call_id] = streaming::ToolCallState::fresh(c.tool_name, *block);
          projection_dirty = true;
          needs_render = true;
          return RenderIntent::Now;
        } else if constexpr (std::is_same_v<T, cmd::ToolCallArgsDelta>) {
          auto* call = call_of(c.tool_call_id);
          if (c.delta.empty() || !call) return RenderIntent::None;
          // The arguments are a growing fragment at this point, so the title formatter has to cope
          // with incomplete text.
          call->arguments.append(c.delta);
          status = fmt::format("Preparing {}...", renderer_->format_tool_call_title(call->tool_name, call->arguments));
          refresh_tool_rendering(c.tool_call_id);
          return RenderIntent::Now;
        } else if constexpr (std::is_same_v<T, cmd::ToolRunning>) {
          auto* call = call_of(c.tool_call_id);
          if (!call) return RenderIntent::None;
          call->running = true;
          // Set once, so a repeated ToolRunning does not restart the timer.
          if (!call->running_since_tick) call->running_since_tick = tick_count;
          if (!call->started_at) call->started_at = clock();
          refresh_tool_rendering(c.tool_call_id);
          running_status();
          return RenderIntent::Now;
        } else if constexpr (std::is_same_v<T, cmd::ToolOutput>) {
          if (c.chunk.empty()) return RenderIntent::None;
          auto* call = call_of(c.tool_call_id);
          if (!call) return RenderIntent::None;
          call->append_live_output(c.chunk);
          refresh_tool_rendering(c.tool_call_id);
          running_status();
          return RenderIntent::Schedule;
        } else if constexpr (std::is_same_v<T, cmd::ToolResult>) {
          auto* call = call_of(c.tool_call_id);
          if (!call) return RenderIntent::None;
          call->live_output.clear();
          // A non-null content pointer is what marks a call as done, even with no blocks in it.
          // The running flag stays set, which is why checks for a running call test both. Copies
          // of the call state share the result through the pointer.
          call->content = std::make_shared<const std::vector<core::types::ContentBlock>>(std::move(c.content));
          call->full_output_path = std::move(c.full_output_path);
          call->details = std::move(c.details);
          call->is_error = c.is_error;
          // A time already known is kept. Otherwise the duration reported in the details comes
          // first, then the wall clock, then the ticks since the call began running.
          if (!call->elapsed_ms) {
            if (auto d = streaming::duration_ms(call->details)) {
              call->elapsed_ms = d;
            } else if (call->started_at) {
              call->elapsed_ms = ms_between(*call->started_at, clock());
            } else if (call->running_since_tick) {
              call->elapsed_ms = sat_sub(tick_count, *call->running_since_tick) * streaming::kTickMs;
            }
          }
          refresh_tool_rendering(c.tool_call_id);
          // Another call may still be running, in which case the status moves to that one;
          // otherwise it stays as it was.
          running_status();
          // Taken after refresh_tool_rendering, which may have just created the result block that
          // the stored copy needs for later redraws.
          keep_historical_tool(call_of(c.tool_call_id)->to_historical());
          full_repaint = true;
          needs_render = true;
          return RenderIntent::Now;
        } else if constexpr (std::is_same_v<T, cmd::TurnCompleted>) {
          return finish_turn("complete");
        } else if constexpr (std::is_same_v<T, cmd::TurnAborted>) {
          return finish_turn("aborted");
        } else if constexpr (std::is_same_v<T, cmd::TurnFailed>) {
          return finish_turn("error");
        } else {
          return RenderIntent::None;
        }
      },
      command);
}

void TuiState::reset_transcript_state() {
  active_turn.reset();
  historical_tool_states.clear();
  expanded_blocks.clear();
  focused_block.reset();
  transcript_mode = false;
  viewport.follow = true;
  viewport.anchor_block.reset();
  viewport.cursor_row.reset();
  selection.clear();
  tree_menu.reset();
}

namespace {
// Finds the first entry whose call_block is not below the wanted one, so callers must check for
// the end and for an exact match. The list has to be sorted. Being a template, it serves const and
// non-const lists.
template <class States>
auto find_historical(States& states, BlockId call_block) {
  return std::lower_bound(states.begin(), states.end(), call_block,
                          [](const auto& past, BlockId id) { return past.call_block < id; });
}
}  // namespace

const events::HistoricalToolState* TuiState::historical_tool(BlockId call_block) const {
  auto it = find_historical(historical_tool_states, call_block);
  return it != historical_tool_states.end() && it->call_block == call_block ? &*it : nullptr;
}

void TuiState::keep_historical_tool(events::HistoricalToolState past) {
  auto it = find_historical(historical_tool_states, past.call_block);
  if (it != historical_tool_states.end() && it->call_block == past.call_block) {
    *it = std::move(past);
  } else {
    // Inserting at the lower bound keeps the order that the bisection needs.
    historical_tool_states.insert(it, std::move(past));
  }
}

// Redraws a stored call from its saved state: the call block first, then the output block if there
// is a result. It leaves projection_dirty to the caller, and a block with no stored state is
// ignored.
void TuiState::refresh_historical_tool_rendering(BlockId call_block) {
  const events::HistoricalToolState* found = historical_tool(call_block);
  if (!found) return;
  const auto& call = *found;
  const bool expanded = expanded_blocks.count(call.call_block) > 0;
  (void)transcript.replace_content(call.call_block,
                                   renderer_->format_tool_call_content(call.tool_name, call.arguments, expanded));
  if (!call.content) return;
  std::optional<std::string> elapsed;
  if (auto d = streaming::duration_ms(call.details.get())) elapsed = streaming::format_elapsed_ms(*d);
  std::string body;
  const nlohmann::json* details = call.details.get();
  if (call.tool_name == "bash") {
    body = renderer_->format_bash_visual_result_content(BashVisualResult{
        call.full_output_path, elapsed, "Took", *call.content, details, width, call.is_error, expanded});
  } else {
    body = renderer_->format_tool_result_content(call.tool_name, *call.content, details, call.full_output_path,
                                                 call.is_error, expanded);
  }
  if (call.result_block) (void)transcript.replace_tool_result_content(*call.result_block, std::move(body));
}

bool TuiState::has_cancellable_action() const {
  if (active_turn) {
    if (!active_turn->finished) return true;
    // Even after the turn has finished, a tool that is running without a result still counts as
    // something to cancel.
    for (const auto& [id, call] : active_turn->tool_calls) {
      if (call.running && !call.content) return true;
    }
  }
  return busy || turn_running;
}

// ---- layout -----------------------------------------------------------------

frame::FrameLayout TuiState::current_layout() const {
  frame::FrameLayout layout;
  // Stacks header, transcript, status, input and bottom so that their heights add up to the
  // terminal's. At height 24 with one line of input and no menu: header 3, bottom 2, status 2,
  // input 1 + 2 = 3, and the transcript gets the remaining 14.
  const std::size_t W = width, H = height;
  if (W == 0 || H == 0) return layout;
  const std::size_t w1 = std::max<std::size_t>(W, 1);
  std::size_t content;
  if (approval_dialog) {
    content = input::measure_approval_input(*approval_dialog, w1);
  } else {
    auto visible = input::visible_input_text(input, cursor, cwd);
    content = input::render_attachment_lines(*this, w1).size() +
              frame::measure_input(visible.text, visible.cursor, w1).lines.size();
  }
  // Menus are measured at 80 columns, whatever the width.
  std::size_t wanted_bottom = H > 13 ? 2 : 0;
  if (tree_menu) {
    wanted_bottom = H > 7 ? sat_sub(H, 4) : sat_sub(H, 1);
  } else if (select_menu) {
    wanted_bottom = select_menu->render(80).size();
  } else if (slash_menu) {
    wanted_bottom = slash_menu->render(80).size();
  } else if (at_file_menu) {
    wanted_bottom = at_file_menu->render(80).size();
  }
  const std::size_t hh = H > 7 ? 3 : 0;
  // Leaves at least one row below the header for the status line. A tree menu at height 24 wants
  // 20 rows and gets them, which leaves 1 for the status and none for transcript or input.
  const std::size_t b = std::min(sat_sub(H, hh + 1), wanted_bottom);
  const std::size_t s = std::min(sat_sub(H, hh + b), std::size_t{H > 15 ? 2u : 1u});
  const std::size_t A = sat_sub(H, hh + b + s);
  const std::size_t U = std::min<std::size_t>(A, 10);
  // The input gets at least 3 rows where there is room and at most 10, however long the text. When
  // nothing is left after header, status and bottom, it gets none.
  const std::size_t L = std::max<std::size_t>(std::min<std::size_t>(A, 3), 1);
  std::size_t input_h = 0;
  if (U != 0) input_h = content + 2 < L ? L : std::min(content + 2, U);
  const std::size_t t = sat_sub(H, hh + b + s + input_h);
  auto rect = [&](std::size_t y, std::size_t h) {
    return frame::LayoutRect{0, static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(W),
                             static_cast<std::uint16_t>(h)};
  };
  layout.header = rect(0, hh);
  layout.transcript = rect(hh, t);
  layout.status = rect(hh + t, s);
  layout.input = rect(hh + t + s, input_h);
  layout.bottom = rect(hh + t + s + input_h, b);
  return layout;
}

// ---- projection and focus ---------------------------------------------------

std::vector<BlockId> TuiState::focusable_blocks() const {
  std::vector<BlockId> out;
  for (const auto& placed : projection.blocks()) {
    if (placed.start == placed.end()) continue;
    if (transcript_mode) {
      const auto* b = transcript.block(placed.id);
      if (!b) continue;
      // Notes are recognised by their title text, so these strings must stay equal to the titles
      // the notes are created with.
      bool ok = b->kind == BlockKind::ToolCall ||
                (b->kind == BlockKind::Note && (b->title == "compaction" || b->title == "branch summary"));
      if (!ok) continue;
    }
    out.push_back(placed.id);
  }
  return out;
}

std::vector<BlockId> TuiState::visible_header_blocks() const {
  std::vector<BlockId> out;
  const auto& rows = projection.rows();
  const std::size_t end = std::min(viewport.top + viewport.height, viewport.total);
  // A block counts when any of its non-separator rows is on screen, even with its header scrolled
  // off. The result follows screen order, without duplicates.
  for (std::size_t i = viewport.top; i < end && i < rows.size(); ++i) {
    if (rows[i].kind == projection::RowKind::Separator) continue;
    if (std::find(out.begin(), out.end(), rows[i].block) == out.end()) out.push_back(rows[i].block);
  }
  return out;
}

void TuiState::refresh_projection(bool keep_anchor) {
  const auto area = current_layout().transcript;
  const std::size_t W = area.width, H = area.height;
  // Code that changes the transcript or the expanded set must raise projection_dirty; at an
  // unchanged size this would otherwise keep the old rows.
  if (!projection_dirty && projection.width == W && viewport.height == H) return;
  std::optional<projection::ViewportAnchor> anchor;
  bool anchored_in_transcript_mode = false;
  // The anchor has to be read from the old rows, before they are dropped below. A view that
  // follows the end needs none.
  if (keep_anchor && !viewport.follow) {
    // With a focused block in tool expand mode, its header is held in place rather than the top
    // row, so expanding it does not push it away. If no header anchor can be had, the top row
    // serves.
    if (transcript_mode && focused_block) {
      anchor = viewport.capture_header_anchor(projection, *focused_block);
      if (!anchor) anchor = viewport.capture_top_anchor(projection);
      anchored_in_transcript_mode = anchor.has_value();
    } else {
      anchor = viewport.capture_top_anchor(projection);
    }
  }
  // The projector builds on its last rows in place when this copy no longer shares them.
  projection = projection::TranscriptProjection();
  auto next = projector.project(transcript, W, expanded_blocks);
  viewport.top = std::min(viewport.top, sat_sub(viewport.total, H));
  viewport.height = H;
  viewport.clamp_cursor(viewport.total);
  if (viewport.follow) {
    viewport.total = next.row_count;
    // For example, 100 rows in a 14-row area put the top at 86.
    viewport.top = sat_sub(viewport.total, H);
  } else if (anchor) {
    viewport.preserve_anchor(next, *anchor);
  } else {
    viewport.total = next.row_count;
    viewport.top = std::min(viewport.top, sat_sub(viewport.total, H));
    viewport.clamp_cursor(viewport.total);
  }
  projection = std::move(next);
  if (focused_block) {
    auto r = projection.rows_for_block(*focused_block);
    if (!r || r->start == r->end) focused_block.reset();
  }
  if (!focused_block && transcript_mode) {
    for (BlockId id : visible_header_blocks()) {
      // Later matches overwrite earlier ones, so the pick ends on the lowest visible tool call. If
      // none is in view, the last focusable block is taken.
      const auto* b = transcript.block(id);
      if (b && b->kind == BlockKind::ToolCall) focused_block = id;
    }
    if (!focused_block) {
      auto all = focusable_blocks();
      if (!all.empty()) focused_block = all.back();
    }
  }
  viewport.anchor_block = focused_block;
  viewport.cursor_row = focused_block ? projection.header_row_for_block(*focused_block) : std::nullopt;
  if (transcript_mode) {
    bool header_on_screen = false;
    if (viewport.cursor_row) {
      header_on_screen = *viewport.cursor_row >= viewport.top && *viewport.cursor_row < viewport.top + H;
    }
    // Nothing needs to move when the anchor has kept the focused header in view. In the other
    // cases the view scrolls to the header if it is off screen, which also turns follow off.
    if (!(anchored_in_transcript_mode && focused_block && header_on_screen)) ensure_focus_visible();
  }
  projection_dirty = false;
}

void TuiState::move_focus(std::ptrdiff_t step) {
  auto list = focusable_blocks();
  if (list.empty()) return;
  std::size_t i = step < 0 ? list.size() - 1 : 0;
  if (focused_block) {
    auto it = std::find(list.begin(), list.end(), *focused_block);
    if (it != list.end()) i = static_cast<std::size_t>(it - list.begin());
  }
  std::ptrdiff_t next = static_cast<std::ptrdiff_t>(i) + step;
  // Clamping stops at the first and last block instead of wrapping: with 3 blocks, a step of 1
  // from index 2 stays at 2. Signed arithmetic is needed for negative steps.
  next = std::clamp<std::ptrdiff_t>(next, 0, static_cast<std::ptrdiff_t>(list.size()) - 1);
  focused_block = list[static_cast<std::size_t>(next)];
  viewport.anchor_block = focused_block;
  // Otherwise the next refresh would jump back to the end.
  viewport.follow = false;
  viewport.cursor_row = projection.header_row_for_block(*focused_block);
  ensure_focus_visible();
  needs_render = true;
}

void TuiState::ensure_focus_visible() {
  if (!focused_block) {
    viewport.anchor_block.reset();
    viewport.cursor_row.reset();
    return;
  }
  auto r = projection.rows_for_block(*focused_block);
  bool has_rows = r && r->start != r->end;
  if (has_rows && viewport.height != 0) {
    // Scrolls by the header row alone and as little as possible: row 30 in a 14-row view with top
    // 5 gives 30 + 1 - 14 = 17, so it becomes the last visible row. Follow is cleared just when
    // the view moves.
    std::size_t row = r->header_start;
    if (row < viewport.top) {
      viewport.top = row;
      viewport.follow = false;
    } else if (row >= viewport.top + viewport.height) {
      viewport.top = row + 1 - viewport.height;
      viewport.follow = false;
    }
  }
  viewport.anchor_block = focused_block;
  viewport.cursor_row = has_rows ? std::optional<std::size_t>(r->header_start) : std::nullopt;
}

// ---- live tool calls --------------------------------------------------------

std::string TuiState::elapsed_text_of(const streaming::ToolCallState& call) const {
  auto ms = call.elapsed(clock(), tick_count);
  return ms ? streaming::format_elapsed_ms(*ms) : std::string();
}

std::optional<BlockId> TuiState::ensure_tool_result_block(const std::string& id) {
  if (!active_turn) return std::nullopt;
  auto it = active_turn->tool_calls.find(id);
  if (it == active_turn->tool_calls.end()) return std::nullopt;
  // Live output and the final result use the same block, created under the call on first need. Its
  // id is stored in the live call state, so later requests return it again.
  if (it->second.result_block) return it->second.result_block;
  auto block =
      transcript.append_child_block(it->second.call_block, NewBlock{"output", "", false, false, BlockKind::ToolOutput});
  if (!block) return std::nullopt;
  it->second.result_block = *block;
  return *block;
}

// Rebuilds the title, content and output block of one live call from its state. The render intent
// is left to the caller, since streamed output and final results ask for different ones.
void TuiState::refresh_tool_rendering(const std::string& id) {
  if (!active_turn) return;
  auto it = active_turn->tool_calls.find(id);
  if (it == active_turn->tool_calls.end()) return;
  // This is a copy, and ensure_tool_result_block writes a new block id to the map entry instead,
  // so the id is taken from its return value below.
  const streaming::ToolCallState call = it->second;
  const std::string title = renderer_->format_tool_call_title(call.tool_name, call.arguments);
  auto ms = call.elapsed(clock(), tick_count);
  std::optional<std::string> elapsed;
  if (ms) elapsed = streaming::format_elapsed_ms(*ms);
  std::string block_title;
  // The title shows three stages: the bare title while arguments stream, "running" with the time,
  // then "done in" or "error in" with the time taken.
  if (!call.content) {
    if (call.running) {
      block_title = elapsed ? fmt::format("{} • running {}", title, *elapsed) : fmt::format("{} • running", title);
    } else {
      block_title = title;
    }
  } else {
    std::string_view label = call.is_error ? "error" : "done";
    block_title = elapsed ? fmt::format("{} • {} in {}", title, label, *elapsed) : fmt::format("{} • {}", title, label);
  }
  (void)transcript.update_title(call.call_block, block_title);
  // Expansion is keyed by the call block. That block's content stays empty until a result exists,
  // so before then the arguments show through the title alone.
  const bool expanded = expanded_blocks.count(call.call_block) > 0;
  (void)transcript.replace_content(
      call.call_block,
      call.content ? renderer_->format_tool_call_content(call.tool_name, call.arguments, expanded) : std::string());
  const nlohmann::json* details = call.details ? &*call.details : nullptr;
  if (call.content) {
    auto block = ensure_tool_result_block(id);
    if (!block) return;
    (void)transcript.update_title(*block, call.is_error ? "error output" : "output");
    std::string body =
        call.tool_name == "bash"
            ? renderer_->format_bash_visual_result_content(BashVisualResult{
                  call.full_output_path, elapsed, "Took", *call.content, details, width, call.is_error, expanded})
            : renderer_->format_tool_result_content(call.tool_name, *call.content, details, call.full_output_path,
                                                    call.is_error, expanded);
    (void)transcript.replace_tool_result_content(*block, std::move(body));
  } else if (!core::text::is_blank(call.live_output)) {
    // Reached with non-blank live output and no result, so a tool that has printed just whitespace
    // gets no output block yet.
    auto block = ensure_tool_result_block(id);
    if (!block) return;
    (void)transcript.update_title(*block, "live output");
    std::string body;
    if (call.tool_name == "bash") {
      body = renderer_->format_live_bash_result_content(call.live_output, expanded, width, elapsed);
    } else {
      // Wrapped as one text block so that live text passes through the same formatter as a
      // finished result.
      std::vector<core::types::ContentBlock> live{core::types::ContentBlock::Text{call.live_output}};
      body = renderer_->format_tool_result_content(call.tool_name, live, nullptr, std::nullopt, false, expanded);
    }
    (void)transcript.replace_tool_result_content(*block, std::move(body));
  }
  projection_dirty = true;
  needs_render = true;
}

std::optional<std::string> TuiState::running_tool_status_message() const {
  if (!active_turn) return std::nullopt;
  // With several tools running, the first in the order of tool_calls is shown, which need not be
  // the one started first.
  for (const auto& [id, call] : active_turn->tool_calls) {
    if (call.running && !call.content) {
      std::string elapsed = elapsed_text_of(call);
      return fmt::format("running {} • {}", renderer_->format_tool_call_title(call.tool_name, call.arguments),
                         elapsed.empty() ? std::string("0.0s") : elapsed);
    }
  }
  return std::nullopt;
}

std::optional<std::string> TuiState::active_turn_status_message() const {
  // The order decides the wording: a running tool wins, even in a finished turn, then writing,
  // then thinking, then preparing. The response and thinking slots stay set once filled, so
  // "preparing" appears just in turns that have neither.
  if (auto s = running_tool_status_message()) return s;
  if (!active_turn || active_turn->finished) return std::nullopt;
  std::string elapsed = streaming::format_elapsed_ms(ms_between(active_turn->started_at, clock()));
  if (active_turn->response_block) return fmt::format("writing • {}", elapsed);
  if (active_turn->thinking_block) return fmt::format("thinking • {}", elapsed);
  for (const auto& [id, call] : active_turn->tool_calls) {
    if (!call.running && !call.content) {
      return fmt::format("preparing {} • {}", renderer_->format_tool_call_title(call.tool_name, call.arguments),
                         elapsed);
    }
  }
  return fmt::format("requesting response • {}", elapsed);
}

std::optional<std::string> TuiState::local_action_status_message() const {
  if (!busy || core::text::is_blank(status)) return std::nullopt;
  std::uint64_t elapsed = 0;
  if (busy_since) {
    elapsed = ms_between(*busy_since, clock());
  } else if (busy_since_tick) {
    elapsed = sat_sub(tick_count, *busy_since_tick) * streaming::kTickMs;
  }
  std::string trimmed(core::text::trim(status));
  // Quick actions show no time: at 99 ms the status stands alone, and from 100 ms on the elapsed
  // time is added.
  if (elapsed < 100) return trimmed;
  return fmt::format("{} • {}", trimmed, streaming::format_elapsed_ms(elapsed));
}

void TuiState::refresh_running_tool_visuals() {
  if (active_turn) {
    // Only a running call's rendering moves with the clock; a finished or
    // preparing call would render the same rows again.
    std::vector<std::string> ids;
    // The ids are collected first because refresh_tool_rendering writes to entries of this same
    // container.
    for (const auto& [id, call] : active_turn->tool_calls) {
      if (call.running && !call.content) ids.push_back(id);
    }
    for (const auto& id : ids) refresh_tool_rendering(id);
  }
  // With no tool running the status is left alone, so text set by other commands stays.
  if (auto s = running_tool_status_message()) {
    status = std::move(*s);
    needs_render = true;
  }
}

}  // namespace tamsu::tui
