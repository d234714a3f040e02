#pragma once
// The messages between the controller and the UI: commands it must show,
// submissions of what the user did. Both own their payloads and are moved
// through unbounded channels (core/async/unbounded_channel.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"

#include "tamsu/core/types/content.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tui/color_theme.hpp"
#include "tamsu/tui/transcript/transcript.hpp"

namespace tamsu::tui::events {

// What the UI state asks for after one command or event.
enum class RenderIntent : std::uint8_t {
  None,      // nothing visible changed
  Schedule,  // may be coalesced with further changes
  Now,       // draw at once
};

struct SelectItem {
  std::string label;
  std::string value;
  std::optional<std::string> description;
  bool operator==(const SelectItem&) const = default;
};

struct TuiFooterData {
  std::string top_left;
  std::string top_right;
  std::string bottom_left;
  std::string bottom_right;
  bool operator==(const TuiFooterData&) const = default;
};

enum class TuiAuthStepStatus : std::uint8_t { Pending = 0, Active = 1, Done = 2 };
// "○", "●", "✓".
std::string_view auth_step_glyph(TuiAuthStepStatus status);

struct TuiAuthStep {
  std::string label;
  TuiAuthStepStatus status = TuiAuthStepStatus::Pending;
  bool operator==(const TuiAuthStep&) const = default;
};

struct TuiAuthDialog {
  std::string title;
  std::vector<TuiAuthStep> steps;
  std::vector<std::string> lines;
  std::optional<std::string> message;
  std::optional<std::string> url;
  std::optional<std::string> input_label;
  std::optional<std::string> input_placeholder;
  bool secret_input = false;
  bool operator==(const TuiAuthDialog&) const = default;
};

enum class TuiApprovalChoice : std::uint8_t { ApproveOnce = 0, ApproveForSession = 1, Deny = 2 };
// The label of a choice; the session choice names `session_scope` ("this
// command" when there is none).
std::string approval_choice_label(TuiApprovalChoice choice, const std::optional<std::string>& session_scope);

struct TuiApprovalDialog {
  std::string title;
  std::string command;
  std::string reason;
  std::vector<std::string> details;
  std::string feedback;
  std::optional<std::string> session_scope;
  std::optional<std::string> feedback_placeholder;
  std::size_t feedback_cursor = 0;
  bool allow_session = false;
  TuiApprovalChoice selected = TuiApprovalChoice::ApproveOnce;
  bool operator==(const TuiApprovalDialog&) const = default;

