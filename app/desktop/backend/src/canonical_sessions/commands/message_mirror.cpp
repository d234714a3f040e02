/*
 * Merges two stored copies of one self-agent message, a desktop one and a cloud one, into the
 * preferred copy. Within one immediate transaction, reconcile_or_throw loads both rows and has
 * pair_matches confirm that they belong together. It then moves references from the duplicate to
 * the preferred id, in plain columns and in JSON documents, and deletes the duplicate through the
 * lifecycle code. The references must move before that delete, or they would name a row that is
 * gone.
 */
#include "tamsu/desktop/canonical_sessions/commands/message_mirror.hpp"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/on_connection.hpp"
#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::message_mirror {

using nlohmann::json;
using session::sqlite::Connection;
namespace store = canonical_sessions::detail;
namespace messages = persistence::messages;

namespace {

// Under these keys a string value is taken as a message id, at any depth of a document. The array
// size must grow along with the list.
constexpr std::array<std::string_view, 6> kReferenceKeys{
    "requestId",        "sourceMessageId",     "replyToMessageId",
    "requestMessageId", "forkedFromMessageId", "sessionTitleGeneratedFromMessageId",
};
// Holds an array of ids, so it is handled element by element and kept out of the list above.
constexpr std::string_view kAliasesKey = "forkedFromMessageAliases";

// Shares no transport with is_cloud_copy, so one message can never fill both roles of a merge.
bool is_local_copy(const CanonicalSessionMessage& m) {
  return m.source_transport == "desktop-chat" || m.source_transport == "desktop-chat-ui";
}
bool is_cloud_copy(const CanonicalSessionMessage& m) { return m.source_transport == "cloud-self-agent"; }

// Only outer white space is ignored; a difference in case or inner spacing makes the texts differ.
bool same_text(const CanonicalSessionMessage& a, const CanonicalSessionMessage& b) {
  return core::text::trim(a.content_text) == core::text::trim(b.content_text);
}

// The arguments are not interchangeable: the local message's role picks the rule. User messages
// must agree in sender, text, session and kind. Agent turns must share the session and either the
// parent or an exported record that names the local message.
bool pair_matches(Connection& conn, const CanonicalSessionMessage& local, const CanonicalSessionMessage& cloud) {
  if (local.sender_role == "user") {
    return cloud.sender_role == "user" && local.sender_identity_id == cloud.sender_identity_id &&
           same_text(local, cloud) && local.session_id == cloud.session_id && local.message_kind == cloud.message_kind;
  }
  if (local.sender_role == "owned-agent" && local.message_kind == "agent-turn") {
    if (cloud.sender_role != "owned-agent" || cloud.message_kind != "agent-turn") return false;
    // A local turn without a parent is refused here, so the next comparison can only succeed on a
    // real shared parent, not on two absent ones.
    if (local.session_id != cloud.session_id || !local.parent_message_id) return false;
    if (cloud.parent_message_id == local.parent_message_id) return true;
    return store::unwrap(exported_agent_intent_matches(conn, local, cloud));
  }
  // Other roles and kinds raise an error of their own instead of counting as a mere mismatch.
  throw store::Sentence("Canonical mirror reconciliation requires a local self-agent message");
}

// Rewrites the references in every document of `table`.`column` that holds
// the duplicate id somewhere (instr: ids may hold LIKE's wildcards).
template <class Write>
void rewrite_documents(Connection& conn, std::string_view select_sql, std::string_view duplicate,
                       std::string_view preferred, Write&& write) {
  // The text travels along only for writers that need it to compute a content hash; the sessions
  // query fills it with an empty string.
  struct Row {
    std::string id;
    std::string text;
    std::string document;
  };
  // All rows are collected before the first write, because the callback updates the same table the
  // select reads.
  std::vector<Row> rows;
  {
    auto st = conn.prepare(select_sql);
    st.bind(1, duplicate);
    while (st.step()) rows.push_back({st.text(0), st.text(1), st.text(2)});
  }
  for (auto& row : rows) {
    json document = json::parse(row.document, nullptr, false);
    // The SQL filter finds only candidates. A document that does not parse, or that holds the id
    // merely in ordinary text or under an unrelated key, is left as stored.
    if (document.is_discarded()) continue;
    if (!replace_json_message_reference(document, duplicate, preferred)) continue;
    const auto written = store::unwrap(json_to_db(OptionalTree(std::move(document))));
    write(row.id, row.text, *written);
  }
}

// Returns false, with nothing changed, when the preferred message does not exist. A missing
// duplicate counts as already merged and returns true, so repeating a finished merge succeeds.
bool reconcile_or_throw(Connection& conn, std::string_view preferred_id, std::string_view duplicate_id) {
  auto preferred = store::unwrap(messages::select_message(conn, preferred_id));
  if (!preferred) return false;
  auto duplicate = store::unwrap(messages::select_message(conn, duplicate_id));
  if (!duplicate) return true;
  // Either copy may be the preferred one. These pointers sort the pair by origin, which
  // pair_matches needs, while preferred and duplicate still decide which row survives.
  const CanonicalSessionMessage* local = nullptr;
  const CanonicalSessionMessage* cloud = nullptr;
  if (is_local_copy(*preferred) && is_cloud_copy(*duplicate)) {
    local = &*preferred;
    cloud = &*duplicate;
  } else if (is_cloud_copy(*preferred) && is_local_copy(*duplicate)) {
    local = &*duplicate;
    cloud = &*preferred;
  } else {
    throw store::Sentence("Canonical mirror reconciliation requires one local and one Cloud self-agent message");
  }
  if (!pair_matches(conn, *local, *cloud)) {
    throw store::Sentence("Canonical mirror reconciliation did not match one user intent");
  }

  // Each statement passed here must use ?1 for the duplicate and ?2 for the preferred id;
  // statements with a further value bind their own.
  auto run = [&](std::string_view sql) {
    auto st = conn.prepare(sql);
    st.bind(1, duplicate_id).bind(2, preferred_id);
    st.run();
  };
  // Replies to the duplicate become replies to the preferred message.
  run("UPDATE session_messages SET parent_message_id = ?2 WHERE parent_message_id = ?1");
  rewrite_documents(
      conn,
      "SELECT id, content_text, content_json FROM session_messages "
      "WHERE content_json IS NOT NULL AND instr(content_json, ?1) > 0",
      duplicate_id, preferred_id, [&](const std::string& id, const std::string& text, const std::string& document) {
        // The hash is computed from text and JSON together, so a rewritten document needs a new
        // one even though the text is unchanged.
        auto st = conn.prepare("UPDATE session_messages SET content_json = ?2, content_hash = ?3 WHERE id = ?1");
        st.bind(1, id).bind(2, document).bind(3, messages::message_content_hash(text, document));
        st.run();
      });
  rewrite_documents(conn,
                    "SELECT id, '', metadata_json FROM sessions "
                    "WHERE metadata_json IS NOT NULL AND instr(metadata_json, ?1) > 0",
                    duplicate_id, preferred_id,
                    [&](const std::string& id, const std::string&, const std::string& document) {
                      auto st = conn.prepare("UPDATE sessions SET metadata_json = ?2 WHERE id = ?1");
                      st.bind(1, id).bind(2, document);
                      st.run();
                    });
  run("UPDATE session_participants SET last_read_message_id = ?2 WHERE last_read_message_id = ?1");
  run("UPDATE delegated_exchanges SET trigger_message_id = ?2 WHERE trigger_message_id = ?1");
  run("UPDATE delegated_exchanges SET request_message_id = ?2 WHERE request_message_id = ?1");
  run("UPDATE delegated_exchanges SET response_message_id = ?2 WHERE response_message_id = ?1");
  {
    // A snapshot reaching up to the duplicate is moved and marked invalid. COALESCE keeps an
    // earlier mark: one set at 500 stays 500, and NULL becomes the current time.
    auto st = conn.prepare(
        "UPDATE context_snapshots SET upto_message_id = ?2, invalidated_at_ms = COALESCE(invalidated_at_ms, ?3) "
        "WHERE upto_message_id = ?1");
    st.bind(1, duplicate_id).bind(2, preferred_id).bind(3, now_ms(conn));
    st.run();
  }
  // Both kinds of match require equal session ids, so the preferred message's session also stands
  // for the duplicate's in the cache cleanup and the delete.
  const std::string& session_id = preferred->session_id;
  {
    auto st = conn.prepare("DELETE FROM kv_cache_entries WHERE session_id = ?1");
    st.bind(1, session_id);
    st.run();
  }
  // Besides removing the row, this recomputes the session's last-message time from the messages
  // that remain.
  store::unwrap(lifecycle::delete_message_rows(conn, {{std::string(duplicate_id), session_id}}));
  return true;
}

}  // namespace

