#pragma once
// The terminal client's transcript rebuilt from the session's active path:
// the shown history always follows the stored one, with a historical tool
// state for every past tool call so old results can be expanded and copied.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/cli/client/session_db.hpp"
#include "tamsu/core/types/content.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/events/messages.hpp"
#include "tamsu/tui/transcript/transcript.hpp"

namespace tamsu::cli::client {

// In the order of their call blocks.
using ToolStates = std::vector<::tamsu::tui::events::HistoricalToolState>;

// A child block whose parent is missing; its what() is the transcript's text.
class TranscriptRebuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text parts as they are, each image as "[{mime} attachment]", joined by line feeds.
std::string format_user_text(const std::vector<core::types::ContentBlock>& content);

// The working values of one rebuild. Tool titles and bodies come from the
// same renderer the UI shows live tool calls with.
struct TranscriptRebuild {
  const ::tamsu::tui::ContentRenderer& renderer;
  ::tamsu::tui::transcript::Transcript transcript;
  // The state in `tool_states` of each call id's last call.
  std::map<std::string, std::size_t> call_states;
  ToolStates tool_states;
  std::optional<::tamsu::tui::transcript::BlockId> last_assistant;
  // Owns the entry being appended, when it is a stored one: its tool result
  // content is shared rather than copied.
  std::shared_ptr<const void> entry_owner;
};

// Appends the blocks of one entry. Throws TranscriptRebuildError.
void append_entry_to_tui_transcript(const session::SessionEntry& entry, TranscriptRebuild& state);

// Reads only. Throws the store's errors (database, unreadable entry) and
// TranscriptRebuildError.
std::pair<::tamsu::tui::transcript::Transcript, ToolStates> build_tui_transcript(
    session::sqlite::Connection& conn, std::string_view session_id, const ::tamsu::tui::ContentRenderer& renderer);
// The same from the active path already read (`session::active_path`).
std::pair<::tamsu::tui::transcript::Transcript, ToolStates> build_tui_transcript(
    std::span<const session::EntryRef> path, const ::tamsu::tui::ContentRenderer& renderer);

}  // namespace tamsu::cli::client
