#pragma once
// The rules of a mirrored desktop session's canonical row (its shell):
// whether it is written, which agent speaks for it, and the title and fork
// keys its metadata carries.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session {
struct SessionRow;
namespace sqlite {
class Connection;
}
}  // namespace tamsu::session

namespace tamsu::desktop::canonical_sessions::desktop_sync {

// Empty, or one of the default titles ("new chat", "my agent", ...), trimmed and in any case.
bool is_placeholder_or_default_agent_session_title(std::string_view title);

// False for a stored session another flow owns (bridged, side-session, fork
// snapshot, direct or relationship sessions); true otherwise.
Result<bool> should_update_desktop_session_shell(session::sqlite::Connection& conn, std::string_view session_id);

// The stored session's primary identity when it is an agent, else `fallback`.
Result<std::string> desktop_session_agent_identity(session::sqlite::Connection& conn, std::string_view session_id,
                                                   std::string_view fallback_agent_identity_id);

// The session store's title provenance of the session added to an object;
// anything missing leaves the metadata as it is. `store` may be null.
nlohmann::json metadata_with_runtime_title(nlohmann::json metadata, session::sqlite::Connection* store,
                                           std::string_view session_id);
// The same with the session's row already read from the store (null: none).
nlohmann::json metadata_with_runtime_title(nlohmann::json metadata, const session::SessionRow* row);

// The "fork" object of a desktop session forked from another, merged with
// the one stored for the session.
Result<nlohmann::json> metadata_with_fork(session::sqlite::Connection& conn, std::string_view session_id,
                                          nlohmann::json metadata,
                                          const std::optional<std::string>& forked_from_session_id,
                                          const std::optional<std::string>& forked_from_message_id);

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
