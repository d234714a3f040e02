#pragma once
// Everything the terminal client's screen shows, owned by the UI driver, and
// how each controller command changes it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsu/tui/color_theme.hpp"
#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/events/clipboard.hpp"
#include "tamsu/tui/events/messages.hpp"
#include "tamsu/tui/frame/layout.hpp"
#include "tamsu/tui/menus/menus.hpp"
#include "tamsu/tui/projection/projection.hpp"
#include "tamsu/tui/projection/viewport.hpp"
#include "tamsu/tui/spinner/spinner.hpp"
#include "tamsu/tui/streaming/tool_state.hpp"
#include "tamsu/tui/terminal/input.hpp"
#include "tamsu/tui/transcript/transcript.hpp"

namespace tamsu::tui {

using Clock = std::chrono::steady_clock;
using transcript::BlockId;

struct ActiveTurn {
  std::optional<BlockId> thinking_block;
  std::optional<BlockId> response_block;
  Clock::time_point started_at;
  std::map<std::string, streaming::ToolCallState> tool_calls;
  BlockId root_block;
  std::uint64_t started_tick = 0;
  std::uint32_t turn_index = 0;
  bool finished = false;
};

// A mouse drag in selection mode: projection rows and visible columns.
struct MouseSelection {
  std::optional<std::size_t> anchor_row, anchor_column, cursor_row, cursor_column;
  bool complete() const { return anchor_row && anchor_column && cursor_row && cursor_column; }
  void clear() { *this = {}; }
};

// An "@" reference being typed: its query, where its "@" is, and whether it
// opened a quotation mark.
struct AtQuery {
  std::string query;
  std::size_t at = 0;
  bool quoted = false;
};

// The screen row a transcript row is shown on, and whether it can be
// clicked or selected.
struct TranscriptRowHit {
  std::size_t index = 0;
  bool usable = false;
};

class TuiState {
 public:
  TuiState(events::TuiAppConfig config, std::uint16_t width, std::uint16_t height,
           std::shared_ptr<const ContentRenderer> renderer);

  events::RenderIntent apply_command(events::TuiCommand command);
  frame::FrameLayout current_layout() const;
  void reset_transcript_state();
  // Renders the finished call shown at `call_block` again (expanded or not).
  void refresh_historical_tool_rendering(BlockId call_block);
  // The finished call shown at `call_block`, if any.
  const events::HistoricalToolState* historical_tool(BlockId call_block) const;
  // Keeps a finished call, in place of any kept for its block.
  void keep_historical_tool(events::HistoricalToolState past);
  bool has_cancellable_action() const;

  // Terminal events from the UI driver.
  void on_key(const terminal::KeyEvent& key);
  void on_mouse(const terminal::MouseEvent& mouse);
  void on_paste(const std::string& text);
  void on_tick();
  void on_resize(std::uint16_t width, std::uint16_t height);

  // Keys outside transcript mode, and the dialogs' operations (events/keys.cpp).
  void on_normal_key(const terminal::KeyEvent& key);
  void copy_auth_dialog_url();
  void step_approval_selection(int step);
  void submit_approval_decision(events::TuiApprovalChoice choice, std::optional<std::string> feedback);
  void submit_current_approval_decision();
  void submit_auth_dialog_input();
  void paste_from_clipboard();

  // Input editing and submission (input/editing.cpp).
  void insert_char(char32_t c);
  void backspace();
  void move_left();
  void move_right();
  void submit_input();
  void submit_local_command(const std::string& text);
  void append_prompt_block(std::string text);
  void approval_insert_char(char32_t c);
  void refresh_menus();

  // Menus (menus/input_menus.cpp).
  std::optional<std::string> slash_query() const;
  std::optional<AtQuery> at_query_state() const;
  void update_slash_menu();
  void update_at_file_menu();
  void accept_slash_selection(const std::string& value);
  void accept_at_file_selection(const std::string& value);

  // Paste (events/clipboard.cpp).
  void on_image_attached(const std::string& path);

  // Mouse (events/mouse.cpp).
  std::optional<TranscriptRowHit> transcript_row_at_screen_row(std::uint16_t row) const;
  std::optional<std::pair<std::size_t, std::size_t>> selection_span_for_row(std::size_t index) const;

  // Block actions (events/transcript_actions.cpp).
  void toggle_transcript_mode();
  void toggle_block(BlockId id);
  void copy_focused_block();
  void set_tool_expand_status();
  std::string transcript_scroll_status_line() const;
  std::string block_label(BlockId id) const;

