/*
 * Plain value records carry canonical sessions between the store's rows, the commands and JSON,
 * and check nothing themselves. A command's arguments enter through `read_request_tree`, where the
 * target type selects the `read_request` overload; an answer leaves through `to_json_text`, which
 * selects `to_json` the same way and passes the result to `dump_compact`. Deltas embed or
 * summarise the row records, so a change to a row type also changes the answers that contain it.
 * Field order is part of the contract both ways: it sets the key order of answers and the
 * positions in array-form requests, so moving or inserting a field alters both.
 */
#pragma once
// The canonical store's records: one per row of its tables, the results and
// deltas the commands answer with, and the requests they read.
//
// Answer records are written with camelCase keys in declaration order, every
// key present and an absent value as null; JSON values inside come out with
// the keys of every object in ascending order. Requests are read strictly
// (see `read_request`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::desktop::canonical_sessions {

using core::json::OptionalTree;
using OptionalText = std::optional<std::string>;
using OptionalInt = std::optional<std::int64_t>;

// Rows ---------------------------------------------------------------------

struct CanonicalLocalProfile {
  std::string id;
  OptionalText display_name;
  OptionalText human_identity_id;
  // `update_local_profile_identities` writes just the values it is given, so passing none there
  // leaves this one unchanged and cannot clear it.
  OptionalText active_agent_identity_id;
  std::string storage_root;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

// People and agents share this record and are told apart by `kind`. The upsert compares the whole
// set of values with the stored row, so an identical request writes nothing.
struct CanonicalIdentity {
  std::string id;
  std::string kind;
  std::string display_name;
  OptionalText owner_identity_id;
  std::string source;
  OptionalText source_host_id;
  // The field and its JSON key differ: a request's `source_identity_id` lands here. When a request
  // has no id, the upsert uses this value together with `kind` to find an existing identity.
  OptionalText bridge_node_id;  // "sourceIdentityId"
  OptionalText human_id;
  OptionalText agent_id;
  std::string avatar_key;
  OptionalText profile_image_url;
  OptionalTree metadata;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

struct CanonicalSession {
  std::string id;
  std::string kind;
  std::string title;
  std::string status;
  std::string created_by_identity_id;
  OptionalText primary_identity_id;
  OptionalText project_id;
  OptionalText project_name;
  OptionalText relationship_identity_id;
  OptionalTree metadata;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  // Null until a message sets it. `touch_session_times` moves it upward only, while
  // `updated_at_ms` becomes the current time: with 5000 stored, a message created at 3000 leaves
  // 5000 and one created at 7000 makes it 7000.
  OptionalInt last_message_at_ms;
};

// There is no id besides `identity_id`. When an identity is folded into another, the old presence
// row is dropped and not moved, so presence does not follow to the new id.
struct CanonicalPresence {
  std::string identity_id;
  std::string status;
  OptionalText session_id;
  OptionalText detail;
  std::int64_t updated_at_ms = 0;
  OptionalInt expires_at_ms;
};

struct CanonicalSessionMessage {
  std::string id;
  std::string session_id;
  std::string sender_identity_id;
  std::string sender_role;
  std::string message_kind;
  std::string content_text;
  OptionalTree content;
  OptionalText parent_message_id;
  OptionalText delegated_exchange_id;
  // Not the last word for an "agent-turn" message: while this is not terminal, a "deliveryState"
  // in `content` that names a state wins. A status of "processing" with a delivery state of
  // "complete" therefore counts as complete.
  std::string status;
  // Orders messages within one session but is not unique. If the highest number is 7, a local
  // append gets 8; a cloud message whose cached number is also 8 then keeps 8. Sorting needs a
  // further key to be stable.
  std::int64_t sequence_num = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  // Covers `content_text` and `content` only, so a change of status alone does not alter it, while
  // any write to either of those two must compute it again.
  OptionalText content_hash;
  // Identifies a message only together with `source_event_id`. With either one absent, a repeated
  // append cannot be matched to the stored message by its source.
  OptionalText source_transport;
  OptionalText source_event_id;
};

struct CanonicalSessionParticipant {
  std::string session_id;
  std::string identity_id;
  // An upsert does not turn "self" into another role. `enforce_only_local_group_self` is what
  // demotes the other "self" participants, to "person".
  std::string role;
  std::string state;
  OptionalText added_by_identity_id;
  std::int64_t added_at_ms = 0;
  OptionalInt last_seen_at_ms;
  OptionalText last_read_message_id;
  // Derived from `last_read_message_id`, so changing that id on a record in memory leaves this
  // number describing the old message until the row is read again.
  OptionalInt last_read_sequence_num;  // of that message within the session, read with the row
  OptionalTree metadata;
};

// The first recording of an id fixes the parties, the transport and the request message. A later
// recording with the same id but another target does not redirect the exchange; it can bring a new
// status, response message or error.
struct CanonicalDelegatedExchange {
  std::string id;
  std::string session_id;
  std::string initiator_identity_id;
  std::string target_identity_id;
  OptionalText trigger_message_id;
  OptionalText request_message_id;
  OptionalText response_message_id;
  std::string transport;
  OptionalText bridge_host_id;          // "sourceHostId"
  OptionalText bridge_conversation_id;  // "sourceConversationId"
  OptionalText bridge_request_id;       // "sourceRequestId"
  std::string context_policy;
  std::string status;
  OptionalText error;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

struct CanonicalContextSnapshot {
  std::string id;
  std::string profile_id;
  std::string session_id;
  std::string agent_identity_id;
  std::string provider;
  std::string model;
  std::string prompt_hash;
  OptionalText project_context_hash;
  std::string participant_hash;
  OptionalText upto_message_id;
  std::string message_range_hash;
  // Text and JSON summaries are independently optional, so a reader must cope with either, both or
  // neither.
  OptionalText summary_text;
  OptionalTree summary_json;
  OptionalInt token_count;
  std::int64_t created_at_ms = 0;
  OptionalInt invalidated_at_ms;
};

struct CanonicalSessionSummary {
  std::string session_id;
  std::int64_t message_count = 0;
  // Holds the whole message, not its id. A session without messages is written with null here, not
  // with an object of empty fields.
  std::optional<CanonicalSessionMessage> latest_message;
  std::int64_t context_snapshot_count = 0;
};

// Used both as an answer and as a request. Both parts are required here, because a source
// reference names a message only when transport and event id are both present.
struct CanonicalMessageSourceRef {
  std::string source_transport;
  std::string source_event_id;
};

struct LegacyCloudGroupTitleNoticeSessionRepair {
  std::string session_id;
  OptionalInt last_message_at_ms;
  std::int64_t replaced_through_at_ms = 0;
};

// Results and deltas --------------------------------------------------------

struct OpenCanonicalSessionFastResult {
  CanonicalSession session;
  std::vector<CanonicalSessionParticipant> participants;
};

// The three lists are flat: participants and messages are tied to their session by `session_id`,
// not by nesting or by position.
struct CanonicalGroupMembershipDelta {
  std::vector<CanonicalSession> sessions;
  std::vector<CanonicalSessionParticipant> participants;
  std::vector<CanonicalSessionMessage> messages;
};

struct CanonicalProfileIdentityDelta {
  CanonicalLocalProfile profile;
  CanonicalIdentity identity;
  // The database has been re-keyed from this id to `identity.id`, so anyone holding copies of
  // older records must replace it there too.
  OptionalText previous_identity_id;
  std::vector<std::string> group_self_session_ids;
};

// Returns the new hash and the session's times with the delivery lists, so a holder of the message
// and its session can update both without reading them again.
struct CanonicalMessageDeliveryDelta {
  std::string message_id;
  std::string session_id;
  std::string status;
  std::string delivery_state;
  std::vector<std::string> delivered_recipient_ids;
  std::vector<std::string> pending_recipient_ids;
  std::vector<std::string> exhausted_recipient_ids;
  std::int64_t updated_at_ms = 0;
  std::string content_hash;
  std::int64_t session_updated_at_ms = 0;
  OptionalInt session_last_message_at_ms;
};

// Unlike in the participant record, `last_seen_at_ms` is required, while the message id and its
// number may still be null, as in a session with no readable message.
struct CanonicalReadCursorDelta {
  std::string session_id;
  std::string identity_id;
  std::int64_t last_seen_at_ms = 0;
  OptionalText last_read_message_id;
  OptionalInt last_read_sequence_num;
};

struct CanonicalMessagePage {
  std::string session_id;
  std::vector<CanonicalSessionMessage> messages;
  // Null, like `newest_sequence_num`, when the page has no messages; zero would look like a real
  // sequence number.
  OptionalInt oldest_sequence_num;
  OptionalInt newest_sequence_num;
  bool has_older = false;
};

struct ClassifyLegacyCloudGroupTitleNoticesResponse {
  std::vector<CanonicalSessionMessage> messages;
  std::vector<LegacyCloudGroupTitleNoticeSessionRepair> session_repairs;
};

// Writers: one JSON object per record (`to_json`), compact text (`to_json_text`).
nlohmann::ordered_json to_json(const CanonicalLocalProfile& r);
nlohmann::ordered_json to_json(const CanonicalIdentity& r);
nlohmann::ordered_json to_json(const CanonicalSession& r);
nlohmann::ordered_json to_json(const CanonicalPresence& r);
nlohmann::ordered_json to_json(const CanonicalSessionMessage& r);
nlohmann::ordered_json to_json(const CanonicalSessionParticipant& r);
nlohmann::ordered_json to_json(const CanonicalDelegatedExchange& r);
nlohmann::ordered_json to_json(const CanonicalContextSnapshot& r);
nlohmann::ordered_json to_json(const CanonicalSessionSummary& r);
nlohmann::ordered_json to_json(const CanonicalMessageSourceRef& r);
nlohmann::ordered_json to_json(const LegacyCloudGroupTitleNoticeSessionRepair& r);
nlohmann::ordered_json to_json(const OpenCanonicalSessionFastResult& r);
nlohmann::ordered_json to_json(const CanonicalGroupMembershipDelta& r);
nlohmann::ordered_json to_json(const CanonicalProfileIdentityDelta& r);
nlohmann::ordered_json to_json(const CanonicalMessageDeliveryDelta& r);
nlohmann::ordered_json to_json(const CanonicalReadCursorDelta& r);
nlohmann::ordered_json to_json(const CanonicalMessagePage& r);
nlohmann::ordered_json to_json(const ClassifyLegacyCloudGroupTitleNoticesResponse& r);

// A record, a list of records or an optional record (null when absent) as compact text.
std::string dump_compact(const nlohmann::ordered_json& value);
// The overload is chosen at compile time, so a new record type needs its own `to_json` before it
// can be written through here.
template <class T>
std::string to_json_text(const T& record) {
  // The intermediate value is an `ordered_json` because the default nlohmann object sorts its
  // keys, which would lose the declaration order.
  return dump_compact(to_json(record));
}

// Requests ------------------------------------------------------------------

struct OpenCanonicalSessionRequest {
  OptionalText id;
  std::string kind;
  OptionalText title;
  OptionalText status;
  std::string created_by_identity_id;
  OptionalText primary_identity_id;
  OptionalText project_id;
  OptionalText project_name;
  OptionalText relationship_identity_id;
  std::vector<std::string> participant_identity_ids;
  OptionalTree metadata;
};

// Has no sequence number, update time or content hash: the store assigns those, and a caller
// cannot choose them.
struct AppendCanonicalMessageRequest {
  OptionalText id;
  std::string session_id;
  std::string sender_identity_id;
  std::string sender_role;
  std::string message_kind;
  std::string content_text;
  OptionalTree content;
  OptionalInt created_at_ms;
  OptionalText parent_message_id;
  OptionalText delegated_exchange_id;
  OptionalText status;
  OptionalText source_transport;
  OptionalText source_event_id;
};

struct UpsertCanonicalIdentityRequest {
  // Leaving this out does not guarantee a new row, since the upsert may still find a stored
  // identity or derive an id that already exists.
  OptionalText id;
  std::string kind;
  std::string display_name;
  OptionalText owner_identity_id;
  OptionalText source;
  OptionalText source_host_id;
  OptionalText source_identity_id;  // also read as "bridgeNodeId"; stored in bridge_node_id
  OptionalText human_id;
  OptionalText agent_id;
  OptionalText avatar_key;
  OptionalText profile_image_url;
  OptionalTree metadata;
};

struct UpdateCanonicalMessageDeliveryRequest {
  std::string message_id;
  std::string session_id;
  std::string status;
  std::string delivery_state;
  std::vector<std::string> delivered_recipient_ids;
  std::vector<std::string> pending_recipient_ids;
  std::vector<std::string> exhausted_recipient_ids;
};

struct CreateCanonicalDelegatedExchangeRequest {
  OptionalText id;
  std::string session_id;
  std::string initiator_identity_id;
  std::string target_identity_id;
  OptionalText trigger_message_id;
  OptionalText request_message_id;
  OptionalText response_message_id;
  // Optional here but a plain string in the stored exchange, as are `context_policy` and `status`,
  // so creation has to supply a value when one is absent.
  OptionalText transport;
  OptionalText source_host_id;          // also "bridgeHostId"
  OptionalText source_conversation_id;  // also "bridgeConversationId"
  OptionalText source_request_id;       // also "bridgeRequestId"
  OptionalText context_policy;
  OptionalText status;
  OptionalText error;
};

struct UpdateCanonicalPresenceRequest {
  std::string identity_id;
  std::string status;
  OptionalText session_id;
  OptionalText detail;
  OptionalInt expires_at_ms;
};

struct RenameCanonicalSessionRequest {
  std::string session_id;
  std::string title;
  OptionalText requested_by_identity_id;
};

struct UpdateCanonicalSessionMetadataRequest {
  std::string session_id;
  // A plain `Tree` keeps two cases apart that an `OptionalTree` would merge: {"metadata": null} is
  // accepted as a null value, while leaving the key out is a read error.
  core::json::Tree metadata;  // required; null is a value
  OptionalText requested_by_identity_id;
};

struct AddCanonicalSessionParticipantsRequest {
  std::string session_id;
  std::vector<std::string> identity_ids;
  std::string added_by_identity_id;
};

struct RemoveCanonicalSessionParticipantRequest {
  std::string session_id;
  std::string identity_id;
  OptionalText removed_by_identity_id;
};

struct SetCanonicalSessionParticipantRoleRequest {
  std::string session_id;
  std::string identity_id;
  std::string role;
  OptionalText requested_by_identity_id;
};

struct MarkCanonicalSessionReadRequest {
  std::string session_id;
  OptionalText identity_id;
  OptionalText message_id;
};

struct AdoptCloudProfileIdentityRequest {
  // Becomes part of the person's id: account "42" yields the identity "human:42".
  std::string account_id;
  std::string display_name;
  OptionalText avatar_key;
  OptionalText profile_image_url;
};

struct CanonicalGroupMembershipUpdate {
  std::string session_id;
  std::string group_space_id;
  std::vector<std::string> added_contact_ids;
  std::vector<std::string> added_participant_names;
};

struct CanonicalGroupMemberJoinEvent {
  std::string event_id;
  std::string member_identity_id;
  std::int64_t created_at_ms = 0;
};

struct AddCanonicalGroupMembersRequest {
  std::vector<CanonicalGroupMembershipUpdate> sessions;
  std::vector<std::string> identity_ids;
  std::string added_by_identity_id;
  std::vector<CanonicalGroupMemberJoinEvent> join_events;
};

// Three parts are needed because creation time and sequence number can both tie: (5000, 8, "a")
// and (5000, 8, "b") are different places that only the id separates.
struct CanonicalTimelineCursor {
  std::int64_t created_at_ms = 0;
  std::int64_t sequence_num = 0;
  std::string id;
};

struct ClassifyLegacyCloudGroupTitleNoticeRequest {
  std::string cloud_message_id;
  std::string source_control_kind;
};

// The payload of a cached agent-response message, read from its decoded text.
struct AgentResponseProjection {
  std::string kind;
  std::string request_id;
  std::string text;
  OptionalText delivery_state;
};

// Readers: an object with camelCase keys or an array of the values in field
// order; unknown keys are skipped, null is an absent optional, integers are
// JSON integers within i64, and a field given under its name and its alias
// fails as a duplicate of the first name. Errors are `core::json::ReadError`s.
void read_request(const core::json::Value& v, OpenCanonicalSessionRequest& out);
void read_request(const core::json::Value& v, AppendCanonicalMessageRequest& out);
void read_request(const core::json::Value& v, UpsertCanonicalIdentityRequest& out);
void read_request(const core::json::Value& v, UpdateCanonicalMessageDeliveryRequest& out);
void read_request(const core::json::Value& v, CreateCanonicalDelegatedExchangeRequest& out);
void read_request(const core::json::Value& v, UpdateCanonicalPresenceRequest& out);
// In array form, ["s1", "New title", null] gives session "s1", that title and no requester,
// because values are matched by position.
void read_request(const core::json::Value& v, RenameCanonicalSessionRequest& out);
void read_request(const core::json::Value& v, UpdateCanonicalSessionMetadataRequest& out);
void read_request(const core::json::Value& v, AddCanonicalSessionParticipantsRequest& out);
void read_request(const core::json::Value& v, RemoveCanonicalSessionParticipantRequest& out);
void read_request(const core::json::Value& v, SetCanonicalSessionParticipantRoleRequest& out);
void read_request(const core::json::Value& v, MarkCanonicalSessionReadRequest& out);
void read_request(const core::json::Value& v, AdoptCloudProfileIdentityRequest& out);
void read_request(const core::json::Value& v, CanonicalGroupMembershipUpdate& out);
void read_request(const core::json::Value& v, CanonicalGroupMemberJoinEvent& out);
void read_request(const core::json::Value& v, AddCanonicalGroupMembersRequest& out);
void read_request(const core::json::Value& v, CanonicalTimelineCursor& out);
void read_request(const core::json::Value& v, CanonicalMessageSourceRef& out);
void read_request(const core::json::Value& v, ClassifyLegacyCloudGroupTitleNoticeRequest& out);

// A request from a command's argument tree (whose repeated keys already kept
// their last value).
template <class T>
T read_request_tree(const nlohmann::json& tree) {
  // Filled locally and returned only after the read succeeds, so a failed read never hands the
  // caller a half-filled request.
  T out;
  read_request(core::json::Value::from_tree(tree), out);
  return out;
}

// Reads the decoded payload text itself, so a repeated key fails too.
AgentResponseProjection read_agent_response_projection(std::string_view text);

}  // namespace tamsu::desktop::canonical_sessions
