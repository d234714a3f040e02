/*
 * Stores chat messages as SQLite rows that can be found by id or by the pair of source transport
 * and source event id. An upsert looks for a stored row by source, then by id, then for a nearby
 * local twin, and appends when none is found. Append and update both normalise the request, prefer
 * the cloud's sequence number, write the row, move the session's times and read the row back. The
 * helpers in the unnamed namespace throw on failure, and the public functions run them under a
 * wrapper that returns a Result. Only the upsert opens a transaction of its own.
 */
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"

#include <nlohmann/json.hpp>

#include "canonical_sessions/generated_id.hpp"
#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/agent_turns.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/group_reasoning.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::persistence::messages {

using detail::Sentence;
using detail::unwrap;
using session::sqlite::Connection;
namespace rows = commands::catalog::rows;

namespace {

// In milliseconds and inclusive on both sides: an echo created at 10000 can match a row created
// from 5000 to 15000.
constexpr std::int64_t kSelfAgentTwinWindowMs = 5000;

// The column list comes from the same rows namespace as the reader, so the two must change
// together. An unknown id is an empty result, not an error.
std::optional<CanonicalSessionMessage> select_or_throw(Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT " + std::string(rows::kMessageColumns) + " FROM session_messages WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return rows::canonical_message_from_row(st);
}

// Finds just the id and leaves the full read to select_or_throw, so a message row is mapped in one
// place.
std::optional<CanonicalSessionMessage> select_by_source_or_throw(Connection& conn, std::string_view transport,
                                                                 std::string_view event_id) {
  std::optional<std::string> id;
  {
    auto st = conn.cached("SELECT id FROM session_messages WHERE source_transport = ?1 AND source_event_id = ?2");
    st.bind(1, transport).bind(2, event_id);
    if (!st.step()) return std::nullopt;
    // The id is copied out before the block ends, because the next query runs after this statement
    // has gone out of scope.
    id = st.text(0);
  }
  return select_or_throw(conn, *id);
}

// The cloud message id a source reference names, or empty.
std::string cloud_message_id(std::string_view transport, std::string_view event_id) {
  // Group event ids look like transport, colon, message id, and perhaps more parts. With transport
  // "cloud-group-agent", both "cloud-group-agent:m7:2" and "cloud-group-agent:m7" give "m7", since
  // a missing second colon takes the rest of the string.
  if (transport.starts_with("cloud-group")) {
    const std::string prefix = std::string(transport) + ":";
    // The whole transport must match, not just its start. "cloud-group:m7" sent under
    // "cloud-group-agent" gives empty, so the message gets no cloud number.
    if (!event_id.starts_with(prefix)) return {};
    std::string_view rest = event_id.substr(prefix.size());
    return std::string(rest.substr(0, rest.find(':')));
  }
  // These two transports use the bare cloud message id as their event id. Other transports name no
  // cloud message.
  if (transport == "cloud-self-agent" || transport == "canonical-fork-snapshot") return std::string(event_id);
  return {};
}

// Reads the number the synced cloud conversation gave this message. Without one the caller
// chooses: append counts on from the session's highest number, and update keeps the stored number.
std::optional<std::int64_t> sequence_or_throw(Connection& conn, const AppendCanonicalMessageRequest& request) {
  if (!request.source_transport || !request.source_event_id) return std::nullopt;
  const std::string cloud_id = cloud_message_id(*request.source_transport, *request.source_event_id);
  if (cloud_id.empty()) return std::nullopt;
  // The conversation may know the session by its client session id, its own id or a legacy id
  // inside the snapshot. json_valid stands before json_extract because SQLite raises an error when
  // extracting from malformed JSON. If several synced rows carry the message id, the most recently
  // updated one decides.
  auto st = conn.cached(R"sql(
    SELECT m.conversation_sequence FROM chat_sync_messages m
    JOIN chat_sync_conversations c ON c.account_id = m.account_id AND c.conversation_id = m.conversation_id
    WHERE m.message_id = ?1
      AND (c.client_session_id = ?2 OR c.conversation_id = ?2
           OR (json_valid(c.snapshot_json) AND json_extract(c.snapshot_json, '$.legacy_session_id') = ?2))
    ORDER BY m.updated_at_ms DESC
    LIMIT 1
  )sql");
  st.bind(1, cloud_id).bind(2, request.session_id);
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

// The values a write stores, cleaned from the request.
struct Written {
  // Database form of the request's content. It is stored and also goes into the hash, so both come
  // from the same string.
  std::optional<std::string> content_json;
  std::string content_hash;
  std::string status;
  std::optional<std::string> parent_message_id;
  std::optional<std::string> delegated_exchange_id;
  // This pair is the key for spotting repeats. The unique index covers a row only when both parts
  // are set, so messages lacking either one do not collide on it.
  std::optional<std::string> source_transport;
  std::optional<std::string> source_event_id;
};

// Append and update both build their stored values here, so a message is cleaned and hashed in the
// same way whichever path writes it.
Written written_values(const AppendCanonicalMessageRequest& request) {
  Written w;
  w.content_json = unwrap(json_to_db(request.content));
  // Needs content_json from the step above, so these two must stay in this order.
  w.content_hash = message_content_hash(request.content_text, w.content_json);
  w.status = validate_status(request.status, "sent");
  w.parent_message_id = clean_optional(request.parent_message_id);
  w.delegated_exchange_id = clean_optional(request.delegated_exchange_id);
  w.source_transport = clean_optional(request.source_transport);
  w.source_event_id = clean_optional(request.source_event_id);
  return w;
}

// Inserts a message, or returns the stored one when its source event is already known. It opens no
// transaction, so it also copes with another writer adding the same event between the lookup and
// the insert.
CanonicalSessionMessage append_or_throw(Connection& conn, AppendCanonicalMessageRequest request) {
  // Runs before the lookups and the insert, so they all work on the request as normalisation
  // leaves it.
  unwrap(group_reasoning::normalize(conn, std::nullopt, request));
  if (request.source_transport && request.source_event_id) {
    if (auto stored = select_by_source_or_throw(conn, *request.source_transport, *request.source_event_id)) {
      // A repeat: only the cloud numbering may have moved since.
      const auto sequence = sequence_or_throw(conn, request);
      // Text, status and times of the stored row stay as they are, and the session is not touched.
      // If the row holds 4 and the cloud now says 9, the row becomes 9, and the copy in hand is
      // changed too because it is returned without another read.
      if (sequence && *sequence != stored->sequence_num) {
        auto st = conn.cached("UPDATE session_messages SET sequence_num = ?2 WHERE id = ?1");
        st.bind(1, stored->id).bind(2, *sequence);
        st.run();
        stored->sequence_num = *sequence;
      }
      return std::move(*stored);
    }
  }
  const std::string id = clean_optional(request.id).value_or(detail::generated_id("msg:"));
  const std::int64_t now = now_ms(conn);
  // A request may carry an earlier creation time, while updated_at_ms is set to the time of this
  // write.
  const std::int64_t created = request.created_at_ms.value_or(now);
  std::int64_t sequence = 0;
  if (auto cloud = sequence_or_throw(conn, request)) {
    sequence = *cloud;
  } else {
    // Local numbering goes on from the highest number in the session, cloud numbers included: an
    // empty session starts at 1, and a highest number of 7 gives 8.
    auto st = conn.cached("SELECT COALESCE(MAX(sequence_num), 0) + 1 FROM session_messages WHERE session_id = ?1");
    st.bind(1, request.session_id);
    // An aggregate without GROUP BY yields one row even for an empty table, so the result of the
    // step needs no check.
    st.step();
    sequence = st.integer(0);
  }
  const Written w = written_values(request);
  {
    // The conflict target repeats the partial index's condition, so an append
    // racing another of the same source settles on the row that won.
    auto st = conn.cached(R"sql(
      INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, content_text,
        content_json, parent_message_id, delegated_exchange_id, status, sequence_num, created_at_ms, updated_at_ms,
        content_hash, source_transport, source_event_id)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)
      ON CONFLICT(source_transport, source_event_id)
        WHERE source_transport IS NOT NULL AND source_event_id IS NOT NULL DO NOTHING
    )sql");
    st.bind(1, id).bind(2, request.session_id).bind(3, request.sender_identity_id).bind(4, request.sender_role);
    st.bind(5, request.message_kind).bind(6, request.content_text).bind(7, w.content_json);
    st.bind(8, w.parent_message_id).bind(9, w.delegated_exchange_id).bind(10, w.status).bind(11, sequence);
    st.bind(12, created).bind(13, now).bind(14, w.content_hash).bind(15, w.source_transport);
    st.bind(16, w.source_event_id);
    st.run();
  }
  // Zero changes means the insert gave way to a row with the same source. This must be asked
  // before touch_session_times, whose own update would replace the count.
  if (conn.changes() > 0) {
    touch_session_times(conn, request.session_id, now, created);
    auto saved = select_or_throw(conn, id);
    if (!saved) throw Sentence("Unable to save canonical message");
    return std::move(*saved);
  }
  std::optional<CanonicalSessionMessage> existing;
  // The conflict clause names just the source index, so only a request with both parts can have
  // been skipped by it; a clash on another constraint is still an error. The cleaned values are
  // used because they are what the index holds.
  if (w.source_transport && w.source_event_id) {
    existing = select_by_source_or_throw(conn, *w.source_transport, *w.source_event_id);
  }
  if (!existing) throw Sentence("Unable to save canonical message after resolving a duplicate source event");
  return std::move(*existing);
}

