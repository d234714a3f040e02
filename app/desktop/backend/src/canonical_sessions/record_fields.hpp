/*
 * Gives each record type a describe overload that hands its members, one by one, to a visitor the
 * caller supplies. The overloads share one signature, so the RecordOf constraint on R is what
 * picks the right one. Members are passed as lvalues of the record itself, which lets a visitor
 * read them or, on a mutable record, fill them in. describe does not descend: a member that holds
 * records of its own is passed whole, and going deeper is the visitor's work. The Described
 * concept at the end tells generic code whether a type has such a list.
 */
#pragma once
// Each canonical record's fields, said once: the JSON key and the member, in
// declaration order. The JSON writer, the strict request reader and the row
// reader all walk these lists, so a key, its order and its null form live in
// one place. A visitor is called as `v(key, member)` or, for a field that is
// also read under an older name, `v(key, member, alias)`; the member's type
// says how it is written and read.

#include "tamsu/core/json/field_list.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::desktop::canonical_sessions {

using core::json::RecordOf;

// Rows and answers -----------------------------------------------------------

template <class V, RecordOf<CanonicalLocalProfile> R>
void describe(V& v, R& r) {
  // The visitor is taken by reference and called in sequence, so state it gathers, such as a
  // position or a first error, carries over from one field to the next.
  v("id", r.id);
  v("displayName", r.display_name);
  v("humanIdentityId", r.human_identity_id);
  v("activeAgentIdentityId", r.active_agent_identity_id);
  v("storageRoot", r.storage_root);
  v("createdAtMs", r.created_at_ms);
  v("updatedAtMs", r.updated_at_ms);
}

template <class V, RecordOf<CanonicalIdentity> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("kind", r.kind);
  v("displayName", r.display_name);
  v("ownerIdentityId", r.owner_identity_id);
  v("source", r.source);
  v("sourceHostId", r.source_host_id);
  // The key and the member differ in name here: bridge_node_id is published as "sourceIdentityId".
  // The upsert request below uses the same key for its source_identity_id, so renaming the key on
  // one side alone would split the two shapes.
  v("sourceIdentityId", r.bridge_node_id);
  v("humanId", r.human_id);
  v("agentId", r.agent_id);
  v("avatarKey", r.avatar_key);
  v("profileImageUrl", r.profile_image_url);
  v("metadata", r.metadata);
  v("createdAtMs", r.created_at_ms);
  v("updatedAtMs", r.updated_at_ms);
}

template <class V, RecordOf<CanonicalSession> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("kind", r.kind);
  v("title", r.title);
  v("status", r.status);
  v("createdByIdentityId", r.created_by_identity_id);
  v("primaryIdentityId", r.primary_identity_id);
  v("projectId", r.project_id);
  v("projectName", r.project_name);
  v("relationshipIdentityId", r.relationship_identity_id);
  v("metadata", r.metadata);
  v("createdAtMs", r.created_at_ms);
  v("updatedAtMs", r.updated_at_ms);
  // This time is kept apart from updatedAtMs, and the open request further down carries none of
  // the three time fields.
  v("lastMessageAtMs", r.last_message_at_ms);
}

template <class V, RecordOf<CanonicalPresence> R>
void describe(V& v, R& r) {
  v("identityId", r.identity_id);
  v("status", r.status);
  v("sessionId", r.session_id);
  v("detail", r.detail);
  v("updatedAtMs", r.updated_at_ms);
  v("expiresAtMs", r.expires_at_ms);
}

template <class V, RecordOf<CanonicalSessionMessage> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("sessionId", r.session_id);
  v("senderIdentityId", r.sender_identity_id);
  v("senderRole", r.sender_role);
  v("messageKind", r.message_kind);
  v("contentText", r.content_text);
  // "content" and "contentText" are two separate fields, and both are also in the append request;
  // a change to one does not reach the other through this list.
  v("content", r.content);
  v("parentMessageId", r.parent_message_id);
  v("delegatedExchangeId", r.delegated_exchange_id);
  v("status", r.status);
  v("sequenceNum", r.sequence_num);
  v("createdAtMs", r.created_at_ms);
  v("updatedAtMs", r.updated_at_ms);
  v("contentHash", r.content_hash);
  v("sourceTransport", r.source_transport);
  v("sourceEventId", r.source_event_id);
}

