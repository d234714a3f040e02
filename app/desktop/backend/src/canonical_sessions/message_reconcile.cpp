/*
 * Takes in a message from sync without storing it twice. It first looks for a row with the same
 * source reference, then for a local copy with the same text, role and kind close in time, and
 * appends only if neither exists. A found row is returned untouched when it already equals the
 * request and is rewritten in place otherwise, keeping its id. The inner functions throw; the
 * public ones wrap them in detail::guarded.
 */
#include "tamsu/desktop/canonical_sessions/message_reconcile.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::message_reconcile {

using detail::Sentence;
using detail::unwrap;
using session::sqlite::Connection;
namespace messages = persistence::messages;

namespace {

// Overwrites the row's content, sender, status, times and references, but not its session or
// sequence number. Blank optional references are bound as absent, so they clear what was stored.
// The normalising here has to agree with message_matches_request, or a row just written would look
// changed on the next sync.
void update_or_throw(Connection& conn, std::string_view id, const AppendCanonicalMessageRequest& request,
                     std::int64_t created) {
  const auto content_json = unwrap(json_to_db(request.content));
  const std::int64_t now = now_ms(conn);
  auto st = conn.cached(R"sql(
    UPDATE session_messages SET sender_identity_id = ?2, sender_role = ?3, message_kind = ?4, content_text = ?5,
      content_json = ?6, status = ?7, created_at_ms = ?8, updated_at_ms = ?9, content_hash = ?10,
      parent_message_id = ?11, delegated_exchange_id = ?12, source_transport = ?13, source_event_id = ?14
    WHERE id = ?1
  )sql");
  st.bind(1, id).bind(2, request.sender_identity_id).bind(3, request.sender_role).bind(4, request.message_kind);
  // The hash is taken from the same text and serialised JSON that go into the row, so content_hash
  // stays in step with both.
  st.bind(5, request.content_text).bind(6, content_json).bind(7, validate_status(request.status, "sent"));
  st.bind(8, created).bind(9, now).bind(10, messages::message_content_hash(request.content_text, content_json));
  st.bind(11, clean_optional(request.parent_message_id)).bind(12, clean_optional(request.delegated_exchange_id));
  st.bind(13, clean_optional(request.source_transport)).bind(14, clean_optional(request.source_event_id));
  st.run();
  messages::touch_session_times(conn, request.session_id, now, created);
}

// Whether `candidate_sender` is "human:" + the id of a profile whose human
// identity is `sender`.
bool local_human_alias(Connection& conn, const std::string& sender, const std::string& candidate_sender) {
  // With profile "p1" whose human identity is now "human:42", a request from "human:42" matches a
  // row sent as "human:p1". The test runs one way only: `sender` must be the profile's recorded
  // identity.
  auto st = conn.cached("SELECT id, human_identity_id FROM local_profile");
  while (st.step()) {
    const auto human = st.optional_text(1);
    if (human && core::text::trim(*human) == sender && candidate_sender == "human:" + st.text(0)) return true;
  }
  return false;
}

std::optional<std::string> optimistic_or_throw(Connection& conn, const AppendCanonicalMessageRequest& request,
                                               std::string_view local_transport, std::int64_t created,
                                               std::int64_t window_ms) {
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    // Rows of the local transport within the window, both ends included, nearest in time first and
    // the higher sequence number on a tie. For time 1000, a row at 1005 comes before one at 990.
    // They are collected before the senders are checked, because that check may run a query of its
    // own.
    auto st = conn.cached(R"sql(
      SELECT id, sender_identity_id FROM session_messages
      WHERE session_id = ?1 AND sender_role = ?2 AND message_kind = ?3 AND content_text = ?4
        AND source_transport = ?5 AND created_at_ms BETWEEN ?6 - ?7 AND ?6 + ?7
      ORDER BY ABS(created_at_ms - ?6) ASC, sequence_num DESC
    )sql");
    st.bind(1, request.session_id).bind(2, request.sender_role).bind(3, request.message_kind);
    st.bind(4, request.content_text).bind(5, local_transport).bind(6, created).bind(7, window_ms);
    while (st.step()) candidates.emplace_back(st.text(0), st.text(1));
  }
  for (const auto& [id, sender] : candidates) {
    // The first acceptable sender wins, so the result is the nearest usable row. The profile table
    // is read only when the senders differ.
    if (sender == request.sender_identity_id || local_human_alias(conn, request.sender_identity_id, sender)) {
      return id;
    }
  }
  return std::nullopt;
}

// An UPDATE that matches no row is not an error in SQL; the read afterwards is what detects a
// missing id, and `missing` becomes the failure text.
CanonicalSessionMessage rewrite_and_read(Connection& conn, const std::string& id,
                                         const AppendCanonicalMessageRequest& request, std::int64_t created,
                                         const char* missing) {
  update_or_throw(conn, id, request, created);
  auto saved = unwrap(messages::select_message(conn, id));
  if (!saved) throw Sentence(missing);
  return std::move(*saved);
}