// Walks objects and arrays recursively, edits the value in place and reports whether anything
// changed, which lets the caller skip needless writes. Ids must match exactly, and scalars at the
// top level are left alone.
bool replace_json_message_reference(json& value, std::string_view old_id, std::string_view new_id) {
  bool changed = false;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      json& member = it.value();
      // A reference key is never descended into, so a value under it that is not a string stays as
      // it is.
      if (std::find(kReferenceKeys.begin(), kReferenceKeys.end(), key) != kReferenceKeys.end()) {
        if (member.is_string() && member.get_ref<const std::string&>() == old_id) {
          member = std::string(new_id);
          changed = true;
        }
      } else if (key == kAliasesKey && member.is_array()) {
        for (json& alias : member) {
          if (alias.is_string() && alias.get_ref<const std::string&>() == old_id) {
            alias = std::string(new_id);
            changed = true;
          }
        }
      } else {
        // The call stands before || so that it always runs. With a replaced by b in {"requestId":
        // "a", "x": {"replyToMessageId": "a"}}, the first member sets changed; in the opposite
        // order the short circuit would then skip x and leave its old id. The array branch relies
        // on the same order.
        changed = replace_json_message_reference(member, old_id, new_id) || changed;
      }
    }
  } else if (value.is_array()) {
    for (json& item : value) changed = replace_json_message_reference(item, old_id, new_id) || changed;
  }
  return changed;
}