template <class V, RecordOf<CanonicalSessionParticipant> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("identityId", r.identity_id);
  v("role", r.role);
  v("state", r.state);
  v("addedByIdentityId", r.added_by_identity_id);
  v("addedAtMs", r.added_at_ms);
  v("lastSeenAtMs", r.last_seen_at_ms);
  v("lastReadMessageId", r.last_read_message_id);
  // The read position is held twice, as a message id and as a sequence number.
  // CanonicalReadCursorDelta repeats both under the same keys, along with lastSeenAtMs.
  v("lastReadSequenceNum", r.last_read_sequence_num);
  v("metadata", r.metadata);
}

template <class V, RecordOf<CanonicalDelegatedExchange> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("sessionId", r.session_id);
  v("initiatorIdentityId", r.initiator_identity_id);
  v("targetIdentityId", r.target_identity_id);
  v("triggerMessageId", r.trigger_message_id);
  v("requestMessageId", r.request_message_id);
  v("responseMessageId", r.response_message_id);
  v("transport", r.transport);
  // The next three keys say "source" while their members say "bridge". Only the key reaches the
  // visitor, so the member names can change without touching the JSON, but the keys cannot.
  v("sourceHostId", r.bridge_host_id);
  v("sourceConversationId", r.bridge_conversation_id);
  v("sourceRequestId", r.bridge_request_id);
  v("contextPolicy", r.context_policy);
  v("status", r.status);
  v("error", r.error);
  v("createdAtMs", r.created_at_ms);
  v("updatedAtMs", r.updated_at_ms);
}

template <class V, RecordOf<CanonicalContextSnapshot> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("profileId", r.profile_id);
  v("sessionId", r.session_id);
  v("agentIdentityId", r.agent_identity_id);
  v("provider", r.provider);
  v("model", r.model);
  v("promptHash", r.prompt_hash);
  v("projectContextHash", r.project_context_hash);
  v("participantHash", r.participant_hash);
  v("uptoMessageId", r.upto_message_id);
  v("messageRangeHash", r.message_range_hash);
  v("summaryText", r.summary_text);
  v("summaryJson", r.summary_json);
  v("tokenCount", r.token_count);
  v("createdAtMs", r.created_at_ms);
  // An invalidation time sits beside the creation time, so a snapshot can be marked as out of date
  // and still be described in full.
  v("invalidatedAtMs", r.invalidated_at_ms);
}

template <class V, RecordOf<CanonicalSessionSummary> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("messageCount", r.message_count);
  v("latestMessage", r.latest_message);
  v("contextSnapshotCount", r.context_snapshot_count);
}

// The two keys match the last two of CanonicalSessionMessage, so a reference and a message name
// their source in the same way.
template <class V, RecordOf<CanonicalMessageSourceRef> R>
void describe(V& v, R& r) {
  v("sourceTransport", r.source_transport);
  v("sourceEventId", r.source_event_id);
}

template <class V, RecordOf<LegacyCloudGroupTitleNoticeSessionRepair> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("lastMessageAtMs", r.last_message_at_ms);
  v("replacedThroughAtMs", r.replaced_through_at_ms);
}

template <class V, RecordOf<OpenCanonicalSessionFastResult> R>
void describe(V& v, R& r) {
  // The session and its participants are passed as whole members; their own fields are not
  // flattened into this record, so the JSON keeps them under these two keys.
  v("session", r.session);
  v("participants", r.participants);
}

template <class V, RecordOf<CanonicalGroupMembershipDelta> R>
void describe(V& v, R& r) {
  v("sessions", r.sessions);
  v("participants", r.participants);
  v("messages", r.messages);
}

