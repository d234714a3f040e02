/*
 * Loads identities and inserts or updates them from requests. An upsert cleans the request into a
 * full record, settles which id it belongs to, and compares it with the stored row. Only a real
 * difference is written, after which the row is read back. The comparison has to mirror what the
 * SQL would change, so the two must be edited together.
 */
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::identities {

using session::sqlite::Connection;
namespace rows = commands::catalog::rows;

namespace {

std::optional<CanonicalIdentity> select_or_throw(Connection& conn, std::string_view identity_id) {
  auto st = conn.cached("SELECT " + std::string(rows::kIdentityColumns) + " FROM identities WHERE id = ?1");
  st.bind(1, identity_id);
  if (!st.step()) return std::nullopt;
  return rows::canonical_identity_from_row(st);
}

// Id and timestamps are left out, since they say nothing about a change of content. A further
// column has to be added here too, or an update that touches only that column would be taken for
// no change.
bool same_values(const CanonicalIdentity& stored, const CanonicalIdentity& next) {
  return stored.kind == next.kind && stored.display_name == next.display_name &&
         stored.owner_identity_id == next.owner_identity_id && stored.source == next.source &&
         stored.source_host_id == next.source_host_id && stored.bridge_node_id == next.bridge_node_id &&
         stored.human_id == next.human_id && stored.agent_id == next.agent_id && stored.avatar_key == next.avatar_key &&
         stored.profile_image_url == next.profile_image_url && stored.metadata == next.metadata;
}

}  // namespace

Result<std::optional<CanonicalIdentity>> select_identity(Connection& conn, std::string_view identity_id) {
  return detail::guarded([&] { return select_or_throw(conn, identity_id); });
}

Result<CanonicalIdentity> upsert_identity_in_db(Connection& conn, UpsertCanonicalIdentityRequest request) {
  return detail::guarded([&] {
    const std::string kind = detail::unwrap(validate_identity_kind(request.kind));
    CanonicalIdentity next;
    next.kind = kind;
    next.display_name = std::string(core::text::trim(request.display_name));
    // Checked after trimming, so a name made of blanks is refused as well.
    if (next.display_name.empty()) throw detail::Sentence("Identity display name is required");

    const auto bridge_node = clean_optional(request.source_identity_id);
    // The id is taken from the request if given, otherwise from the most recently updated identity
    // with the same kind and bridge node. This keeps a known remote identity on its existing row.
    if (auto given = clean_optional(request.id)) {
      next.id = *given;
    } else if (bridge_node) {
      auto st = conn.cached(
          "SELECT id FROM identities WHERE kind = ?1 AND bridge_node_id = ?2 ORDER BY updated_at_ms DESC LIMIT 1");
      st.bind(1, kind).bind(2, *bridge_node);
      if (st.step()) next.id = st.text(0);
    }
    // Reached when no id was given and no bridge match was found; the id is then computed from the
    // request and kind.
    if (next.id.empty()) next.id = canonical_identity_id(request, kind);
    // Needs the final id, so it cannot move above the lookup.
    next.avatar_key = canonical_avatar_key(request, kind, next.id);
    next.source = clean_optional(request.source).value_or("local");
    next.owner_identity_id = clean_optional(request.owner_identity_id);
    next.source_host_id = clean_optional(request.source_host_id);
    next.bridge_node_id = bridge_node;
    next.human_id = clean_optional(request.human_id);
    next.agent_id = clean_optional(request.agent_id);
    next.profile_image_url = clean_optional(request.profile_image_url);
    next.metadata = std::move(request.metadata);

    if (auto stored = select_or_throw(conn, next.id)) {
      CanonicalIdentity compared = next;
      // A missing image means "keep the old one", as COALESCE does in the update. Without this
      // line, a request that merely omits the image would look like a change and cause a write.
      if (!compared.profile_image_url) compared.profile_image_url = stored->profile_image_url;
      // Returning early leaves updated_at_ms untouched, and the bridge node lookup above orders by
      // that column.
      if (same_values(*stored, compared)) return std::move(*stored);
    }
    const auto metadata_json = detail::unwrap(json_to_db(next.metadata));
    {
      // Apart from the image, an optional value missing from the request clears the stored one.
      // created_at_ms is set on insert only, from the same ?13 as the update time.
      auto st = conn.cached(R"sql(
        INSERT INTO identities (id, kind, display_name, owner_identity_id, source, source_host_id, bridge_node_id,
          human_id, agent_id, avatar_key, profile_image_url, metadata_json, created_at_ms, updated_at_ms)
        VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)
        ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, display_name = excluded.display_name,
          owner_identity_id = excluded.owner_identity_id, source = excluded.source,
          source_host_id = excluded.source_host_id, bridge_node_id = excluded.bridge_node_id,
          human_id = excluded.human_id, agent_id = excluded.agent_id, avatar_key = excluded.avatar_key,
          profile_image_url = COALESCE(excluded.profile_image_url, identities.profile_image_url),
          metadata_json = excluded.metadata_json, updated_at_ms = excluded.updated_at_ms
      )sql");
      st.bind(1, next.id).bind(2, next.kind).bind(3, next.display_name).bind(4, next.owner_identity_id);
      st.bind(5, next.source).bind(6, next.source_host_id).bind(7, next.bridge_node_id).bind(8, next.human_id);
      st.bind(9, next.agent_id).bind(10, next.avatar_key).bind(11, next.profile_image_url).bind(12, metadata_json);
      st.bind(13, now_ms(conn));
      st.run();
    }
    // Read again because next lacks the timestamps and any image kept from the old row.
    auto saved = select_or_throw(conn, next.id);
    if (!saved) throw detail::Sentence("Unable to save canonical identity");
    return std::move(*saved);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::persistence::identities
