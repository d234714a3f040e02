#pragma once
// Everything a turn writes into the session store. Every append reads the
// session's leaf inside its own write transaction (session::append_entry_at_leaf),
// so entries written through other connections (the plugin context, a second
// front end) stay chained, and a failed read fails the append instead of
// starting a new root.
//
// Entries and their messages are stamped with the connection's clock
// (sqlite::Connection::clock), read inside the append.
//
// The coroutines take the shared connection's permit, append one entry and
// give the permit back, also on error; a store failure throws
// core::TamsuError (Database) with the store's text, and nothing is retried.
// The plain functions block: run them on the blocking pool while holding the
// permit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/clock.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/core/types/usage.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::provider {
struct CollectedResponse;
}
namespace tamsu::monitor {
struct ResolvedCacheUsage;
}

namespace tamsu::runtime::turn_runner {

// The assistant entry recording a failed answer (not stored): the error text
// as its one text block and as its error message, zero usage, stop reason error,
// stamped with `clock`.
session::SessionEntry assistant_error_entry(std::optional<session::EntryId> parent_id, const provider::Model& model,
                                            std::string_view error_text,
                                            const core::Clock& clock = core::system_clock());

// Appends the assistant message of a finished response under the current
// leaf: thinking, text, then the tool calls (arguments that do not parse as
// JSON become {}), usage from `usage`, cost from the model's prices per
// million tokens. Throws the store's error.
void append_assistant_message(session::sqlite::Connection& conn, std::string_view session_id,
                              const provider::Model& model, const provider::CollectedResponse& response,
                              const monitor::ResolvedCacheUsage& usage, core::types::StopReason stop_reason);

// Whether the active path ends in a user message that no assistant answer
// (other than a tool-use step) followed. Throws the store's error, or the
// read error of the first entry that does not parse.
bool active_path_has_unanswered_user_request(session::sqlite::Connection& conn, std::string_view session_id);

// Whether an append's commit syncs the log itself, or leaves it to the
// connection's next synced commit (which syncs the whole log): for a prompt
// whose turn commits its answer, or its failure, right after; until then it
// survives the program's crash but not the machine's.
enum class AppendSync { AtCommit, WithNextCommit };

// The user's message: one text block exactly as given, then the images. A
// given id that is not blank is used as it stands; otherwise one is generated.
asio::awaitable<void> append_user_message_with_id(session::SessionConnection conn, std::string session_id,
                                                  std::string text, std::vector<core::types::ContentBlock> images,
                                                  std::optional<std::string> entry_id,
                                                  AppendSync sync = AppendSync::AtCommit);

// A custom message a plugin handed back at the start of a turn.
asio::awaitable<void> append_custom_message(session::SessionConnection conn, std::string session_id,
                                            core::types::CustomMessage message);

// An assistant message recording a failed request: the text as its one block
// and its error message, zero usage, stop reason error.
asio::awaitable<void> append_assistant_error_message(session::SessionConnection conn, std::string session_id,
                                                     provider::Model model, std::string error_text);
// The same for an answer that failed after some of it had streamed: its
// thinking and text kept as the message's blocks in place of the error text,
// which stays its error message (the stop reason error marks them partial).
// Tool calls, whose arguments may be cut, are left out. Without any text or
// thinking it is the message above.
asio::awaitable<void> append_partial_answer_message(session::SessionConnection conn, std::string session_id,
                                                    provider::Model model, std::string error_text, std::string thinking,
                                                    std::string text);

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