// The local mirror a "cloud-self-agent" echo stands for: same session, role,
// kind and text, stored by the desktop within the window.
std::optional<std::string> self_agent_twin(Connection& conn, const AppendCanonicalMessageRequest& request,
                                           std::int64_t created) {
  // The closest creation time wins, and a tie goes to the higher sequence number. For an echo
  // created at 10000, a row at 11000 is chosen over one at 8000.
  auto st = conn.cached(R"sql(
    SELECT id FROM session_messages
    WHERE session_id = ?1 AND sender_role = ?2 AND message_kind = ?3 AND content_text = ?4
      AND source_transport IN ('desktop-chat', 'canonical-fork-snapshot') AND ABS(created_at_ms - ?5) <= ?6
    ORDER BY ABS(created_at_ms - ?5) ASC, sequence_num DESC
    LIMIT 1
  )sql");
  st.bind(1, request.session_id).bind(2, request.sender_role).bind(3, request.message_kind);
  st.bind(4, request.content_text).bind(5, created).bind(6, kSelfAgentTwinWindowMs);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Applies a request to a row that is already stored. Each check that ends early hands back the
// stored message without writing, so callers cannot tell from the result alone whether anything
// changed.
CanonicalSessionMessage update_stored_or_throw(Connection& conn, CanonicalSessionMessage stored,
                                               AppendCanonicalMessageRequest request) {
  unwrap(group_reasoning::normalize(conn, stored, request));
  const std::string status = validate_status(request.status, "sent");
  // Judged on the validated status, the same value that is written below. A refused transition is
  // not an error.
  if (!agent_turns::can_apply_cloud_agent_turn_transition(stored, request, status)) return stored;

  std::int64_t sequence = stored.sequence_num;
  std::int64_t created = stored.created_at_ms;
  // When either side is an agent turn, the row keeps its creation time and number, so a turn holds
  // its place in the conversation while its content changes. Other messages take the request's
  // time and the cloud's number where there is one.
  if (stored.message_kind != "agent-turn" && request.message_kind != "agent-turn") {
    created = request.created_at_ms.value_or(stored.created_at_ms);
    sequence = sequence_or_throw(conn, request).value_or(stored.sequence_num);
  }
  Written w = written_values(request);
  w.status = status;

  // A group agent's finished reply is not overwritten by its offline copy.
  if (stored.source_transport == "cloud-group-agent" && stored.status != "processing" && stored.status != "sending" &&
      w.source_transport == "cloud-group-agent-offline") {
    return stored;
  }
  // Compares every value the update would write except the update time. Replaying an identical
  // message therefore leaves updated_at_ms and the session's times alone.
  const bool unchanged =
      stored.session_id == request.session_id && stored.sender_identity_id == request.sender_identity_id &&
      stored.sender_role == request.sender_role && stored.message_kind == request.message_kind &&
      stored.content_text == request.content_text && stored.content == request.content && stored.status == w.status &&
      stored.sequence_num == sequence && stored.created_at_ms == created &&
      stored.parent_message_id == w.parent_message_id && stored.delegated_exchange_id == w.delegated_exchange_id &&
      stored.source_transport == w.source_transport && stored.source_event_id == w.source_event_id &&
      stored.content_hash == w.content_hash;
  if (unchanged) return stored;
  // Sequence numbers and the session's last message time are kept per session, so a row cannot be
  // moved to another one. A differing session id also makes the comparison above fail, so it
  // cannot slip through as unchanged.
  if (request.session_id != stored.session_id) throw Sentence("Canonical message session cannot change");

  const std::int64_t now = now_ms(conn);
  {
    // The source pair is rewritten as well, so later lookups by source find this row under the new
    // pair. The id and the session are left out of the SET list.
    auto st = conn.cached(R"sql(
      UPDATE session_messages SET sender_identity_id = ?2, sender_role = ?3, message_kind = ?4, content_text = ?5,
        content_json = ?6, status = ?7, sequence_num = ?8, created_at_ms = ?9, updated_at_ms = ?10,
        content_hash = ?11, parent_message_id = ?12, delegated_exchange_id = ?13, source_transport = ?14,
        source_event_id = ?15
      WHERE id = ?1
    )sql");
    st.bind(1, stored.id).bind(2, request.sender_identity_id).bind(3, request.sender_role);
    st.bind(4, request.message_kind).bind(5, request.content_text).bind(6, w.content_json).bind(7, w.status);
    st.bind(8, sequence).bind(9, created).bind(10, now).bind(11, w.content_hash).bind(12, w.parent_message_id);
    st.bind(13, w.delegated_exchange_id).bind(14, w.source_transport).bind(15, w.source_event_id);
    st.run();
  }
  touch_session_times(conn, request.session_id, now, created);
  auto saved = select_or_throw(conn, stored.id);
  if (!saved) throw Sentence("Unable to update canonical message");
  return std::move(*saved);
}

// Chooses between updating a stored row, returning a local twin and appending. The searches and
// the write belong together, which is why the public entry runs this inside one transaction.
CanonicalSessionMessage upsert_or_throw(Connection& conn, AppendCanonicalMessageRequest request) {
  if (request.source_transport && request.source_event_id) {
    if (auto by_source = select_by_source_or_throw(conn, *request.source_transport, *request.source_event_id)) {
      // The source outranks the id the caller sent: if the event is stored under "a" and the
      // request says "b", row "a" is updated and "b" is dropped.
      request.id = by_source->id;
    }
  }
  if (auto id = clean_optional(request.id)) {
    if (auto stored = select_or_throw(conn, *id))
      return update_stored_or_throw(conn, std::move(*stored), std::move(request));
    // Reached only when the request has an id that is not stored. Without this step the echo would
    // be appended as a second copy of text the desktop already saved.
    if (request.source_transport == "cloud-self-agent") {
      const std::int64_t created = request.created_at_ms.value_or(now_ms(conn));
      if (auto twin = self_agent_twin(conn, request, created)) {
        // The local row is returned as it stands. It keeps its own id, source and number, and
        // nothing from the echo is written to it.
        if (auto local = select_or_throw(conn, *twin)) return std::move(*local);
      }
    }
  }
  return append_or_throw(conn, std::move(request));
}

}  // namespace

