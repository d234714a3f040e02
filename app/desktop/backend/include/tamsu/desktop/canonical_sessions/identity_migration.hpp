#pragma once
// The two identities that belong to this installation: the local human and
// one local agent per workspace folder. Their ids are stable; older ids of
// the same local agent are folded into the current one, so its sessions,
// messages and exchanges follow it. No transaction of its own: atomic only
// inside the caller's.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::identity_migration {

// "agent:local:" + 32 hexadecimal digits of the profile id and workspace root.
std::string local_agent_id_for(std::string_view profile_id, std::string_view workspace_root);

// The profile's human identity; created (and the profile renamed) when it names none.
Result<std::string> local_profile_human_identity_id(session::sqlite::Connection& conn, std::string_view display_name);
// The workspace's local agent, refreshed; older local agents of the owner and workspace folded in.
Result<std::string> local_agent_identity_id(session::sqlite::Connection& conn, std::string_view owner_identity_id,
                                            std::string_view runtime_label, std::string_view workspace_root);
// Sets each given value on the local profile and stamps it.
Result<void> update_local_profile_identities(session::sqlite::Connection& conn,
                                             const std::optional<std::string>& human_identity_id,
                                             const std::optional<std::string>& active_agent_identity_id,
                                             const std::optional<std::string>& display_name);

}  // namespace tamsu::desktop::canonical_sessions::identity_migration