  // Projection and focus.
  void refresh_projection(bool keep_anchor);
  void move_focus(std::ptrdiff_t step);
  void ensure_focus_visible();
  std::vector<BlockId> visible_header_blocks() const;

  // Live tool calls.
  void refresh_tool_rendering(const std::string& tool_call_id);
  std::optional<BlockId> ensure_tool_result_block(const std::string& tool_call_id);
  std::optional<std::string> running_tool_status_message() const;
  std::optional<std::string> active_turn_status_message() const;
  std::optional<std::string> local_action_status_message() const;
  void refresh_running_tool_visuals();

  const ContentRenderer& renderer() const { return *renderer_; }

  projection::ViewportState viewport;
  std::optional<BlockId> focused_block;
  std::optional<std::uint64_t> busy_since_tick;
  std::optional<Clock::time_point> busy_since;
  std::optional<ActiveTurn> active_turn;
  std::string header;
  std::string input_placeholder;
  std::string status;
  // The controller's last status. While a turn works `status` follows the
  // turn's own progress, and the status row shows this beside it.
  std::string notice;
  transcript::Transcript transcript;
  events::TuiFooterData footer;
  std::string input;
  std::size_t cursor = 0;
  projection::TranscriptProjection projection;
  projection::TranscriptProjector projector;
  std::deque<events::TuiSubmission> pending_submissions;
  std::deque<std::string> queued_previews;
  std::vector<events::SelectItem> slash_items;
  std::string cwd;
  std::vector<std::string> pending_images;
  std::optional<events::TuiAuthDialog> auth_dialog;
  std::optional<events::TuiApprovalDialog> approval_dialog;
  // When the approval dialog opened: approving keys wait a moment after it.
  std::optional<Clock::time_point> approval_opened_at;
  std::optional<menus::TuiSlashMenuState> slash_menu;
  std::optional<menus::AtFileMenuState> at_file_menu;
  std::optional<menus::TuiSelectMenuState> select_menu;
  std::optional<menus::TuiTreeMenuState> tree_menu;
  MouseSelection selection;
  std::optional<std::string> pending_clipboard;
  std::set<BlockId> expanded_blocks;
  // Finished calls in the order of their call blocks.
  std::vector<events::HistoricalToolState> historical_tool_states;
  std::map<std::uint64_t, std::string> paste_placeholders;
  std::uint64_t paste_counter = 0;
  std::uint64_t tick_count = 0;
  std::uint16_t width = 0, height = 0;
  bool transcript_mode = false;
  bool needs_render = true;
  bool full_repaint = false;
  bool quit = false;
  bool projection_dirty = true;
  bool editing_queued = false;
  bool busy = false;
  // The controller runs a turn: prompts submitted meanwhile are queued, and
  // it shows each as its turn starts.
  bool turn_running = false;
  // A prompt drawn at its submission that the controller has not answered
  // with a turn (or anything else) yet: the next prompt waits behind it.
  bool prompt_unconfirmed = false;
  // The session's history has not replaced the start-up transcript yet.
  bool history_pending = false;
  bool selection_mode = false;
  bool skip_next_paste = false;
  // How long each clipboard program may take on a paste; tests shorten it.
  std::chrono::milliseconds clipboard_program_limit{events::clipboard::kProgramLimit};
  ColorTheme color_theme = ColorTheme::Slate;
  spinner::SpinnerState spinner{spinner::Season::Flowers};
  // Where "now" comes from; tests move it by hand.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };

 private:
  events::RenderIntent apply_state_command(events::TuiCommand& command);
  events::RenderIntent apply_turn_command(events::TuiCommand& command);
  events::RenderIntent append_delta(const std::string& text, bool thinking);
  events::RenderIntent finish_turn(std::string_view label);
  std::string elapsed_text_of(const streaming::ToolCallState& call) const;
  std::vector<BlockId> focusable_blocks() const;
  void focus_block(BlockId id);
  void transcript_mode_key(const terminal::KeyEvent& key);
  void plain_input_key(const terminal::KeyEvent& key);
  bool slash_menu_key(const terminal::KeyEvent& key);
  void file_menu_key(const terminal::KeyEvent& key);
  void approval_key(const terminal::KeyEvent& key);
  void auth_dialog_key(const terminal::KeyEvent& key);
  void tree_menu_key(const terminal::KeyEvent& key);
  void select_menu_key(const terminal::KeyEvent& key);
  void clear_input_menus();
  // Moves the transcript view `rows` rows; down to the end follows it again.
  void scroll_transcript(bool up, std::size_t rows);

  std::shared_ptr<const ContentRenderer> renderer_;
};

}  // namespace tamsu::tui
