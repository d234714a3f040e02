#pragma once
// Writing a turn's entries into the session store. Every append reads the
// session's leaf inside its own write transaction (session::append_entry_at_leaf),
// so entries written through other connections (the plugin context, a second
// front end) stay chained, and a failed read fails the append instead of
// starting a new root.
//
// The store calls block: run them on the blocking pool while holding the
// shared connection's permit.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/core/types/usage.hpp"
#include "tamsu/session/entry.hpp"
#include "tamsu/session/shared_connection.hpp"

namespace tamsu::provider {
struct Model;
struct CollectedResponse;
}  // namespace tamsu::provider

namespace tamsu::monitor {
struct ResolvedCacheUsage;
}

namespace tamsu::runtime {

// The shared handle for a connection the caller opened itself.
session::SessionConnection wrap_conn(session::sqlite::Connection conn);

// A second connection to the same database: the same file through the full
// opening steps, or the same in-memory store. Throws the opening error.
session::SessionConnection open_sibling_conn(const session::sqlite::Connection& conn);

// The assistant entry recording a failed answer (not stored): the error text
// as its one text block and as its error message, zero usage, stop reason error.
session::SessionEntry assistant_error_entry(std::optional<session::EntryId> parent_id, const provider::Model& model,
                                            std::string_view error_text);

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

}  // namespace tamsu::runtime
