// The cloud profile adoption of identity_migration.hpp.

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/identities.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/sessions.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::identity_migration {

using detail::Sentence;
using detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

// Rows are collected first so that the select is finished before the same table is updated. The
// key is kept as text, which lets string ids and integer rowids share one path.
struct JsonRow {
  std::string key;
  std::string text;
  std::optional<std::string> content_text;  // session_messages only: its hash covers the text
};

// Finds candidate rows by text, then lets the parsed JSON decide whether anything changes. The
// table and column names become part of the SQL, since SQLite cannot bind names, so they must be
// fixed names from the code.
void rewrite_json_column(Connection& conn, std::string_view table, std::string_view key_column,
                         std::string_view json_column, std::string_view previous_id, std::string_view new_id) {
  // Message content carries a content_hash over its text and its JSON, so for this one column the
  // hash has to be written together with the new JSON.
  const bool message_content = table == "session_messages" && json_column == "content_json";
  const std::string names(table), key(key_column), column(json_column);
  std::vector<JsonRow> found;
  {
    const std::string extra = message_content ? ", content_text" : "";
    auto st = conn.prepare("SELECT CAST(" + key + " AS TEXT), " + column + extra + " FROM " + names + " WHERE " +
                           column + " LIKE ?1");
    // LIKE is only a coarse filter: for human:acct_1 it also picks a row holding human:acct_12,
    // and "_" in the pattern matches any single character. replace_identity_in_json_value has the
    // final say.
    st.bind(1, "%" + std::string(previous_id) + "%");
    while (st.step()) {
      if (st.is_null(1)) continue;
      found.push_back({st.text(0), st.text(1), message_content ? st.optional_text(2) : std::nullopt});
    }
  }
  const std::string update = message_content
                                 ? "UPDATE session_messages SET content_json = ?1, content_hash = ?3 WHERE id = ?2"
                                 : "UPDATE " + names + " SET " + column + " = ?1 WHERE " + key + " = ?2";
  for (const auto& row : found) {
    // With exceptions turned off, a parse failure gives a discarded value that can be skipped row
    // by row.
    json doc = json::parse(row.text, nullptr, false);
    if (doc.is_discarded()) {
      // Damaged text names nobody; one such row must not block every adoption.
      core::log::module_logger("tamsu_desktop::canonical_sessions")
          ->warn("Identity adoption leaves {}.{} of row {} as it is: its JSON does not parse", names, column, row.key);
      continue;
    }
    // False means the candidate needed no change, so neither its JSON nor its hash is written.
    if (!replace_identity_in_json_value(doc, previous_id, new_id)) continue;
    const std::optional<std::string> text = unwrap(json_to_db(OptionalTree(std::move(doc))));
    auto st = conn.prepare(update);
    // A rowid bound as text still matches: SQLite applies the column's integer affinity, so "5" is
    // compared as 5.
    st.bind(1, text).bind(2, row.key);
    // The hash uses the JSON text that is being stored, not the old one; NULL message text is
    // hashed as empty text. The third parameter exists only in the message update.
    if (message_content) st.bind(3, persistence::messages::message_content_hash(row.content_text.value_or(""), text));
    st.run();
  }
}

// A membership held in memory while it moves to another identity. The state is not carried,
// because the move writes 'active'.
struct Participation {
  std::string session_id;
  std::string role;
  std::optional<std::string> added_by;
  std::int64_t added_at_ms = 0;
  std::optional<std::int64_t> last_seen_at_ms;
  std::optional<std::string> last_read_message_id;
  std::optional<std::string> metadata_json;
};

// Inserts under the new identity instead of changing identity_id in place, because that identity
// may already be in the same session and the pair of session and identity is unique. On such a
// clash the existing row keeps its adder, times, read position and metadata; only role and state
// are merged.
void move_participations(Connection& conn, std::string_view previous_id, std::string_view new_id) {
  std::vector<Participation> moved;
  {
    auto st = conn.prepare(
        "SELECT session_id, role, added_by_identity_id, added_at_ms, last_seen_at_ms, last_read_message_id, "
        "metadata_json FROM session_participants WHERE identity_id = ?1");
    st.bind(1, previous_id);
    while (st.step()) {
      moved.push_back({st.text(0), st.text(1), st.optional_text(2), st.integer(3), st.optional_integer(4),
                       st.optional_text(5), st.optional_text(6)});
    }
  }
  for (const auto& row : moved) {
    // The existing role survives a clash only if it is 'self'. Existing 'person' and moved 'admin'
    // give 'admin', while existing 'self' and moved 'admin' stay 'self'.
    auto st = conn.cached(R"sql(
      INSERT INTO session_participants (session_id, identity_id, role, state, added_by_identity_id, added_at_ms,
        last_seen_at_ms, last_read_message_id, metadata_json)
      VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7, ?8)
      ON CONFLICT(session_id, identity_id) DO UPDATE SET
        role = CASE WHEN session_participants.role = 'self' THEN 'self' ELSE excluded.role END,
        state = 'active'
    )sql");
    st.bind(1, row.session_id).bind(2, new_id).bind(3, row.role).bind(4, row.added_by).bind(5, row.added_at_ms);
    if (row.last_seen_at_ms) {
      st.bind(6, *row.last_seen_at_ms);
    } else {
      st.bind(6, std::nullopt);
    }
    st.bind(7, row.last_read_message_id).bind(8, row.metadata_json);
    st.run();
    if (row.role == "self") {
      auto self =
          conn.cached("UPDATE session_participants SET role = 'self' WHERE session_id = ?1 AND identity_id = ?2");
      self.bind(1, row.session_id).bind(2, new_id);
      self.run();
    }
  }
  // The old rows go only after their copies are written. Presence is not copied; the previous
  // identity's entry is just dropped.
  for (const char* sql :
       {"DELETE FROM session_participants WHERE identity_id = ?1", "DELETE FROM presence WHERE identity_id = ?1"}) {
    auto st = conn.cached(sql);
    st.bind(1, previous_id);
    st.run();
  }
}

