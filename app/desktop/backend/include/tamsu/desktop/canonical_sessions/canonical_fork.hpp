#pragma once
// Forking a canonical agent session at one of its messages into a new local
// chat: a new canonical session holds a copy of the conversation up to and
// including that message and records where it came from; an empty session of
// the same id in the session store continues it privately.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::canonical_fork {

// The canonical session and its copied messages are written in one
// BEGIN IMMEDIATE, so a failed copy leaves no half fork; the local session
// follows after the commit (its failure leaves the canonical fork in place).
Result<runtime::desktop::DesktopForkSessionOutcome> fork_canonical_session_into_local_chat(
    std::string_view source_session_id, std::string_view message_id, const std::optional<std::string>& entry_alias,
    std::string_view working_directory);

// The session's active agent participants, oldest addition first.
Result<std::vector<std::string>> select_source_agents(session::sqlite::Connection& conn, std::string_view session_id);
// The primary identity when it is among the candidates; else the only candidate.
Result<std::string> fork_primary_agent(const std::optional<std::string>& primary_identity_id,
                                       const std::vector<std::string>& candidates);
// The message's trimmed "desktopEntryId", when not blank.
std::optional<std::string> desktop_entry_alias(const CanonicalSessionMessage& message);
// The agent keys of `source` (when an object) copied into `target`.
void copy_agent_metadata(const nlohmann::json* source, nlohmann::json& target);

}  // namespace tamsu::desktop::canonical_sessions::canonical_fork