template <class V, RecordOf<CanonicalProfileIdentityDelta> R>
void describe(V& v, R& r) {
  v("profile", r.profile);
  v("identity", r.identity);
  // The new identity is passed as a member of its own, while the one before it is named by id
  // only.
  v("previousIdentityId", r.previous_identity_id);
  v("groupSelfSessionIds", r.group_self_session_ids);
}

// The first seven keys are those of UpdateCanonicalMessageDeliveryRequest, in the same order. The
// four after them are not in the request: the message's new time and hash, and two times of its
// session.
template <class V, RecordOf<CanonicalMessageDeliveryDelta> R>
void describe(V& v, R& r) {
  v("messageId", r.message_id);
  v("sessionId", r.session_id);
  v("status", r.status);
  v("deliveryState", r.delivery_state);
  v("deliveredRecipientIds", r.delivered_recipient_ids);
  v("pendingRecipientIds", r.pending_recipient_ids);
  v("exhaustedRecipientIds", r.exhausted_recipient_ids);
  v("updatedAtMs", r.updated_at_ms);
  v("contentHash", r.content_hash);
  v("sessionUpdatedAtMs", r.session_updated_at_ms);
  v("sessionLastMessageAtMs", r.session_last_message_at_ms);
}

// All five keys are also in CanonicalSessionParticipant, so a receiver can lay this delta over a
// participant it already holds, matched by sessionId and identityId.
template <class V, RecordOf<CanonicalReadCursorDelta> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("identityId", r.identity_id);
  v("lastSeenAtMs", r.last_seen_at_ms);
  v("lastReadMessageId", r.last_read_message_id);
  v("lastReadSequenceNum", r.last_read_sequence_num);
}

template <class V, RecordOf<CanonicalMessagePage> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("messages", r.messages);
  // The two sequence numbers sit beside the messages, so a reader of the page need not look into
  // the list to learn its ends.
  v("oldestSequenceNum", r.oldest_sequence_num);
  v("newestSequenceNum", r.newest_sequence_num);
  v("hasOlder", r.has_older);
}

template <class V, RecordOf<ClassifyLegacyCloudGroupTitleNoticesResponse> R>
void describe(V& v, R& r) {
  v("messages", r.messages);
  v("sessionRepairs", r.session_repairs);
}

// Requests -------------------------------------------------------------------
// An optional member may be missing or null; any other member is required,
// but for a list of free-form values, whose missing key reads as empty.

template <class V, RecordOf<OpenCanonicalSessionRequest> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("kind", r.kind);
  v("title", r.title);
  v("status", r.status);
  v("createdByIdentityId", r.created_by_identity_id);
  v("primaryIdentityId", r.primary_identity_id);
  v("projectId", r.project_id);
  v("projectName", r.project_name);
  v("relationshipIdentityId", r.relationship_identity_id);
  // The stored session has no such key: participants are described by CanonicalSessionParticipant,
  // one record for each session and identity.
  v("participantIdentityIds", r.participant_identity_ids);
  v("metadata", r.metadata);
}

// Against CanonicalSessionMessage this lacks sequenceNum, updatedAtMs and contentHash, so a caller
// has no key through which to set them. createdAtMs is part of the request and comes right after
// content, not near the end as in the stored message.
template <class V, RecordOf<AppendCanonicalMessageRequest> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("sessionId", r.session_id);
  v("senderIdentityId", r.sender_identity_id);
  v("senderRole", r.sender_role);
  v("messageKind", r.message_kind);
  v("contentText", r.content_text);
  v("content", r.content);
  v("createdAtMs", r.created_at_ms);
  v("parentMessageId", r.parent_message_id);
  v("delegatedExchangeId", r.delegated_exchange_id);
  v("status", r.status);
  v("sourceTransport", r.source_transport);
  v("sourceEventId", r.source_event_id);
}

