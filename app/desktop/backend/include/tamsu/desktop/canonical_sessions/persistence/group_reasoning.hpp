#pragma once
// Who may see a group agent's reasoning. Before a group agent's turn is
// stored, the reasoning of an agent the local user owns is kept (and what was
// stored for the same turn carried over when the update brings less); another
// person's agent keeps only its public tool entries.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::persistence::group_reasoning {

// The non-blank "thinkingText" of a content, else that of its "execution".
std::optional<std::string> thinking(const OptionalTree& content);
// A "task_operator" entry whose id names a background session.
bool public_tool(const nlohmann::json& tool);

// Rewrites `incoming` (an "agent-turn" from a "cloud-group-agent" transport)
// in place; fails only with the ownership read's database text.
Result<void> normalize(session::sqlite::Connection& conn, const std::optional<CanonicalSessionMessage>& stored,
                       AppendCanonicalMessageRequest& incoming);

}  // namespace tamsu::desktop::canonical_sessions::persistence::group_reasoning
