/*
 * Stores canonical messages, their delivery progress and delegated exchanges, and sorts older
 * group title notices into shown and synchronization-only ones. Public functions obtain a
 * connection from `on_connection` or `written_then_state`; the latter answers with the session
 * state, the former with just the changed data. Appends, delivery updates and classification run
 * inside an immediate transaction, so what they read still holds when they write. Helpers within
 * those transactions throw, directly or through `store::unwrap`, and the wrapper gives the caller
 * a `Result`. A delivery update or classification also recomputes the content hash, which must
 * match the stored text and JSON.
 */
#include "tamsu/desktop/canonical_sessions/commands/delivery.hpp"

#include <array>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/on_connection.hpp"
#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/message_visibility.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/delegated_exchanges.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::delivery {

using session::sqlite::Connection;
namespace store = canonical_sessions::detail;
namespace messages = persistence::messages;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::text::trim(text)); }

// `unwrap` turns a failed append into a throw, so the transaction wrapper sees a failure and not
// an ordinary return value. The request is moved into the append, so the body can run only once.
Result<CanonicalSessionMessage> append_locked(Connection& conn, AppendCanonicalMessageRequest request) {
  return store::in_immediate_transaction(
      conn, [&] { return store::unwrap(messages::append_message_in_db(conn, std::move(request))); });
}

// The stored message itself as the answer.
template <class Write>
Result<CanonicalSessionMessage> message_alone(Write&& write) {
  return detail::on_connection([&](Connection& conn) { return write(conn); });
}

constexpr std::array<std::string_view, 3> kDeliveryStatuses{"sending", "delivered", "failed"};
// "partial" is accepted as a delivery state but not as a status, so an update for a half-delivered
// message must pair it with one of the three statuses above.
constexpr std::array<std::string_view, 4> kDeliveryStates{"sending", "partial", "delivered", "failed"};

template <std::size_t N>
Result<std::string> validate_outbox_delivery_value(std::string_view value,
                                                   const std::array<std::string_view, N>& allowed,
                                                   std::string_view label) {
  // The comparison is exact after trimming. " delivered " is accepted and returned as "delivered",
  // but "Delivered" fails with "Invalid canonical message status: Delivered".
  std::string clean = trimmed(value);
  for (std::string_view a : allowed) {
    if (clean == a) return clean;
  }
  return Failure{fmt::format("Invalid canonical message {}: {}", label, clean)};
}

Result<std::vector<std::string>> validate_recipient_ids(const std::vector<std::string>& ids, std::string_view label) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // One blank id fails the whole list instead of being dropped. Order and duplicates are kept, and
  // an empty list is valid, meaning no recipients in that group.
  for (const auto& id : ids) {
    std::string clean = trimmed(id);
    if (clean.empty()) return Failure{fmt::format("Canonical message {} must not contain blank ids", label)};
    out.push_back(std::move(clean));
  }
  return out;
}

