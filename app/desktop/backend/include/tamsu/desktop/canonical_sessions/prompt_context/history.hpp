#pragma once
// The recent messages of a shared session as the one line per message a
// local agent's prompt shows, and the text rules those lines share with
// other agent-facing texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::prompt_context::history {

// Trimmed, every CR and LF a space, at most `max` characters (a cut text
// ends in "…").
std::string truncate_context_line(std::string_view text, std::size_t max);

// "quotes message … from …" or "forwarded from message … by …" for a quote
// or a forward; none otherwise.
std::optional<std::string> message_action_context(const std::optional<std::string>& content_json,
                                                  const std::optional<std::string>& parent_message_id);

// The newest `limit` messages with text, oldest first, as "Sender (role): text".
Result<std::vector<std::string>> recent_session_message_lines(session::sqlite::Connection& conn,
                                                              std::string_view session_id, std::size_t limit);

}  // namespace tamsu::desktop::canonical_sessions::prompt_context::history