// Moves the references from one identity to the other in three steps: plain columns, ids inside
// JSON, then memberships. The previous identity's own row is not deleted here.
void update_references_or_throw(Connection& conn, std::string_view previous_id, std::string_view new_id) {
  // Equal ids must stop here: the membership step ends by deleting the rows of previous_id, which
  // would then be the very rows it had just kept.
  if (previous_id == new_id) return;
  // A new column that holds an identity id has to be added to this list.
  // session_participants.identity_id is left out because its rows may need merging, which
  // move_participations does.
  static constexpr std::pair<const char*, const char*> kColumns[] = {
      {"sessions", "created_by_identity_id"},           {"sessions", "primary_identity_id"},
      {"sessions", "relationship_identity_id"},         {"session_messages", "sender_identity_id"},
      {"session_participants", "added_by_identity_id"}, {"delegated_exchanges", "initiator_identity_id"},
      {"delegated_exchanges", "target_identity_id"},    {"identities", "owner_identity_id"},
  };
  for (const auto& [table, column] : kColumns) {
    auto st = conn.cached(std::string("UPDATE ") + table + " SET " + column + " = ?2 WHERE " + column + " = ?1");
    st.bind(1, previous_id).bind(2, new_id);
    st.run();
  }
  // Each entry is table, key column, JSON column. Participants are addressed by rowid, as a single
  // column of theirs such as session_id does not identify one row.
  static constexpr const char* kJsonColumns[][3] = {
      {"sessions", "id", "metadata_json"},
      {"session_participants", "rowid", "metadata_json"},
      {"session_messages", "id", "content_json"},
      {"identities", "id", "metadata_json"},
  };
  for (const auto& [table, key, column] : kJsonColumns) {
    rewrite_json_column(conn, table, key, column, previous_id, new_id);
  }
  // By now the adder and the metadata of the rows to be moved have been through the rewrites
  // above, so the copies take the new id along.
  move_participations(conn, previous_id, new_id);
}

// Before anything is written: the account checks of the request.
struct Checked {
  std::string account_id;
  std::string display_name;
  // Left unset, this clears the stored image during the adoption.
  std::optional<std::string> profile_image_url;
};

// Both required fields are trimmed before they are tested, so "  acct_7 " is accepted as acct_7
// and a display name of only spaces is refused. The later steps use these cleaned values.
Checked check_request(const AdoptCloudProfileIdentityRequest& request) {
  Checked out{std::string(core::text::trim(request.account_id)), std::string(core::text::trim(request.display_name)),
              clean_optional(request.profile_image_url)};
  if (out.account_id.empty()) throw Sentence("Cloud account id is required");
  if (!out.account_id.starts_with("acct_")) throw Sentence("Cloud account id must start with acct_");
  if (out.display_name.empty()) throw Sentence("Cloud profile display name is required");
  // The adoption re-keys the whole database: only to the account signed in, when one is.
  if (auto signed_in = cloud_account::cloud_account_storage_current();
      signed_in && signed_in->account_id != out.account_id) {
    throw Sentence("Cloud account id does not match the signed-in account");
  }
  return out;
}

