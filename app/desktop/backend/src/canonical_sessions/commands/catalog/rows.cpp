#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"

#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::rows {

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
const std::string_view kParticipantColumns =
    "p.session_id, p.identity_id, p.role, p.state, p.added_by_identity_id, p.added_at_ms, p.last_seen_at_ms, "
    "p.last_read_message_id, (SELECT m.sequence_num FROM session_messages m WHERE m.id = p.last_read_message_id "
    "AND m.session_id = p.session_id), p.metadata_json";

OptionalTree json_column(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  try {
    return json_from_db(std::optional<std::string_view>(row.text_view(column)));
  } catch (const std::exception&) {
    return std::nullopt;  // not text: no JSON to read
  }
}

CanonicalIdentity canonical_identity_from_row(const Statement& row) {
  CanonicalIdentity r;
  r.id = row.text(0);
  r.kind = row.text(1);
  r.display_name = row.text(2);
  r.owner_identity_id = row.optional_text(3);
  r.source = row.text(4);
  r.source_host_id = row.optional_text(5);
  r.bridge_node_id = row.optional_text(6);
  r.human_id = row.optional_text(7);
  r.agent_id = row.optional_text(8);
  r.avatar_key = row.text(9);
  r.profile_image_url = row.optional_text(10);
  r.metadata = json_column(row, 11);
  r.created_at_ms = row.integer(12);
  r.updated_at_ms = row.integer(13);
  return r;
}

CanonicalSession canonical_session_from_row(const Statement& row) {
  CanonicalSession r;
  r.id = row.text(0);
  r.kind = row.text(1);
  r.title = row.text(2);
  r.status = row.text(3);
  r.created_by_identity_id = row.text(4);
  r.primary_identity_id = row.optional_text(5);
  r.project_id = row.optional_text(6);
  r.project_name = row.optional_text(7);
  r.relationship_identity_id = row.optional_text(8);
  r.metadata = json_column(row, 9);
  r.created_at_ms = row.integer(10);
  r.updated_at_ms = row.integer(11);
  r.last_message_at_ms = row.optional_integer(12);
  return r;
}

CanonicalSessionMessage canonical_message_from_row(const Statement& row) {
  CanonicalSessionMessage r;
  r.id = row.text(0);
  r.session_id = row.text(1);
  r.sender_identity_id = row.text(2);
  r.sender_role = row.text(3);
  r.message_kind = row.text(4);
  r.content_text = row.text(5);
  r.content = json_column(row, 6);
  r.parent_message_id = row.optional_text(7);
  r.delegated_exchange_id = row.optional_text(8);
  r.status = row.text(9);
  r.sequence_num = row.integer(10);
  r.created_at_ms = row.integer(11);
  r.updated_at_ms = row.integer(12);
  r.content_hash = row.optional_text(13);
  r.source_transport = row.optional_text(14);
  r.source_event_id = row.optional_text(15);
  return r;
}

CanonicalDelegatedExchange canonical_delegated_exchange_from_row(const Statement& row) {
  CanonicalDelegatedExchange r;
  r.id = row.text(0);
  r.session_id = row.text(1);
  r.initiator_identity_id = row.text(2);
  r.target_identity_id = row.text(3);
  r.trigger_message_id = row.optional_text(4);
  r.request_message_id = row.optional_text(5);
  r.response_message_id = row.optional_text(6);
  r.transport = row.text(7);
  r.bridge_host_id = row.optional_text(8);
  r.bridge_conversation_id = row.optional_text(9);
  r.bridge_request_id = row.optional_text(10);
  r.context_policy = row.text(11);
  r.status = row.text(12);
  r.error = row.optional_text(13);
  r.created_at_ms = row.integer(14);
  r.updated_at_ms = row.integer(15);
  return r;
}

CanonicalSessionParticipant canonical_participant_from_row(const Statement& row) {
  CanonicalSessionParticipant r;
  r.session_id = row.text(0);
  r.identity_id = row.text(1);
  r.role = row.text(2);
  r.state = row.text(3);
  r.added_by_identity_id = row.optional_text(4);
  r.added_at_ms = row.integer(5);
  r.last_seen_at_ms = row.optional_integer(6);
  r.last_read_message_id = row.optional_text(7);
  r.last_read_sequence_num = row.optional_integer(8);
  r.metadata = json_column(row, 9);
  return r;
}

CanonicalPresence canonical_presence_from_row(const Statement& row) {
  CanonicalPresence r;
  r.identity_id = row.text(0);
  r.status = row.text(1);
  r.session_id = row.optional_text(2);
  r.detail = row.optional_text(3);
  r.updated_at_ms = row.integer(4);
  r.expires_at_ms = row.optional_integer(5);
  return r;
}

CanonicalContextSnapshot canonical_context_snapshot_from_row(const Statement& row) {
  CanonicalContextSnapshot r;
  r.id = row.text(0);
  r.profile_id = row.text(1);
  r.session_id = row.text(2);
  r.agent_identity_id = row.text(3);
  r.provider = row.text(4);
  r.model = row.text(5);
  r.prompt_hash = row.text(6);
  r.project_context_hash = row.optional_text(7);
  r.participant_hash = row.text(8);
  r.upto_message_id = row.optional_text(9);
  r.message_range_hash = row.text(10);
  r.summary_text = row.optional_text(11);
  r.summary_json = json_column(row, 12);
  r.token_count = row.optional_integer(13);
  r.created_at_ms = row.integer(14);
  r.invalidated_at_ms = row.optional_integer(15);
  return r;
}

CanonicalSessionSummary canonical_session_summary_from_row(const Statement& row) {
  CanonicalSessionSummary r;
  r.session_id = row.text(0);
  r.message_count = row.integer(1);
  if (auto latest_id = row.optional_text(2)) {
    CanonicalSessionMessage m;
    m.id = std::move(*latest_id);
    m.session_id = r.session_id;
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
  r.context_snapshot_count = row.integer(17);
  return r;
}

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::rows
