#pragma once
// A stored session as the desktop shows it: the active path folded into
// transcript messages, one agent message per turn (its texts, reasoning and
// tool calls with their results), status lines for summaries, model and
// thinking changes, renames and labels.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/messages.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::runtime::desktop {

// The agent turn being folded while a transcript is loaded.
struct HistoricalTurnBuilder {
  std::vector<std::string> texts{};
  std::vector<std::string> thinking{};
  std::vector<DesktopChatStoredTool> tools{};
  std::optional<std::string> detail{};
  std::optional<std::string> error{};
  std::optional<std::string> entry_id{};
  std::map<std::string, std::size_t, std::less<>> tool_index{};  // call id -> position in `tools`
  std::int64_t timestamp_ms = 0;
  bool failed = false;
  bool cancelled = false;
  bool stopped_for_tools = false;
};

// The session's transcript, oldest first. Store errors, and a payload on the
// path that does not read, fail the whole load.
std::vector<DesktopChatMessage> load_session_messages(session::sqlite::Connection& conn, std::string_view session_id);

// Folds one stored message into the list and the pending turn.
void append_agent_message(std::vector<DesktopChatMessage>& messages, std::optional<HistoricalTurnBuilder>& pending,
                          std::string_view entry_id, const core::types::AgentMessage& message);

// Closes the pending turn: one "assistant" message when it holds any text,
// reasoning, tool, error text or was cancelled; the slot is empty afterwards.
void flush_historical_turn(std::vector<DesktopChatMessage>& messages, std::optional<HistoricalTurnBuilder>& pending);

// The text blocks joined with a blank line; "(non-text content)" when that is blank.
std::string text_from_blocks(const std::vector<core::types::ContentBlock>& blocks);

// Readers of a tool result's details (null: none).
// "toolLayer", else "tool_layer": a string, trimmed, not blank.
std::optional<std::string> tool_layer(const nlohmann::json* details);
// "artifactPath", else "artifact_path", by the same rule.
std::optional<std::string> tool_artifact_path(const nlohmann::json* details);
// "{durationMs}ms", "exit {exitCode}", "truncated", "cancelled", joined with " • ".
std::optional<std::string> tool_detail_label(const nlohmann::json* details);

// The local time of day ("%H:%M") of milliseconds since the epoch; "--:--"
// outside the representable range.
std::string format_utc_timestamp(std::int64_t millis);

// "Off", "Default", "Minimal", "Low", "Medium", "High", "Extra High", "Max" by
// the level the text reads as; other texts unchanged.
std::string thinking_label(std::string_view level);

}  // namespace tamsu::runtime::desktop
