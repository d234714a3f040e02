/*
 * Keeps the local profile's human and agent identities in the database and records their ids on
 * the profile row. The human identity is created once and then read back from the profile; the
 * agent identity is derived from profile id and workspace root and upserted on each call, after
 * which older agents of the same owner and workspace are folded into it. Inner steps throw, and
 * the public functions that use the database turn that into a failed Result. The statements run in
 * whatever transaction the caller holds.
 */
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::identity_migration {

using detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

std::string local_digits(std::string_view profile_id, std::string_view workspace_root) {
  return hash_hex(std::string(profile_id) + "|" + std::string(workspace_root), 16);
}

// COALESCE keeps the stored column when an argument is absent, so callers pass only what changes,
// and this update cannot clear a field. The time of update is written even when the values are the
// same.
void update_profile_or_throw(Connection& conn, const std::optional<std::string>& human,
                             const std::optional<std::string>& agent, const std::optional<std::string>& name) {
  const CanonicalLocalProfile profile = unwrap(ensure_local_profile(conn));
  auto st = conn.cached(
      "UPDATE local_profile SET human_identity_id = COALESCE(?2, human_identity_id), "
      "active_agent_identity_id = COALESCE(?3, active_agent_identity_id), display_name = COALESCE(?4, display_name), "
      "updated_at_ms = ?5 WHERE id = ?1");
  st.bind(1, profile.id).bind(2, human).bind(3, agent).bind(4, name).bind(5, now_ms(conn));
  st.run();
}

// Moves everything of `older` onto `current`, then deletes `older`.
void fold_into(Connection& conn, const std::string& older, const std::string& current) {
  {
    // A session that has both keeps the current row only.
    auto st = conn.cached(
        "DELETE FROM session_participants WHERE identity_id = ?1 AND session_id IN "
        "(SELECT session_id FROM session_participants WHERE identity_id = ?2)");
    st.bind(1, older).bind(2, current);
    st.run();
  }
  // Runs after the delete above: a session with both identities would otherwise end up with two
  // rows for `current`. The identity row goes last, once the listed columns no longer name it.
  for (const char* sql : {"UPDATE session_participants SET identity_id = ?2 WHERE identity_id = ?1",
                          "UPDATE sessions SET primary_identity_id = ?2 WHERE primary_identity_id = ?1",
                          "UPDATE session_messages SET sender_identity_id = ?2 WHERE sender_identity_id = ?1",
                          "UPDATE context_snapshots SET agent_identity_id = ?2 WHERE agent_identity_id = ?1",
                          "UPDATE delegated_exchanges SET initiator_identity_id = ?2 WHERE initiator_identity_id = ?1",
                          "UPDATE delegated_exchanges SET target_identity_id = ?2 WHERE target_identity_id = ?1",
                          "DELETE FROM identities WHERE id = ?1"}) {
    auto st = conn.cached(sql);
    st.bind(1, older);
    // The closing DELETE has no second parameter, so `current` is bound only where the text
    // mentions ?2.
    if (std::string_view(sql).find("?2") != std::string_view::npos) st.bind(2, current);
    st.run();
  }
}

}  // namespace

// Computes the same id that local_agent_identity_id stores, without touching the database; both
// must keep using local_digits and the same prefix.
std::string local_agent_id_for(std::string_view profile_id, std::string_view workspace_root) {
  return "agent:local:" + local_digits(profile_id, workspace_root);
}

Result<void> update_local_profile_identities(Connection& conn, const std::optional<std::string>& human_identity_id,
                                             const std::optional<std::string>& active_agent_identity_id,
                                             const std::optional<std::string>& display_name) {
  return detail::guarded(
      [&] { update_profile_or_throw(conn, human_identity_id, active_agent_identity_id, display_name); });
}

Result<std::string> local_profile_human_identity_id(Connection& conn, std::string_view display_name) {
  return detail::guarded([&] {
    const CanonicalLocalProfile profile = unwrap(ensure_local_profile(conn));
    // A recorded id wins and is returned trimmed, without using `display_name` or writing the
    // identity. A blank one counts as missing.
    if (profile.human_identity_id) {
      auto id = core::text::trim(*profile.human_identity_id);
      if (!id.empty()) return std::string(id);
    }
    UpsertCanonicalIdentityRequest request;
    // message_reconcile recognises this "human:" + profile id form as an alias of the profile's
    // later human identity, so the two must change together.
    request.id = "human:" + profile.id;
    request.kind = "human";
    request.display_name = std::string(display_name);
    request.source = "local";
    request.avatar_key = profile.id;
    request.metadata = json{{"profileId", profile.id}};
    const CanonicalIdentity identity = unwrap(persistence::identities::upsert_identity_in_db(conn, std::move(request)));
    // Uses the id the upsert returned, as `request` has been moved from. Once it is recorded, the
    // next call takes the early return above.
    update_profile_or_throw(conn, identity.id, std::nullopt, std::string(display_name));
    return identity.id;
  });
}

Result<std::string> local_agent_identity_id(Connection& conn, std::string_view owner_identity_id,
                                            std::string_view runtime_label, std::string_view workspace_root) {
  return detail::guarded([&] {
    const CanonicalLocalProfile profile = unwrap(ensure_local_profile(conn));
    const std::string digits = local_digits(profile.id, workspace_root);
    // Equal profile id and workspace root give an equal id, so repeated calls upsert one identity.
    // Owner and runtime label do not enter the hash.
    const std::string id = "agent:local:" + digits;
    const auto label = core::text::trim(runtime_label);
    UpsertCanonicalIdentityRequest request;
    request.id = id;
    request.kind = "agent";
    request.display_name = "Tamsu";
    request.owner_identity_id = std::string(owner_identity_id);
    request.source = "local";
    request.agent_id = "local:" + digits;
    request.avatar_key = "local:" + digits;
    // workspaceRoot is what the query below compares to find older agents of this workspace. A
    // blank runtime label is stored as JSON null, not as an empty string.
    request.metadata = json{{"delegateAgentName", "Tamsu"},
                            {"ownerIdentityId", std::string(owner_identity_id)},
                            {"profileId", profile.id},
                            {"runtimeLabel", label.empty() ? json(nullptr) : json(std::string(label))},
                            {"workspaceRoot", std::string(workspace_root)}};
    // The current identity must exist before fold_into points other rows at it.
    unwrap(persistence::identities::upsert_identity_in_db(conn, std::move(request)));

    std::vector<std::string> older;
    {
      // Finds local agents with the same owner and workspace but another id, for example one
      // derived from a different profile id. json_valid is there because json_extract raises an
      // error on malformed JSON. The ids are collected first, so that no identity is deleted while
      // this query is still being read.
      auto st = conn.cached(
          "SELECT id FROM identities WHERE kind = 'agent' AND source = 'local' AND owner_identity_id = ?1 "
          "AND id <> ?2 AND json_valid(metadata_json) AND json_extract(metadata_json, '$.workspaceRoot') = ?3 "
          "ORDER BY rowid");
      st.bind(1, owner_identity_id).bind(2, id).bind(3, workspace_root);
      while (st.step()) older.push_back(st.text(0));
    }
    for (const auto& previous : older) fold_into(conn, previous, id);
    // Asked on every mirroring: an unchanged profile is not written again.
    if (profile.active_agent_identity_id != id) update_profile_or_throw(conn, std::nullopt, id, std::nullopt);
    return id;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::identity_migration