// Needs a surrounding transaction, because it reads the message, rewrites its content and reads
// the result back. An unknown message sets `found` to false and returns before anything is
// written; every other problem throws. On success the returned delta carries the stored hash and
// times as well as the caller's values.
CanonicalMessageDeliveryDelta write_delivery(Connection& conn, CanonicalMessageDeliveryDelta delta, bool& found) {
  std::string stored_session;
  std::string content_text;
  std::optional<std::string> content_json;
  std::int64_t created_at_ms = 0;
  {
    // The inner block ends this statement before the later ones run on the same connection, which
    // is why the columns are copied out into locals.
    auto st =
        conn.cached("SELECT session_id, content_text, content_json, created_at_ms FROM session_messages WHERE id = ?1");
    st.bind(1, delta.message_id);
    if (!st.step()) {
      found = false;
      return delta;
    }
    stored_session = st.text(0);
    content_text = st.text(1);
    content_json = st.optional_text(2);
    created_at_ms = st.integer(3);
  }
  found = true;
  // An existing message under a different session is an error, not a "not found", so a caller can
  // tell a mixed-up id from a message that isn't stored.
  if (stored_session != delta.session_id) {
    throw store::Sentence(fmt::format("Canonical message {} belongs to session {}, not {}", delta.message_id,
                                      stored_session, delta.session_id));
  }
  // The stored object is the starting point, so keys unrelated to delivery survive the update.
  // Missing content, or JSON that is not an object, such as an array, is replaced by a fresh
  // object.
  nlohmann::json content = nlohmann::json::object();
  if (content_json) {
    // Text that is not JSON fails with the reader's message.
    auto parsed = nlohmann::json::parse(*content_json);
    if (parsed.is_object()) content = std::move(parsed);
  }
  // These four keys are overwritten, not merged. If one update delivers to ["a"] and the next
  // sends ["b"], only ["b"] remains, so callers must pass the complete lists each time.
  content["deliveryState"] = delta.delivery_state;
  content["deliveredRecipientIds"] = delta.delivered_recipient_ids;
  content["pendingRecipientIds"] = delta.pending_recipient_ids;
  content["exhaustedRecipientIds"] = delta.exhausted_recipient_ids;
  // The serialized text is kept in a local because the same bytes go into both the column and the
  // hash. Serializing twice or hashing the tree would risk a hash that doesn't match the row.
  const auto written = store::unwrap(json_to_db(OptionalTree(std::move(content))));
  const std::string hash = messages::message_content_hash(content_text, written);
  // One timestamp serves the message row, the session and the returned delta, so the three agree.
  const std::int64_t now = now_ms(conn);
  {
    auto st = conn.cached(
        "UPDATE session_messages SET status = ?3, content_json = ?4, updated_at_ms = ?5, content_hash = ?6 "
        "WHERE id = ?1 AND session_id = ?2");
    st.bind(1, delta.message_id).bind(2, delta.session_id).bind(3, delta.status).bind(4, written);
    st.bind(5, now).bind(6, hash);
    st.run();
  }
  // The session times must be updated before the query below, since that query reads them back for
  // the delta.
  messages::touch_session_times(conn, delta.session_id, now, created_at_ms);
  {
    auto st = conn.cached(
        "SELECT m.content_hash, s.updated_at_ms, s.last_message_at_ms FROM session_messages m "
        "JOIN sessions s ON s.id = m.session_id WHERE m.id = ?1 AND m.session_id = ?2");
    st.bind(1, delta.message_id).bind(2, delta.session_id);
    // The join gives no row when the session row is missing, even if the message was updated.
    // Throwing here keeps the caller from receiving a delta with unset session times.
    if (!st.step()) throw store::Sentence("Unable to update canonical message delivery");
    delta.content_hash = st.text(0);
    delta.session_updated_at_ms = st.integer(1);
    delta.session_last_message_at_ms = st.optional_integer(2);
  }
  delta.updated_at_ms = now;
  return delta;
}

}  // namespace

Result<CanonicalSessionState> desktop_canonical_append_message(AppendCanonicalMessageRequest request) {
  // `written_then_state` answers with the session state after the write; the fast variant below
  // runs the same locked append but returns only the message.
  return detail::written_then_state([&](Connection& conn) { return append_locked(conn, std::move(request)); });
}

Result<CanonicalSessionMessage> desktop_canonical_append_message_fast(AppendCanonicalMessageRequest request) {
  return message_alone([&](Connection& conn) { return append_locked(conn, std::move(request)); });
}

Result<CanonicalSessionState> desktop_canonical_upsert_message(AppendCanonicalMessageRequest request) {
  return detail::written_then_state(
      [&](Connection& conn) { return messages::upsert_message_in_db(conn, std::move(request)); });
}

Result<CanonicalSessionMessage> desktop_canonical_upsert_message_fast(AppendCanonicalMessageRequest request) {
  return message_alone([&](Connection& conn) { return messages::upsert_message_in_db(conn, std::move(request)); });
}