template <class V, RecordOf<UpsertCanonicalIdentityRequest> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("kind", r.kind);
  v("displayName", r.display_name);
  v("ownerIdentityId", r.owner_identity_id);
  v("source", r.source);
  v("sourceHostId", r.source_host_id);
  // The third argument is the older key, so a request that says "bridgeNodeId" still fills
  // source_identity_id. CanonicalIdentity passes no alias and knows only the newer key.
  v("sourceIdentityId", r.source_identity_id, "bridgeNodeId");
  v("humanId", r.human_id);
  v("agentId", r.agent_id);
  v("avatarKey", r.avatar_key);
  v("profileImageUrl", r.profile_image_url);
  v("metadata", r.metadata);
}

template <class V, RecordOf<UpdateCanonicalMessageDeliveryRequest> R>
void describe(V& v, R& r) {
  v("messageId", r.message_id);
  v("sessionId", r.session_id);
  v("status", r.status);
  v("deliveryState", r.delivery_state);
  v("deliveredRecipientIds", r.delivered_recipient_ids);
  v("pendingRecipientIds", r.pending_recipient_ids);
  v("exhaustedRecipientIds", r.exhausted_recipient_ids);
}

// The same keys in the same order as CanonicalDelegatedExchange, without its two times. Here the
// members are named after the keys, and the older "bridge" spellings live on as aliases.
template <class V, RecordOf<CreateCanonicalDelegatedExchangeRequest> R>
void describe(V& v, R& r) {
  v("id", r.id);
  v("sessionId", r.session_id);
  v("initiatorIdentityId", r.initiator_identity_id);
  v("targetIdentityId", r.target_identity_id);
  v("triggerMessageId", r.trigger_message_id);
  v("requestMessageId", r.request_message_id);
  v("responseMessageId", r.response_message_id);
  v("transport", r.transport);
  // A visitor for this record needs a three-argument call as well as the two-argument one; without
  // it these three lines do not compile.
  v("sourceHostId", r.source_host_id, "bridgeHostId");
  v("sourceConversationId", r.source_conversation_id, "bridgeConversationId");
  v("sourceRequestId", r.source_request_id, "bridgeRequestId");
  v("contextPolicy", r.context_policy);
  v("status", r.status);
  v("error", r.error);
}

// updatedAtMs is in CanonicalPresence but not here, while expiresAtMs is in both, so the caller
// can name the expiry but not the update time.
template <class V, RecordOf<UpdateCanonicalPresenceRequest> R>
void describe(V& v, R& r) {
  v("identityId", r.identity_id);
  v("status", r.status);
  v("sessionId", r.session_id);
  v("detail", r.detail);
  v("expiresAtMs", r.expires_at_ms);
}

template <class V, RecordOf<RenameCanonicalSessionRequest> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("title", r.title);
  // The key for the acting identity depends on the request: rename, metadata and role changes use
  // "requestedByIdentityId", adding uses "addedByIdentityId" and removing uses
  // "removedByIdentityId". Code that handles these requests alike cannot count on one name.
  v("requestedByIdentityId", r.requested_by_identity_id);
}

template <class V, RecordOf<UpdateCanonicalSessionMetadataRequest> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("metadata", r.metadata);
  v("requestedByIdentityId", r.requested_by_identity_id);
}

template <class V, RecordOf<AddCanonicalSessionParticipantsRequest> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("identityIds", r.identity_ids);
  v("addedByIdentityId", r.added_by_identity_id);
}

template <class V, RecordOf<RemoveCanonicalSessionParticipantRequest> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("identityId", r.identity_id);
  v("removedByIdentityId", r.removed_by_identity_id);
}

template <class V, RecordOf<SetCanonicalSessionParticipantRoleRequest> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("identityId", r.identity_id);
  v("role", r.role);
  v("requestedByIdentityId", r.requested_by_identity_id);
}

// Only the message is named. The sequence number and the seen time that CanonicalReadCursorDelta
// reports have no key in this request.
template <class V, RecordOf<MarkCanonicalSessionReadRequest> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("identityId", r.identity_id);
  v("messageId", r.message_id);
}

