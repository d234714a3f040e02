/*
 * Holds the column lists for the canonical tables and the functions that turn a result row into a
 * record. Column and field are matched by position alone: a small reader is passed over the
 * record's fields and takes the next column for each one. The session summary is the exception and
 * is read by explicit index, because its row mixes counts with a newest message that may be
 * absent.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"

#include "canonical_sessions/record_fields.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::rows {

// The order here has to equal the order in which the record's fields are described. Swapping two
// text columns would raise no error and would silently fill the wrong fields, so a column is added
// or moved in both places together.
const std::string_view kIdentityColumns =
    "id, kind, display_name, owner_identity_id, source, source_host_id, bridge_node_id, human_id, agent_id, "
    "avatar_key, profile_image_url, metadata_json, created_at_ms, updated_at_ms";
const std::string_view kSessionColumns =
    "id, kind, title, status, created_by_identity_id, primary_identity_id, project_id, project_name, "
    "relationship_identity_id, metadata_json, created_at_ms, updated_at_ms, last_message_at_ms";
const std::string_view kMessageColumns =
    "id, session_id, sender_identity_id, sender_role, message_kind, content_text, content_json, parent_message_id, "
    "delegated_exchange_id, status, sequence_num, created_at_ms, updated_at_ms, content_hash, source_transport, "
    "source_event_id";
const std::string_view kDelegatedExchangeColumns =
    "id, session_id, initiator_identity_id, target_identity_id, trigger_message_id, request_message_id, "
    "response_message_id, transport, bridge_host_id, bridge_conversation_id, bridge_request_id, context_policy, "
    "status, error, created_at_ms, updated_at_ms";
const std::string_view kPresenceColumns = "identity_id, status, session_id, detail, updated_at_ms, expires_at_ms";
const std::string_view kContextSnapshotColumns =
    "id, profile_id, session_id, agent_identity_id, provider, model, prompt_hash, project_context_hash, "
    "participant_hash, upto_message_id, message_range_hash, summary_text, summary_json, token_count, created_at_ms, "
    "invalidated_at_ms";
// Must be used with session_participants aliased as p. The subquery turns the last read message id
// into its sequence number, and yields null when there is no such id, the message is gone or it
// belongs to another session.
const std::string_view kParticipantColumns =
    "p.session_id, p.identity_id, p.role, p.state, p.added_by_identity_id, p.added_at_ms, p.last_seen_at_ms, "
    "p.last_read_message_id, (SELECT m.sequence_num FROM session_messages m WHERE m.id = p.last_read_message_id "
    "AND m.session_id = p.session_id), p.metadata_json";

// An exception ends here, so an unreadable JSON column costs one optional field and not the whole
// row.
OptionalTree json_column(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  try {
    return json_from_db(std::optional<std::string_view>(row.text_view(column)));
  } catch (const std::exception&) {
    return std::nullopt;  // not text: no JSON to read
  }
}

namespace {

// The columns in the record's field order, one after another.
class RowReader {
 public:
  // Holds a reference to the row and starts counting at column 0, so a fresh reader is needed for
  // each row and must not outlive it.
  explicit RowReader(const Statement& row) : row_(row) {}

  template <class T>
  void operator()(std::string_view /*key*/, T& out, std::string_view /*alias*/ = {}) {
    // Each call uses up exactly one column, whatever the type. The key and alias are not looked
    // at, which is why a field missing from the SELECT shifts all later ones.
    const int column = next_++;
    if constexpr (std::is_same_v<T, std::string>) {
      out = row_.text(column);
    } else if constexpr (std::is_same_v<T, OptionalText>) {
      out = row_.optional_text(column);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out = row_.integer(column);
    } else if constexpr (std::is_same_v<T, OptionalInt>) {
      out = row_.optional_integer(column);
    } else {
      // A field of a new type stops the build here until a branch is added for it.
      static_assert(std::is_same_v<T, OptionalTree>, "a row holds text, integers and JSON columns");
      out = json_column(row_, column);
    }
  }

 private:
  const Statement& row_;
  int next_ = 0;
};

// Visiting the fields does the reading: for presence, the first field visited takes identity_id,
// the second takes status, and so on through the list.
template <class Record>
Record from_row(const Statement& row) {
  Record r;
  RowReader reader(row);
  describe(reader, r);
  return r;
}

}  // namespace

CanonicalIdentity canonical_identity_from_row(const Statement& row) { return from_row<CanonicalIdentity>(row); }

CanonicalSession canonical_session_from_row(const Statement& row) { return from_row<CanonicalSession>(row); }

CanonicalSessionMessage canonical_message_from_row(const Statement& row) {
  return from_row<CanonicalSessionMessage>(row);
}

CanonicalDelegatedExchange canonical_delegated_exchange_from_row(const Statement& row) {
  return from_row<CanonicalDelegatedExchange>(row);
}

CanonicalSessionParticipant canonical_participant_from_row(const Statement& row) {
  return from_row<CanonicalSessionParticipant>(row);
}

CanonicalPresence canonical_presence_from_row(const Statement& row) { return from_row<CanonicalPresence>(row); }

CanonicalContextSnapshot canonical_context_snapshot_from_row(const Statement& row) {
  return from_row<CanonicalContextSnapshot>(row);
}

// The indexes follow the final SELECT of the summary query, 0 to 17, and have to change along with
// it.
CanonicalSessionSummary canonical_session_summary_from_row(const Statement& row) {
  CanonicalSessionSummary r;
  r.session_id = row.text(0);
  r.message_count = row.integer(1);
  // The newest message comes from a left join, so a null id means the session has no counted
  // message. The record then stays without one.
  if (auto latest_id = row.optional_text(2)) {
    CanonicalSessionMessage m;
    m.id = std::move(*latest_id);
    // The query does not select the message's own session id; the join has already made it equal
    // to this one.
    m.session_id = r.session_id;
    // Fields that cannot be empty in the record fall back to empty text or 0 when the column is
    // null.
    m.sender_identity_id = row.optional_text(3).value_or("");
    m.sender_role = row.optional_text(4).value_or("");
    m.message_kind = row.optional_text(5).value_or("");
    m.content_text = row.optional_text(6).value_or("");
    m.content = json_column(row, 7);
    m.parent_message_id = row.optional_text(8);
    m.delegated_exchange_id = row.optional_text(9);
    m.status = row.optional_text(10).value_or("");
    m.sequence_num = row.optional_integer(11).value_or(0);
    m.created_at_ms = row.optional_integer(12).value_or(0);
    m.updated_at_ms = row.optional_integer(13).value_or(0);
    m.content_hash = row.optional_text(14);
    m.source_transport = row.optional_text(15);
    m.source_event_id = row.optional_text(16);
    r.latest_message = std::move(m);
  }
  // Read outside the branch above, since a session without messages can still have snapshots.
  r.context_snapshot_count = row.integer(17);
  return r;
}

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::rows