// Links an agent turn to its cloud copy when their parents differ. The cloud copy's source event
// id finds the synced message, whose snapshot must name local.id, and the conversation must be
// bound to the local session. Text and event id are tested first, so a plain mismatch costs no
// query.
Result<bool> exported_agent_intent_matches(Connection& conn, const CanonicalSessionMessage& local,
                                           const CanonicalSessionMessage& cloud) {
  if (!same_text(local, cloud)) return false;
  if (!cloud.source_event_id) return false;
  return store::guarded([&] {
    // The snake-case key is tried before the camel-case one. Invalid JSON gives 0 and a snapshot
    // with neither key gives NULL, and neither passes the filter.
    auto st = conn.cached(R"sql(
      SELECT 1 FROM chat_sync_messages m
      JOIN chat_sync_conversations c ON c.account_id = m.account_id AND c.conversation_id = m.conversation_id
      WHERE m.message_id = ?1 AND m.message_kind = 'canonical-history-agent' AND c.client_session_id = ?2
        AND CASE WHEN json_valid(m.snapshot_json) THEN
              COALESCE(json_extract(m.snapshot_json, '$.content.canonical_history.local_message_id'),
                       json_extract(m.snapshot_json, '$.content.canonical_history.localMessageId')) = ?3
            ELSE 0 END
      LIMIT 1
    )sql");
    st.bind(1, *cloud.source_event_id).bind(2, local.session_id).bind(3, local.id);
    return st.step();
  });
}

// Ids are trimmed before the comparison, so " a" and "a" count as the same message and are
// refused.
Result<bool> reconcile_canonical_message_mirror_in_db(Connection& conn, std::string_view preferred_message_id,
                                                      std::string_view duplicate_message_id) {
  const std::string preferred(core::text::trim(preferred_message_id));
  const std::string duplicate(core::text::trim(duplicate_message_id));
  if (preferred.empty() || duplicate.empty() || preferred == duplicate) {
    return Failure{"Two distinct canonical message ids are required"};
  }
  // Immediate: a concurrent writer makes the begin wait its busy time-out
  // instead of failing the merge at its first write.
  return store::in_immediate_transaction(conn, [&] { return reconcile_or_throw(conn, preferred, duplicate); });
}

// Runs the merge on the connection lent by on_connection; callers that hold one use the function
// above directly.
Result<bool> desktop_canonical_reconcile_message_mirror(std::string preferred_message_id,
                                                        std::string duplicate_message_id) {
  return detail::on_connection([&](Connection& conn) {
    return reconcile_canonical_message_mirror_in_db(conn, preferred_message_id, duplicate_message_id);
  });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::message_mirror