template <class V, RecordOf<AdoptCloudProfileIdentityRequest> R>
void describe(V& v, R& r) {
  v("accountId", r.account_id);
  v("displayName", r.display_name);
  v("avatarKey", r.avatar_key);
  v("profileImageUrl", r.profile_image_url);
}

template <class V, RecordOf<CanonicalGroupMembershipUpdate> R>
void describe(V& v, R& r) {
  v("sessionId", r.session_id);
  v("groupSpaceId", r.group_space_id);
  // This record speaks of contact ids and names, while the add-members request below lists
  // identity ids; the two kinds of id have separate keys and should not be mixed.
  v("addedContactIds", r.added_contact_ids);
  v("addedParticipantNames", r.added_participant_names);
}

template <class V, RecordOf<CanonicalGroupMemberJoinEvent> R>
void describe(V& v, R& r) {
  v("eventId", r.event_id);
  v("memberIdentityId", r.member_identity_id);
  v("createdAtMs", r.created_at_ms);
}

template <class V, RecordOf<AddCanonicalGroupMembersRequest> R>
void describe(V& v, R& r) {
  v("sessions", r.sessions);
  v("identityIds", r.identity_ids);
  v("addedByIdentityId", r.added_by_identity_id);
  v("joinEvents", r.join_events);
}

// The three keys are also keys of CanonicalSessionMessage, so a cursor can be filled from any
// message at hand.
template <class V, RecordOf<CanonicalTimelineCursor> R>
void describe(V& v, R& r) {
  v("createdAtMs", r.created_at_ms);
  v("sequenceNum", r.sequence_num);
  v("id", r.id);
}

template <class V, RecordOf<ClassifyLegacyCloudGroupTitleNoticeRequest> R>
void describe(V& v, R& r) {
  v("cloudMessageId", r.cloud_message_id);
  v("sourceControlKind", r.source_control_kind);
}

template <class V, RecordOf<AgentResponseProjection> R>
void describe(V& v, R& r) {
  v("kind", r.kind);
  v("requestId", r.request_id);
  v("text", r.text);
  v("deliveryState", r.delivery_state);
}

// The chat_sync records live in a nested namespace but have their lists here with the others, so
// one include covers both.
template <class V, RecordOf<chat_sync::ChatSyncApplyRequest> R>
void describe(V& v, R& r) {
  v("accountId", r.account_id);
  v("bootstrap", r.bootstrap);
  v("cursor", r.cursor);
  v("lastStreamSeq", r.last_stream_seq);
  v("conversations", r.conversations);
  v("messages", r.messages);
  v("events", r.events);
}

template <class V, RecordOf<chat_sync::ChatSyncOutboxEnqueueRequest> R>
void describe(V& v, R& r) {
  v("accountId", r.account_id);
  v("operationId", r.operation_id);
  v("payload", r.payload);
}

// accountId and operationId are the same pair the enqueue request carries, which lets a failure
// point at the operation it belongs to without repeating the payload.
template <class V, RecordOf<chat_sync::ChatSyncOutboxFailureRequest> R>
void describe(V& v, R& r) {
  v("accountId", r.account_id);
  v("operationId", r.operation_id);
  v("error", r.error);
  v("retryable", r.retryable);
}

// A type with a field list.
struct AnyFieldVisitor {
  // Accepts any number and type of arguments, so calls with an alias and calls without one both
  // fit, and a failed Described check cannot be the visitor's fault.
  template <class... Args>
  void operator()(Args&&...) {}
};
// Asks only whether a describe overload accepts the type. The overloads declare a void return, so
// their bodies are not compiled for this check, and a misspelt member shows up only once describe
// is really called. Declare a new list before the first check of its type, since a concept must
// give the same answer throughout the program.
template <class T>
concept Described = requires(AnyFieldVisitor& visit, T& record) {
  describe(visit, record);
};

}  // namespace tamsu::desktop::canonical_sessions