CanonicalSessionMessage reconcile_or_throw(Connection& conn, AppendCanonicalMessageRequest request,
                                           std::string_view local_transport, std::int64_t window_ms) {
  // Remembers whether the caller supplied a time. A supplied time wins on each path below; without
  // one, a row that is found keeps its own.
  const std::optional<std::int64_t> given = request.created_at_ms;
  if (request.source_transport && request.source_event_id) {
    auto by_source =
        unwrap(messages::select_message_by_source(conn, *request.source_transport, *request.source_event_id));
    if (by_source) {
      const std::int64_t created = given.value_or(by_source->created_at_ms);
      // The synced row exists, yet a local copy of the same message may stand beside it. A request
      // from the local transport itself has no such second copy to look for.
      if (request.source_transport != local_transport) {
        auto copy = optimistic_or_throw(conn, request, local_transport, created, window_ms);
        // The id check matters because the synced row is deleted below: if both were one row, the
        // rewrite would find nothing.
        if (copy && *copy != by_source->id) {
          std::int64_t copy_created = created;
          // Without a supplied time, the search is centred on the synced row but the copy keeps
          // its own: synced row at 1200, copy at 1000 and a window of 500 leave 1000.
          if (!given) {
            if (auto optimistic = unwrap(messages::select_message(conn, *copy))) {
              copy_created = optimistic->created_at_ms;
            }
          }
          // The duplicate goes first, so its source reference is free for the copy.
          auto st = conn.cached("DELETE FROM session_messages WHERE id = ?1");
          st.bind(1, by_source->id);
          st.run();
          return rewrite_and_read(conn, *copy, request, copy_created, "Unable to load reconciled canonical message");
        }
      }
      // A repeated sync of an unchanged message ends here without a write, so neither its update
      // time nor the session's times move.
      if (message_matches_request(*by_source, request, created)) return std::move(*by_source);
      return rewrite_and_read(conn, by_source->id, request, created, "Unable to load updated canonical message");
    }
  }
  // No row has this source reference, or the request lacks one, so the search is centred on the
  // supplied time or on now.
  const std::int64_t created = given.value_or(now_ms(conn));
  auto copy = optimistic_or_throw(conn, request, local_transport, created, window_ms);
  // Last use of `request` on this path, so it can be moved into the append.
  if (!copy) return unwrap(messages::append_message_in_db(conn, std::move(request)));
  auto optimistic = unwrap(messages::select_message(conn, *copy));
  // Prefers the supplied time, then the copy's own, so that confirming a local message does not
  // shift it in the conversation.
  const std::int64_t kept = given.value_or(optimistic ? optimistic->created_at_ms : created);
  if (optimistic && message_matches_request(*optimistic, request, kept)) return std::move(*optimistic);
  return rewrite_and_read(conn, *copy, request, kept, "Unable to load reconciled canonical message");
}

}  // namespace

// Compares the stored row with the request as update_or_throw would write it: an absent status
// equals "sent", and a blank reference equals an absent one. A column added to that update belongs
// here too, otherwise a change in it alone would be taken for no change.
bool message_matches_request(const CanonicalSessionMessage& stored, const AppendCanonicalMessageRequest& request,
                             std::int64_t created_at_ms) {
  return stored.session_id == request.session_id && stored.sender_identity_id == request.sender_identity_id &&
         stored.sender_role == request.sender_role && stored.message_kind == request.message_kind &&
         stored.content_text == request.content_text && stored.content == request.content &&
         stored.parent_message_id == clean_optional(request.parent_message_id) &&
         stored.delegated_exchange_id == clean_optional(request.delegated_exchange_id) &&
         stored.status == validate_status(request.status, "sent") && stored.created_at_ms == created_at_ms &&
         stored.source_transport == clean_optional(request.source_transport) &&
         stored.source_event_id == clean_optional(request.source_event_id);
}

// Rewrites the row without checking that it exists, and also updates the times of the session
// named in the request.
Result<void> update_optimistic_message(Connection& conn, std::string_view message_id,
                                       const AppendCanonicalMessageRequest& request, std::int64_t created_at_ms) {
  return detail::guarded([&] { update_or_throw(conn, message_id, request, created_at_ms); });
}

// Success without a value means that no local copy lies within `window_ms` on either side of
// `created_at_ms`.
Result<std::optional<std::string>> select_optimistic_message_id(Connection& conn,
                                                                const AppendCanonicalMessageRequest& request,
                                                                std::string_view local_transport,
                                                                std::int64_t created_at_ms, std::int64_t window_ms) {
  return detail::guarded([&] { return optimistic_or_throw(conn, request, local_transport, created_at_ms, window_ms); });
}

// Opens no transaction of its own; deleting a duplicate and rewriting the copy are separate
// statements that join the one the caller holds.
Result<CanonicalSessionMessage> append_or_reconcile_message_from_sync(Connection& conn,
                                                                      AppendCanonicalMessageRequest request,
                                                                      std::string_view local_transport,
                                                                      std::int64_t window_ms) {
  return detail::guarded([&] { return reconcile_or_throw(conn, std::move(request), local_transport, window_ms); });
}

}  // namespace tamsu::desktop::canonical_sessions::message_reconcile
