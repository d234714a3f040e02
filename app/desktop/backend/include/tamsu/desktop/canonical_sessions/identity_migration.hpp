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
#include "tamsu/desktop/canonical_sessions/models.hpp"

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

// Signing in: the local profile's person becomes "human:" + the account id
// and everything that pointed at its previous identity points at the new
// one, in one immediate transaction. While a cloud account is signed in the
// request must name it, since the whole database is re-keyed.
Result<CanonicalProfileIdentityDelta> adopt_cloud_profile_identity_in_db(session::sqlite::Connection& conn,
                                                                         AdoptCloudProfileIdentityRequest request);
// Every identity column and JSON document that names `previous_id`, then the
// participations (moved) and the presence row (dropped). No transaction.
Result<void> update_identity_references(session::sqlite::Connection& conn, std::string_view previous_id,
                                        std::string_view new_id);
// The rows of one JSON column whose documents hold `previous_id` as a string
// value, rewritten with sorted keys. A document that does not parse holds no
// reference: it is left as it is. A rewritten message content gets its hash
// again. `table` and the columns are the store's own names, never input.
Result<void> update_json_identity_references(session::sqlite::Connection& conn, std::string_view table,
                                             std::string_view key_column, std::string_view json_column,
                                             std::string_view previous_id, std::string_view new_id);

}  // namespace tamsu::desktop::canonical_sessions::identity_migration