  // In order: once, for the session (when allowed), deny.
  std::vector<TuiApprovalChoice> choices() const;
};

enum class TuiNoteKind : std::uint8_t { Status = 0, Highlight = 1, Warning = 2, Error = 3 };
// "status", "highlight", "warning", "error": the note block's title.
std::string_view note_title(TuiNoteKind kind);

// A finished tool call: what its rows show and what expanding them shows. A
// long history keeps one for each of its calls.
struct HistoricalToolState {
  std::string tool_name;
  std::string arguments;
  // Shared with the stored message it shows, not copied; none without a result.
  std::shared_ptr<const std::vector<core::types::ContentBlock>> content;
  // The result's details, shared likewise; none when it has none.
  std::shared_ptr<const nlohmann::json> details;
  std::optional<std::string> full_output_path;
  std::optional<transcript::BlockId> result_block;
  transcript::BlockId call_block;
  bool is_error = false;
};

// Given to the UI driver at start, not sent over the channel.
struct TuiAppConfig {
  std::string header;
  std::string input_placeholder;
  std::string status;
  TuiFooterData footer;
  transcript::Transcript transcript;
  std::vector<SelectItem> slash_items;
  std::string cwd;
  // The controller replaces the transcript with the session's history once
  // it has read it; a prompt submitted before that is queued, not drawn, so
  // the history cannot wipe it.
  bool history_follows = false;
};

namespace cmd {
struct SetStatus {
  std::string text;
};
struct SetFooter {
  TuiFooterData footer;
};
struct ReplaceTranscript {
  transcript::Transcript transcript;
};
struct ReplaceTranscriptWithToolStates {
  transcript::Transcript transcript;
  // In the order of their call blocks.
  std::vector<HistoricalToolState> tool_states;
};
struct SetInput {
  std::string text;
};
struct SetBusy {
  bool busy = false;
};
struct OpenAuthDialog {
  TuiAuthDialog dialog;
};
struct UpdateAuthDialog {
  TuiAuthDialog dialog;
};
struct CloseAuthDialog {};
struct OpenApprovalDialog {
  TuiApprovalDialog dialog;
};
struct CloseApprovalDialog {};
struct SetSlashItems {
  std::vector<SelectItem> items;
};
struct OpenSelectMenu {
  std::string menu_id;
  std::string title;
  std::vector<SelectItem> items;
  std::optional<std::string> selected_value;
};
struct OpenTreeMenu {
  std::string menu_id;
  std::vector<session::TreeNode> nodes;
  std::vector<session::EntryRow> rows;
  std::optional<std::string> active_id;
  std::optional<std::string> selected_id;
};
struct CloseSelectMenu {};
struct CloseTreeMenu {};
struct Note {
  std::string text;
  TuiNoteKind kind = TuiNoteKind::Status;
};
struct TurnStarted {
  std::uint32_t turn_index = 0;
};
struct TextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ToolCallStarted {
  std::string tool_call_id;
  std::string tool_name;
};
struct ToolCallArgsDelta {
  std::string tool_call_id;
  std::string delta;
};
struct ToolRunning {
  std::string tool_call_id;
};
struct ToolOutput {
  std::string tool_call_id;
  std::string chunk;
};
struct ToolResult {
  std::string tool_call_id;
  std::vector<core::types::ContentBlock> content;
  std::optional<std::string> full_output_path;
  core::json::OptionalTree details;
  bool is_error = false;
};
struct TurnCompleted {};
struct TurnAborted {};
struct TurnFailed {};
struct SetColorTheme {
  ColorTheme theme = ColorTheme::Slate;
};
// Text for the clipboard: the driver writes it as OSC 52 through its own
// terminal writer, so nothing else ever writes to the terminal.
struct CopyToClipboard {
  std::string text;
};
// From the start of a turn until the controller is idle again, across the
// queued prompts it runs one after another.
struct SetTurnRunning {
  bool running = false;
};
// The prompt whose turn starts now, for a prompt block: the UI draws the
// prompts it takes while idle itself, so this comes for the others (queued
// ones, a denial's guidance, the start-up messages).
struct ShowPrompt {
  std::string text;
};
}  // namespace cmd

// Controller to UI; the alternatives are in their fixed order.
using TuiCommand =
    std::variant<cmd::SetStatus, cmd::SetFooter, cmd::ReplaceTranscript, cmd::ReplaceTranscriptWithToolStates,
                 cmd::SetInput, cmd::SetBusy, cmd::OpenAuthDialog, cmd::UpdateAuthDialog, cmd::CloseAuthDialog,
                 cmd::OpenApprovalDialog, cmd::CloseApprovalDialog, cmd::SetSlashItems, cmd::OpenSelectMenu,
                 cmd::OpenTreeMenu, cmd::CloseSelectMenu, cmd::CloseTreeMenu, cmd::Note, cmd::TurnStarted,
                 cmd::TextDelta, cmd::ThinkingDelta, cmd::ToolCallStarted, cmd::ToolCallArgsDelta, cmd::ToolRunning,
                 cmd::ToolOutput, cmd::ToolResult, cmd::TurnCompleted, cmd::TurnAborted, cmd::TurnFailed,
                 cmd::SetColorTheme, cmd::CopyToClipboard, cmd::SetTurnRunning, cmd::ShowPrompt>;

namespace sub {
// `drawn`: the UI showed it as a prompt block when it was submitted.
struct Text {
  std::string text;
  bool drawn = false;
};
struct TextWithImages {
  std::string text;
  std::vector<std::string> image_paths;
  bool drawn = false;
};
struct MenuSelection {
  std::string menu_id;
  std::string value;
};
struct ApprovalDecision {
  TuiApprovalChoice choice = TuiApprovalChoice::ApproveOnce;
  std::optional<std::string> feedback;
};
struct Cancel {};
struct EditQueued {};
}  // namespace sub

// UI to controller.
using TuiSubmission = std::variant<sub::Text, sub::TextWithImages, sub::MenuSelection, sub::ApprovalDecision,
                                   sub::Cancel, sub::EditQueued>;

}  // namespace tamsu::tui::events