// Hashes the text, a bar and the JSON if present: "hi" without content hashes "hi|". Updates
// compare this with the stored hash, so a change to the format would make old rows look changed
// and be written again.
std::string message_content_hash(std::string_view content_text, const std::optional<std::string>& content_json) {
  std::string text(content_text);
  text += '|';
  if (content_json) text += *content_json;
  return hash_hex(text, 16);
}

// The update time is overwritten, but the last message time can only rise. With 900 stored, a
// message created at 700 leaves 900, and a session that has none yet counts as 0. An unknown
// session matches no row and raises nothing.
void touch_session_times(Connection& conn, std::string_view session_id, std::int64_t now, std::int64_t created_at_ms) {
  auto st = conn.cached(
      "UPDATE sessions SET updated_at_ms = ?2, last_message_at_ms = MAX(COALESCE(last_message_at_ms, 0), ?3) "
      "WHERE id = ?1");
  st.bind(1, session_id).bind(2, now).bind(3, created_at_ms);
  st.run();
}

Result<std::optional<CanonicalSessionMessage>> select_message(Connection& conn, std::string_view message_id) {
  return detail::guarded([&] { return select_or_throw(conn, message_id); });
}

Result<std::optional<CanonicalSessionMessage>> select_message_by_source(Connection& conn,
                                                                        std::string_view source_transport,
                                                                        std::string_view source_event_id) {
  return detail::guarded([&] { return select_by_source_or_throw(conn, source_transport, source_event_id); });
}

// An empty value inside a successful Result means the cloud has no number for the message, which
// is different from a failed query.
Result<std::optional<std::int64_t>> chat_sync_sequence_num(Connection& conn,
                                                           const AppendCanonicalMessageRequest& request) {
  return detail::guarded([&] { return sequence_or_throw(conn, request); });
}

// Opens no transaction here, so the lookup, the insert and the session update are separate steps
// unless the caller already holds one.
Result<CanonicalSessionMessage> append_message_in_db(Connection& conn, AppendCanonicalMessageRequest request) {
  return detail::guarded([&] { return append_or_throw(conn, std::move(request)); });
}

// An immediate transaction takes SQLite's write lock before the first lookup. Two connections
// handling the same event therefore cannot both miss it and then both insert.
Result<CanonicalSessionMessage> upsert_message_in_db(Connection& conn, AppendCanonicalMessageRequest request) {
  return detail::in_immediate_transaction(conn, [&] { return upsert_or_throw(conn, std::move(request)); });
}

}  // namespace tamsu::desktop::canonical_sessions::persistence::messages