// There are three outcomes: a failure for invalid input or a database error, an empty optional
// when the message isn't stored, and a delta when it was updated. Callers have to check the inner
// optional as well as the result.
Result<std::optional<CanonicalMessageDeliveryDelta>> update_canonical_message_delivery_in_db(
    Connection& conn, UpdateCanonicalMessageDeliveryRequest request) {
  CanonicalMessageDeliveryDelta delta;
  // All validation happens before the transaction begins, so bad input never takes the write lock.
  // The first failing check decides the message: ids first, then status and state, then the
  // delivered, pending and exhausted lists.
  delta.message_id = trimmed(request.message_id);
  if (delta.message_id.empty()) return Failure{"Message id is required"};
  delta.session_id = trimmed(request.session_id);
  if (delta.session_id.empty()) return Failure{"Session id is required"};
  auto status = validate_outbox_delivery_value(request.status, kDeliveryStatuses, "status");
  if (!status.ok()) return Failure{status.error()};
  delta.status = std::move(*status);
  auto state = validate_outbox_delivery_value(request.delivery_state, kDeliveryStates, "delivery state");
  if (!state.ok()) return Failure{state.error()};
  delta.delivery_state = std::move(*state);
  auto delivered = validate_recipient_ids(request.delivered_recipient_ids, "delivered recipient ids");
  if (!delivered.ok()) return Failure{delivered.error()};
  delta.delivered_recipient_ids = std::move(*delivered);
  auto pending = validate_recipient_ids(request.pending_recipient_ids, "pending recipient ids");
  if (!pending.ok()) return Failure{pending.error()};
  delta.pending_recipient_ids = std::move(*pending);
  auto exhausted = validate_recipient_ids(request.exhausted_recipient_ids, "exhausted recipient ids");
  if (!exhausted.ok()) return Failure{exhausted.error()};
  delta.exhausted_recipient_ids = std::move(*exhausted);

  // The explicit return type is required because the body returns both `std::nullopt` and a delta.
  // The delta is moved in, so it must not be used after this call.
  auto written = store::in_immediate_transaction(conn, [&]() -> std::optional<CanonicalMessageDeliveryDelta> {
    bool found = false;
    auto out = write_delivery(conn, std::move(delta), found);
    if (!found) return std::nullopt;
    return out;
  });
  if (!written.ok()) return Failure{written.error()};
  return std::move(*written);
}

Result<std::optional<CanonicalMessageDeliveryDelta>> desktop_canonical_update_message_delivery(
    UpdateCanonicalMessageDeliveryRequest request) {
  return detail::on_connection(
      [&](Connection& conn) { return update_canonical_message_delivery_in_db(conn, std::move(request)); });
}

Result<CanonicalSessionState> desktop_canonical_create_delegated_exchange(
    CreateCanonicalDelegatedExchangeRequest request) {
  return detail::written_then_state([&](Connection& conn) {
    return persistence::delegated_exchanges::create_delegated_exchange_in_db(conn, std::move(request));
  });
}

// Legacy cloud group title notices ------------------------------------------

namespace {

// The prefix is 25 characters long, which is where the SQL below gets its 25 and 26: `substr(id,
// 26)` is the text after it. A change to the prefix must be made in the query's literals and
// offsets too.
constexpr std::string_view kNoticePrefix = "cloud-group-title-notice:";
constexpr std::string_view kNoticeTransport = "cloud-group-title-update";
constexpr std::string_view kNoticeEventPrefix = "cloud-group-title-update:";
constexpr std::size_t kClassifyLimit = 500;

// The prefix is tested byte for byte, as the classification rebuilds the id
// from it: a notice listed under another case could never be classified, and
// a caller working until the list is empty would not stop.
constexpr std::string_view kLegacyNoticeIdsSql = R"sql(
  SELECT substr(id, 26) FROM session_messages
  WHERE substr(id, 1, 25) = 'cloud-group-title-notice:'
    AND message_kind = 'status'
    AND source_transport = 'cloud-group-title-update'
    AND source_event_id = 'cloud-group-title-update:' || substr(id, 26)
    AND CASE WHEN json_valid(content_json) THEN
          json_type(content_json, '$.kind') = 'text' AND json_extract(content_json, '$.kind') = 'group-title-update'
          AND json_type(content_json, '$.scope') = 'text' AND json_extract(content_json, '$.scope') = 'group'
          AND (json_type(content_json, '$.sourceControlKind') IS NULL
               OR json_type(content_json, '$.sourceControlKind') = 'null'
               OR (json_type(content_json, '$.sourceControlKind') = 'text'
                   AND trim(json_extract(content_json, '$.sourceControlKind')) = ''))
        ELSE 0 END
  ORDER BY sequence_num ASC, created_at_ms ASC, id ASC
)sql";