// Makes the account's identity exist, moves everything from the previous local identity to it,
// then points the local profile at it. These writes belong together, so call it inside a
// transaction.
CanonicalProfileIdentityDelta adopt_or_throw(Connection& conn, const AdoptCloudProfileIdentityRequest& request,
                                             const Checked& checked) {
  const std::string target = "human:" + checked.account_id;
  // Has to be read before the profile is updated further down; after that it would give the target
  // itself and the old id would be lost.
  const std::optional<std::string> previous = clean_optional(unwrap(ensure_local_profile(conn)).human_identity_id);

  UpsertCanonicalIdentityRequest identity;
  identity.id = target;
  identity.kind = "human";
  identity.display_name = checked.display_name;
  identity.source = "local";
  identity.human_id = checked.account_id;
  // The account id stands in only when the request has no avatar key; a key that was sent is used
  // as it is.
  identity.avatar_key = request.avatar_key ? request.avatar_key : checked.account_id;
  identity.profile_image_url = checked.profile_image_url;
  identity.metadata = json{{"accountId", checked.account_id}, {"cloudProfileIdentity", true}};
  unwrap(persistence::identities::upsert_identity_in_db(conn, std::move(identity)));
  {
    // Unlike a plain upsert, a request without an image clears the stored one.
    auto st = conn.cached("UPDATE identities SET profile_image_url = ?2 WHERE id = ?1");
    st.bind(1, target).bind(2, checked.profile_image_url);
    st.run();
  }
  // Read back after the image update, so that the returned identity shows the image as stored.
  auto adopted = unwrap(persistence::identities::select_identity(conn, target));
  if (!adopted) throw Sentence("Unable to refresh adopted cloud profile identity");

  // Without a previous identity there is nothing to move, and adopting the same account again
  // passes equal ids, which returns at once.
  if (previous) update_references_or_throw(conn, *previous, target);
  {
    // Covers memberships that the target already had as well as the moved ones; those that are not
    // active keep their role.
    auto st = conn.cached("UPDATE session_participants SET role = 'self' WHERE identity_id = ?1 AND state = 'active'");
    st.bind(1, target);
    st.run();
  }
  // The ids are gathered before the loop so that the select is finished by then. They are also
  // returned, which tells the caller which groups were involved.
  std::vector<std::string> group_sessions;
  {
    auto st = conn.cached(
        "SELECT s.id FROM sessions s JOIN session_participants p ON p.session_id = s.id "
        "WHERE s.kind = 'group' AND p.identity_id = ?1 AND p.state = 'active'");
    st.bind(1, target);
    while (st.step()) group_sessions.push_back(st.text(0));
  }
  for (const auto& session_id : group_sessions) {
    unwrap(persistence::sessions::enforce_only_local_group_self(conn, session_id, target));
  }
  unwrap(update_local_profile_identities(conn, target, std::nullopt, checked.display_name));
  // Fetched again because the profile read at the start still named the previous identity.
  CanonicalLocalProfile profile = unwrap(ensure_local_profile(conn));
  // The previous id may be unset or equal to the new one, so its presence alone does not mean that
  // the identity changed.
  return {std::move(profile), std::move(*adopted), previous, std::move(group_sessions)};
}

}  // namespace

// Opens no transaction of its own: rows are updated one at a time, and a caller that needs all or
// nothing must provide one.
Result<void> update_json_identity_references(Connection& conn, std::string_view table, std::string_view key_column,
                                             std::string_view json_column, std::string_view previous_id,
                                             std::string_view new_id) {
  return detail::guarded([&] { rewrite_json_column(conn, table, key_column, json_column, previous_id, new_id); });
}

// Like the JSON variant this runs in whatever transaction the caller has; it spans many statements
// over several tables.
Result<void> update_identity_references(Connection& conn, std::string_view previous_id, std::string_view new_id) {
  return detail::guarded([&] { update_references_or_throw(conn, previous_id, new_id); });
}

// The request is checked before the transaction starts, so a bad one is turned away without taking
// SQLite's write lock, which an immediate transaction claims at its beginning.
Result<CanonicalProfileIdentityDelta> adopt_cloud_profile_identity_in_db(Connection& conn,
                                                                         AdoptCloudProfileIdentityRequest request) {
  auto checked = detail::guarded([&] { return check_request(request); });
  if (!checked.ok()) return Failure{checked.error()};
  return detail::in_immediate_transaction(conn, [&] { return adopt_or_throw(conn, request, *checked); });
}

}  // namespace tamsu::desktop::canonical_sessions::identity_migration
