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
#include "tamsu/tui/events/messages.hpp"
#include "tamsu/tui/frame/layout.hpp"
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

class TuiState {
 public:
  TuiState(events::TuiAppConfig config, std::uint16_t width, std::uint16_t height,
           std::shared_ptr<const ContentRenderer> renderer);

  events::RenderIntent apply_command(events::TuiCommand command);
  frame::FrameLayout current_layout() const;
  void reset_transcript_state();
  void refresh_historical_tool_rendering(const std::string& tool_call_id);
  bool has_cancellable_action() const;

  // Terminal events from the UI driver (events/handlers.cpp).
  void on_key(const terminal::KeyEvent& key);
  void on_mouse(const terminal::MouseEvent& mouse);
  void on_paste(const std::string& text);
  void on_tick();
  void on_resize(std::uint16_t width, std::uint16_t height);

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
  std::optional<std::string> pending_clipboard;
  std::set<BlockId> expanded_blocks;
  std::map<std::string, streaming::ToolCallState> historical_tool_states;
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
  bool selection_mode = false;
  bool skip_next_paste = false;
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

  std::shared_ptr<const ContentRenderer> renderer_;
};

}  // namespace tamsu::tui