// Of the three kinds that classification accepts, these two mark a notice as synchronization-only.
// The third, "group-title-update", clears that mark.
bool is_sync_only_kind(std::string_view kind) { return kind == "group-invite" || kind == "group-update"; }

// A missing key or a value that is not a string counts as no match, so oddly shaped content makes
// a notice ineligible instead of throwing.
bool string_member_is(const nlohmann::json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Repeats the list query's tests on the loaded row, except the one on `sourceControlKind`. A
// notice that is already classified therefore still passes and can be given another kind.
bool is_title_notice(const CanonicalSessionMessage& m, std::string_view cloud_id) {
  if (m.message_kind != "status" || m.source_transport != kNoticeTransport) return false;
  if (m.source_event_id != std::string(kNoticeEventPrefix) + std::string(cloud_id)) return false;
  if (!m.content || !m.content->is_object()) return false;
  return string_member_is(*m.content, "kind", "group-title-update") && string_member_is(*m.content, "scope", "group");
}

// Moves the session's read positions off the notice and its last-message
// time back to the newest readable message.
void repair_session(Connection& conn, const CanonicalSessionMessage& notice) {
  // The caller stores the notice's new content before calling this, so the lookup runs against the
  // row as marked. With the steps reversed, the notice could be judged by its old content.
  const auto latest = store::unwrap(latest_readable_session_message_id(conn, notice.session_id));
  {
    // Only participants whose read position is exactly this notice are moved; the others keep
    // theirs.
    auto st = conn.cached(
        "UPDATE session_participants SET last_read_message_id = ?3 WHERE session_id = ?1 AND "
        "last_read_message_id = ?2");
    st.bind(1, notice.session_id).bind(2, notice.id).bind(3, latest);
    st.run();
  }
  // Stays empty when the session has no readable message, and the session's last-message time is
  // then set to NULL. If the newest readable message was created at 200 and the notice at 300, the
  // time goes back to 200.
  std::optional<std::int64_t> last_at;
  if (latest) {
    auto st = conn.cached("SELECT created_at_ms FROM session_messages WHERE id = ?1");
    st.bind(1, *latest);
    if (st.step()) last_at = st.optional_integer(0);
  }
  auto st = conn.cached("UPDATE sessions SET last_message_at_ms = ?2 WHERE id = ?1");
  st.bind(1, notice.session_id);
  if (last_at) {
    st.bind(2, *last_at);
  } else {
    st.bind(2, std::nullopt);
  }
  st.run();
}

// Must run inside a transaction, because an unsupported kind throws even after earlier notices in
// the batch were rewritten. Blank ids, repeats, unknown notices and messages that are not title
// notices are skipped silently, so the reply can hold fewer messages than there were requests.
ClassifyLegacyCloudGroupTitleNoticesResponse classify_or_throw(
    Connection& conn, const std::vector<ClassifyLegacyCloudGroupTitleNoticeRequest>& requests) {
  ClassifyLegacyCloudGroupTitleNoticesResponse out;
  std::set<std::string> seen;
  std::map<std::string, std::int64_t> repaired;  // session id -> newest replaced notice
  for (const auto& request : requests) {
    const std::string cloud_id = trimmed(request.cloud_message_id);
    if (cloud_id.empty()) continue;
    const std::string kind = trimmed(request.source_control_kind);
    if (kind != "group-title-update" && !is_sync_only_kind(kind)) {
      throw store::Sentence("Unsupported Cloud group title synchronization kind: " + kind);
    }
    const std::string notice_id = std::string(kNoticePrefix) + cloud_id;
    // The first request for a notice wins. The kind is checked before this line, so a repeat with
    // an unsupported kind still fails the batch.
    if (!seen.insert(notice_id).second) continue;
    auto stored = store::unwrap(messages::select_message(conn, notice_id));
    if (!stored || !is_title_notice(*stored, cloud_id)) continue;
    CanonicalSessionMessage& notice = *stored;

    nlohmann::json& content = *notice.content;
    content["sourceControlKind"] = kind;
    if (is_sync_only_kind(kind)) {
      content["synchronizationOnly"] = true;
    } else {
      // Removes the mark left by an earlier synchronization-only classification, which would
      // otherwise contradict the new kind.
      content.erase("synchronizationOnly");
    }
    const auto text = store::unwrap(json_to_db(notice.content));
    {
      auto st = conn.cached("UPDATE session_messages SET content_json = ?2, content_hash = ?3 WHERE id = ?1");
      st.bind(1, notice_id).bind(2, text).bind(3, messages::message_content_hash(notice.content_text, text));
      st.run();
    }
    if (is_sync_only_kind(kind)) {
      repair_session(conn, notice);
      auto [it, inserted] = repaired.emplace(notice.session_id, notice.created_at_ms);
      // Keeps the latest creation time per session: notices at 100 and then 80 leave 100.
      if (!inserted) it->second = std::max(it->second, notice.created_at_ms);
    }
    // The row is read again so the reply shows the stored content and hash, not the copy edited
    // above.
    if (auto updated = store::unwrap(messages::select_message(conn, notice_id))) {
      out.messages.push_back(std::move(*updated));
    }
  }
  // Runs after all notices are handled, so each session is reported once with its final
  // last-message time. A session with several replaced notices would otherwise be reported with
  // intermediate values.
  for (const auto& [session_id, through] : repaired) {
    auto st = conn.cached("SELECT last_message_at_ms FROM sessions WHERE id = ?1");
    st.bind(1, session_id);
    if (!st.step()) continue;
    out.session_repairs.push_back({session_id, st.optional_integer(0), through});
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> desktop_canonical_list_legacy_cloud_group_title_notice_ids() {
  return detail::on_connection([](Connection& conn) -> Result<std::vector<std::string>> {
    return store::guarded([&] {
      // The query tests `json_valid` inside a CASE because the JSON functions raise an error on
      // malformed text; such rows, and NULL content, simply don't match. Only notices with no
      // usable `sourceControlKind` are listed, so a notice drops out once it has been classified.
      auto st = conn.prepare(kLegacyNoticeIdsSql);
      std::vector<std::string> out;
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  });
}

Result<ClassifyLegacyCloudGroupTitleNoticesResponse> desktop_canonical_classify_legacy_cloud_group_title_notices(
    std::vector<ClassifyLegacyCloudGroupTitleNoticeRequest> requests) {
  return detail::on_connection([&](Connection& conn) -> Result<ClassifyLegacyCloudGroupTitleNoticesResponse> {
    // Checked before the transaction opens: 500 requests pass and 501 are refused whole. The
    // number also appears in the sentence, so change it together with `kClassifyLimit`.
    if (requests.size() > kClassifyLimit) {
      return Failure{"At most 500 legacy Cloud group title notices can be classified at once"};
    }
    return store::in_immediate_transaction(conn, [&] { return classify_or_throw(conn, requests); });
  });
}

}  // namespace tamsu::desktop::canonical_sessions::commands::delivery
