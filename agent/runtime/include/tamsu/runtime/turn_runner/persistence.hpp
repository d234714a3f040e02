#pragma once
// Everything a turn writes into the session store. Each operation takes the
// shared connection's permit, appends one entry under the session's current
// leaf (read inside the append's own write transaction) and gives the permit
// back, also on error. A store failure throws core::TamsuError (Database)
// with the store's text; nothing is retried.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::turn_runner {

// The user's message: one text block exactly as given, then the images. A
// given id that is not blank is used as it stands; otherwise one is generated.
asio::awaitable<void> append_user_message_with_id(session::SessionConnection conn, std::string session_id,
                                                  std::string text, std::vector<core::types::ContentBlock> images,
                                                  std::optional<std::string> entry_id);

// A custom message a plugin handed back at the start of a turn.
asio::awaitable<void> append_custom_message(session::SessionConnection conn, std::string session_id,
                                            core::types::CustomMessage message);

// An assistant message recording a failed request: the text as its one block
// and its error message, zero usage, stop reason error.
asio::awaitable<void> append_assistant_error_message(session::SessionConnection conn, std::string session_id,
                                                     provider::Model model, std::string error_text);

// An assistant message for a round cancelled before anything worth storing
// arrived: no content, zero usage, stop reason aborted.
asio::awaitable<void> append_assistant_cancelled_message(session::SessionConnection conn, std::string session_id,
                                                         provider::Model model);

// Caps the result, sends the ToolResult event (the file path shown, never
// stored), then stores the toolResult message. The event goes out also when
// storing then fails.
asio::awaitable<void> persist_tool_result(const TurnConfig& config, const TurnEventSender& events,
                                          std::string tool_call_id, std::string tool_name, tools::ToolResult result);

}  // namespace tamsu::runtime::turn_runner
