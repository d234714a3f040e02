#include "tamsu/desktop/canonical_sessions/models.hpp"

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"

namespace tamsu::desktop::canonical_sessions {

namespace json = core::json;
using nlohmann::ordered_json;

namespace {

ordered_json opt(const OptionalText& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt(const OptionalInt& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
// A free-form value keeps the sorted keys of its tree.
ordered_json opt(const OptionalTree& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

template <class T>
ordered_json list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

ordered_json list(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

ordered_json to_json(const CanonicalLocalProfile& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["displayName"] = opt(r.display_name);
  o["humanIdentityId"] = opt(r.human_identity_id);
  o["activeAgentIdentityId"] = opt(r.active_agent_identity_id);
  o["storageRoot"] = r.storage_root;
  o["createdAtMs"] = r.created_at_ms;
  o["updatedAtMs"] = r.updated_at_ms;
  return o;
}

ordered_json to_json(const CanonicalIdentity& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["displayName"] = r.display_name;
  o["ownerIdentityId"] = opt(r.owner_identity_id);
  o["source"] = r.source;
  o["sourceHostId"] = opt(r.source_host_id);
  o["sourceIdentityId"] = opt(r.bridge_node_id);
  o["humanId"] = opt(r.human_id);
  o["agentId"] = opt(r.agent_id);
  o["avatarKey"] = r.avatar_key;
  o["profileImageUrl"] = opt(r.profile_image_url);
  o["metadata"] = opt(r.metadata);
  o["createdAtMs"] = r.created_at_ms;
  o["updatedAtMs"] = r.updated_at_ms;
  return o;
}

ordered_json to_json(const CanonicalSession& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["kind"] = r.kind;
  o["title"] = r.title;
  o["status"] = r.status;
  o["createdByIdentityId"] = r.created_by_identity_id;
  o["primaryIdentityId"] = opt(r.primary_identity_id);
  o["projectId"] = opt(r.project_id);
  o["projectName"] = opt(r.project_name);
  o["relationshipIdentityId"] = opt(r.relationship_identity_id);
  o["metadata"] = opt(r.metadata);
  o["createdAtMs"] = r.created_at_ms;
  o["updatedAtMs"] = r.updated_at_ms;
  o["lastMessageAtMs"] = opt(r.last_message_at_ms);
  return o;
}

ordered_json to_json(const CanonicalPresence& r) {
  ordered_json o = ordered_json::object();
  o["identityId"] = r.identity_id;
  o["status"] = r.status;
  o["sessionId"] = opt(r.session_id);
  o["detail"] = opt(r.detail);
  o["updatedAtMs"] = r.updated_at_ms;
  o["expiresAtMs"] = opt(r.expires_at_ms);
  return o;
}

ordered_json to_json(const CanonicalSessionMessage& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["sessionId"] = r.session_id;
  o["senderIdentityId"] = r.sender_identity_id;
  o["senderRole"] = r.sender_role;
  o["messageKind"] = r.message_kind;
  o["contentText"] = r.content_text;
  o["content"] = opt(r.content);
  o["parentMessageId"] = opt(r.parent_message_id);
  o["delegatedExchangeId"] = opt(r.delegated_exchange_id);
  o["status"] = r.status;
  o["sequenceNum"] = r.sequence_num;
  o["createdAtMs"] = r.created_at_ms;
  o["updatedAtMs"] = r.updated_at_ms;
  o["contentHash"] = opt(r.content_hash);
  o["sourceTransport"] = opt(r.source_transport);
  o["sourceEventId"] = opt(r.source_event_id);
  return o;
}

ordered_json to_json(const CanonicalSessionParticipant& r) {
  ordered_json o = ordered_json::object();
  o["sessionId"] = r.session_id;
  o["identityId"] = r.identity_id;
  o["role"] = r.role;
  o["state"] = r.state;
  o["addedByIdentityId"] = opt(r.added_by_identity_id);
  o["addedAtMs"] = r.added_at_ms;
  o["lastSeenAtMs"] = opt(r.last_seen_at_ms);
  o["lastReadMessageId"] = opt(r.last_read_message_id);
  o["lastReadSequenceNum"] = opt(r.last_read_sequence_num);
  o["metadata"] = opt(r.metadata);
  return o;
}

ordered_json to_json(const CanonicalDelegatedExchange& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["sessionId"] = r.session_id;
  o["initiatorIdentityId"] = r.initiator_identity_id;
  o["targetIdentityId"] = r.target_identity_id;
  o["triggerMessageId"] = opt(r.trigger_message_id);
  o["requestMessageId"] = opt(r.request_message_id);
  o["responseMessageId"] = opt(r.response_message_id);
  o["transport"] = r.transport;
  o["sourceHostId"] = opt(r.bridge_host_id);
  o["sourceConversationId"] = opt(r.bridge_conversation_id);
  o["sourceRequestId"] = opt(r.bridge_request_id);
  o["contextPolicy"] = r.context_policy;
  o["status"] = r.status;
  o["error"] = opt(r.error);
  o["createdAtMs"] = r.created_at_ms;
  o["updatedAtMs"] = r.updated_at_ms;
  return o;
}

ordered_json to_json(const CanonicalContextSnapshot& r) {
  ordered_json o = ordered_json::object();
  o["id"] = r.id;
  o["profileId"] = r.profile_id;
  o["sessionId"] = r.session_id;
  o["agentIdentityId"] = r.agent_identity_id;
  o["provider"] = r.provider;
  o["model"] = r.model;
  o["promptHash"] = r.prompt_hash;
  o["projectContextHash"] = opt(r.project_context_hash);
  o["participantHash"] = r.participant_hash;
  o["uptoMessageId"] = opt(r.upto_message_id);
  o["messageRangeHash"] = r.message_range_hash;
  o["summaryText"] = opt(r.summary_text);
  o["summaryJson"] = opt(r.summary_json);
  o["tokenCount"] = opt(r.token_count);
  o["createdAtMs"] = r.created_at_ms;
  o["invalidatedAtMs"] = opt(r.invalidated_at_ms);
  return o;
}

ordered_json to_json(const CanonicalSessionSummary& r) {
  ordered_json o = ordered_json::object();
  o["sessionId"] = r.session_id;
  o["messageCount"] = r.message_count;
  o["latestMessage"] = r.latest_message ? to_json(*r.latest_message) : ordered_json(nullptr);
  o["contextSnapshotCount"] = r.context_snapshot_count;
  return o;
}

ordered_json to_json(const CanonicalMessageSourceRef& r) {
  ordered_json o = ordered_json::object();
  o["sourceTransport"] = r.source_transport;
  o["sourceEventId"] = r.source_event_id;
  return o;
}

ordered_json to_json(const LegacyCloudGroupTitleNoticeSessionRepair& r) {
  ordered_json o = ordered_json::object();
  o["sessionId"] = r.session_id;
  o["lastMessageAtMs"] = opt(r.last_message_at_ms);
  o["replacedThroughAtMs"] = r.replaced_through_at_ms;
  return o;
}

ordered_json to_json(const OpenCanonicalSessionFastResult& r) {
  ordered_json o = ordered_json::object();
  o["session"] = to_json(r.session);
  o["participants"] = list(r.participants);
  return o;
}

ordered_json to_json(const CanonicalGroupMembershipDelta& r) {
  ordered_json o = ordered_json::object();
  o["sessions"] = list(r.sessions);
  o["participants"] = list(r.participants);
  o["messages"] = list(r.messages);
  return o;
}

ordered_json to_json(const CanonicalProfileIdentityDelta& r) {
  ordered_json o = ordered_json::object();
  o["profile"] = to_json(r.profile);
  o["identity"] = to_json(r.identity);
  o["previousIdentityId"] = opt(r.previous_identity_id);
  o["groupSelfSessionIds"] = list(r.group_self_session_ids);
  return o;
}

ordered_json to_json(const CanonicalMessageDeliveryDelta& r) {
  ordered_json o = ordered_json::object();
  o["messageId"] = r.message_id;
  o["sessionId"] = r.session_id;
  o["status"] = r.status;
  o["deliveryState"] = r.delivery_state;
  o["deliveredRecipientIds"] = list(r.delivered_recipient_ids);
  o["pendingRecipientIds"] = list(r.pending_recipient_ids);
  o["exhaustedRecipientIds"] = list(r.exhausted_recipient_ids);
  o["updatedAtMs"] = r.updated_at_ms;
  o["contentHash"] = r.content_hash;
  o["sessionUpdatedAtMs"] = r.session_updated_at_ms;
  o["sessionLastMessageAtMs"] = opt(r.session_last_message_at_ms);
  return o;
}

ordered_json to_json(const CanonicalReadCursorDelta& r) {
  ordered_json o = ordered_json::object();
  o["sessionId"] = r.session_id;
  o["identityId"] = r.identity_id;
  o["lastSeenAtMs"] = r.last_seen_at_ms;
  o["lastReadMessageId"] = opt(r.last_read_message_id);
  o["lastReadSequenceNum"] = opt(r.last_read_sequence_num);
  return o;
}

ordered_json to_json(const CanonicalMessagePage& r) {
  ordered_json o = ordered_json::object();
  o["sessionId"] = r.session_id;
  o["messages"] = list(r.messages);
  o["oldestSequenceNum"] = opt(r.oldest_sequence_num);
  o["newestSequenceNum"] = opt(r.newest_sequence_num);
  o["hasOlder"] = r.has_older;
  return o;
}

ordered_json to_json(const ClassifyLegacyCloudGroupTitleNoticesResponse& r) {
  ordered_json o = ordered_json::object();
  o["messages"] = list(r.messages);
  o["sessionRepairs"] = list(r.session_repairs);
  return o;
}

// Reading -------------------------------------------------------------------

namespace {

using Read = std::function<void(const json::Value&)>;

// One record's fields in declaration order. A field with an alias is matched
// under both names in the object form; the positional form has one slot each.
class Fields {
 public:
  Fields& text(std::string_view key, std::string& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_string(v); });
  }
  Fields& opt_text(std::string_view key, OptionalText& out, std::string_view alias = {}) {
    return add(
        key, json::Optional, [&out](const json::Value& v) { out = json::read_optional(v, json::read_string); }, alias);
  }
  Fields& integer(std::string_view key, std::int64_t& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_i64(v); });
  }
  Fields& opt_integer(std::string_view key, OptionalInt& out) {
    return add(key, json::Optional, [&out](const json::Value& v) { out = json::read_optional(v, json::read_i64); });
  }
  Fields& boolean(std::string_view key, bool& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_bool(v); });
  }
  Fields& texts(std::string_view key, std::vector<std::string>& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_string_list(v); });
  }
  // Any value; null is a present value.
  Fields& value(std::string_view key, core::json::Tree& out) {
    return add(key, json::Required, [&out](const json::Value& v) { out = json::read_tree(v); });
  }
  Fields& opt_value(std::string_view key, OptionalTree& out) {
    return add(key, json::Optional, [&out](const json::Value& v) {
      if (v.is_null()) {
        out.reset();
      } else {
        out = json::read_tree(v);
      }
    });
  }
  // A list whose missing key (or missing trailing element) reads as empty.
  Fields& defaulted_values(std::string_view key, std::vector<core::json::Tree>& out) {
    return add(key, json::Defaulted, [&out](const json::Value& v) {
      out.clear();
      for (const auto& item : json::read_seq(v, json::read_tree)) out.emplace_back(item);
    });
  }
  template <class T>
  Fields& records(std::string_view key, std::vector<T>& out) {
    return add(key, json::Required, [&out](const json::Value& v) {
      out = json::read_seq(v, [](const json::Value& item) {
        T record;
        read_request(item, record);
        return record;
      });
    });
  }

  void read(const json::Value& v, std::string_view name) const {
    json::StructOptions options;
    options.positional = true;
    if (!v.is_object() || aliases_.empty()) {
      json::read_struct(v, name, std::span<const json::Field>(fields_), options);
      return;
    }
    // The object form also knows the aliases: each shares its field's reader,
    // and a field met under both names is a duplicate of its first name.
    std::vector<json::Field> all = fields_;
    std::vector<int> seen(fields_.size(), 0);
    for (std::size_t i = 0; i < all.size(); ++i) {
      Read inner = all[i].read;
      std::string_view first = all[i].key;
      all[i].read = [inner, first, &seen, i](const json::Value& x) {
        if (seen[i]++) fail_duplicate(first);
        inner(x);
      };
    }
    for (const auto& [index, alias] : aliases_) {
      Read inner = fields_[index].read;
      std::string_view first = fields_[index].key;
      all.push_back(json::Field{alias, json::Optional, [inner, first, &seen, index = index](const json::Value& x) {
                                  if (seen[index]++) fail_duplicate(first);
                                  inner(x);
                                }});
    }
    json::read_struct(v, name, std::span<const json::Field>(all), options);
  }

 private:
  [[noreturn]] static void fail_duplicate(std::string_view key) {
    throw json::ReadError(json::ReadError::Kind::DuplicateField, "duplicate field `" + std::string(key) + "`");
  }

  Fields& add(std::string_view key, json::Presence presence, Read read, std::string_view alias = {}) {
    if (!alias.empty()) aliases_.emplace_back(fields_.size(), alias);
    fields_.push_back(json::Field{key, presence, std::move(read)});
    return *this;
  }

  std::vector<json::Field> fields_;
  std::vector<std::pair<std::size_t, std::string_view>> aliases_;
};

}  // namespace

void read_request(const json::Value& v, OpenCanonicalSessionRequest& out) {
  Fields()
      .opt_text("id", out.id)
      .text("kind", out.kind)
      .opt_text("title", out.title)
      .opt_text("status", out.status)
      .text("createdByIdentityId", out.created_by_identity_id)
      .opt_text("primaryIdentityId", out.primary_identity_id)
      .opt_text("projectId", out.project_id)
      .opt_text("projectName", out.project_name)
      .opt_text("relationshipIdentityId", out.relationship_identity_id)
      .texts("participantIdentityIds", out.participant_identity_ids)
      .opt_value("metadata", out.metadata)
      .read(v, "OpenCanonicalSessionRequest");
}

void read_request(const json::Value& v, AppendCanonicalMessageRequest& out) {
  Fields()
      .opt_text("id", out.id)
      .text("sessionId", out.session_id)
      .text("senderIdentityId", out.sender_identity_id)
      .text("senderRole", out.sender_role)
      .text("messageKind", out.message_kind)
      .text("contentText", out.content_text)
      .opt_value("content", out.content)
      .opt_integer("createdAtMs", out.created_at_ms)
      .opt_text("parentMessageId", out.parent_message_id)
      .opt_text("delegatedExchangeId", out.delegated_exchange_id)
      .opt_text("status", out.status)
      .opt_text("sourceTransport", out.source_transport)
      .opt_text("sourceEventId", out.source_event_id)
      .read(v, "AppendCanonicalMessageRequest");
}

void read_request(const json::Value& v, UpsertCanonicalIdentityRequest& out) {
  Fields()
      .opt_text("id", out.id)
      .text("kind", out.kind)
      .text("displayName", out.display_name)
      .opt_text("ownerIdentityId", out.owner_identity_id)
      .opt_text("source", out.source)
      .opt_text("sourceHostId", out.source_host_id)
      .opt_text("sourceIdentityId", out.source_identity_id, "bridgeNodeId")
      .opt_text("humanId", out.human_id)
      .opt_text("agentId", out.agent_id)
      .opt_text("avatarKey", out.avatar_key)
      .opt_text("profileImageUrl", out.profile_image_url)
      .opt_value("metadata", out.metadata)
      .read(v, "UpsertCanonicalIdentityRequest");
}

void read_request(const json::Value& v, UpdateCanonicalMessageDeliveryRequest& out) {
  Fields()
      .text("messageId", out.message_id)
      .text("sessionId", out.session_id)
      .text("status", out.status)
      .text("deliveryState", out.delivery_state)
      .texts("deliveredRecipientIds", out.delivered_recipient_ids)
      .texts("pendingRecipientIds", out.pending_recipient_ids)
      .texts("exhaustedRecipientIds", out.exhausted_recipient_ids)
      .read(v, "UpdateCanonicalMessageDeliveryRequest");
}

void read_request(const json::Value& v, CreateCanonicalDelegatedExchangeRequest& out) {
  Fields()
      .opt_text("id", out.id)
      .text("sessionId", out.session_id)
      .text("initiatorIdentityId", out.initiator_identity_id)
      .text("targetIdentityId", out.target_identity_id)
      .opt_text("triggerMessageId", out.trigger_message_id)
      .opt_text("requestMessageId", out.request_message_id)
      .opt_text("responseMessageId", out.response_message_id)
      .opt_text("transport", out.transport)
      .opt_text("sourceHostId", out.source_host_id, "bridgeHostId")
      .opt_text("sourceConversationId", out.source_conversation_id, "bridgeConversationId")
      .opt_text("sourceRequestId", out.source_request_id, "bridgeRequestId")
      .opt_text("contextPolicy", out.context_policy)
      .opt_text("status", out.status)
      .opt_text("error", out.error)
      .read(v, "CreateCanonicalDelegatedExchangeRequest");
}

void read_request(const json::Value& v, UpdateCanonicalPresenceRequest& out) {
  Fields()
      .text("identityId", out.identity_id)
      .text("status", out.status)
      .opt_text("sessionId", out.session_id)
      .opt_text("detail", out.detail)
      .opt_integer("expiresAtMs", out.expires_at_ms)
      .read(v, "UpdateCanonicalPresenceRequest");
}

void read_request(const json::Value& v, RenameCanonicalSessionRequest& out) {
  Fields()
      .text("sessionId", out.session_id)
      .text("title", out.title)
      .opt_text("requestedByIdentityId", out.requested_by_identity_id)
      .read(v, "RenameCanonicalSessionRequest");
}

void read_request(const json::Value& v, UpdateCanonicalSessionMetadataRequest& out) {
  Fields()
      .text("sessionId", out.session_id)
      .value("metadata", out.metadata)
      .opt_text("requestedByIdentityId", out.requested_by_identity_id)
      .read(v, "UpdateCanonicalSessionMetadataRequest");
}

void read_request(const json::Value& v, AddCanonicalSessionParticipantsRequest& out) {
  Fields()
      .text("sessionId", out.session_id)
      .texts("identityIds", out.identity_ids)
      .text("addedByIdentityId", out.added_by_identity_id)
      .read(v, "AddCanonicalSessionParticipantsRequest");
}

void read_request(const json::Value& v, RemoveCanonicalSessionParticipantRequest& out) {
  Fields()
      .text("sessionId", out.session_id)
      .text("identityId", out.identity_id)
      .opt_text("removedByIdentityId", out.removed_by_identity_id)
      .read(v, "RemoveCanonicalSessionParticipantRequest");
}

void read_request(const json::Value& v, SetCanonicalSessionParticipantRoleRequest& out) {
  Fields()
      .text("sessionId", out.session_id)
      .text("identityId", out.identity_id)
      .text("role", out.role)
      .opt_text("requestedByIdentityId", out.requested_by_identity_id)
      .read(v, "SetCanonicalSessionParticipantRoleRequest");
}

void read_request(const json::Value& v, MarkCanonicalSessionReadRequest& out) {
  Fields()
      .text("sessionId", out.session_id)
      .opt_text("identityId", out.identity_id)
      .opt_text("messageId", out.message_id)
      .read(v, "MarkCanonicalSessionReadRequest");
}

void read_request(const json::Value& v, AdoptCloudProfileIdentityRequest& out) {
  Fields()
      .text("accountId", out.account_id)
      .text("displayName", out.display_name)
      .opt_text("avatarKey", out.avatar_key)
      .opt_text("profileImageUrl", out.profile_image_url)
      .read(v, "AdoptCloudProfileIdentityRequest");
}

void read_request(const json::Value& v, CanonicalGroupMembershipUpdate& out) {
  Fields()
      .text("sessionId", out.session_id)
      .text("groupSpaceId", out.group_space_id)
      .texts("addedContactIds", out.added_contact_ids)
      .texts("addedParticipantNames", out.added_participant_names)
      .read(v, "CanonicalGroupMembershipUpdate");
}

void read_request(const json::Value& v, CanonicalGroupMemberJoinEvent& out) {
  Fields()
      .text("eventId", out.event_id)
      .text("memberIdentityId", out.member_identity_id)
      .integer("createdAtMs", out.created_at_ms)
      .read(v, "CanonicalGroupMemberJoinEvent");
}

void read_request(const json::Value& v, AddCanonicalGroupMembersRequest& out) {
  Fields()
      .records("sessions", out.sessions)
      .texts("identityIds", out.identity_ids)
      .text("addedByIdentityId", out.added_by_identity_id)
      .records("joinEvents", out.join_events)
      .read(v, "AddCanonicalGroupMembersRequest");
}

void read_request(const json::Value& v, CanonicalTimelineCursor& out) {
  Fields()
      .integer("createdAtMs", out.created_at_ms)
      .integer("sequenceNum", out.sequence_num)
      .text("id", out.id)
      .read(v, "CanonicalTimelineCursor");
}

void read_request(const json::Value& v, CanonicalMessageSourceRef& out) {
  Fields()
      .text("sourceTransport", out.source_transport)
      .text("sourceEventId", out.source_event_id)
      .read(v, "CanonicalMessageSourceRef");
}

void read_request(const json::Value& v, ClassifyLegacyCloudGroupTitleNoticeRequest& out) {
  Fields()
      .text("cloudMessageId", out.cloud_message_id)
      .text("sourceControlKind", out.source_control_kind)
      .read(v, "ClassifyLegacyCloudGroupTitleNoticeRequest");
}

void chat_sync::read_request(const json::Value& v, chat_sync::ChatSyncApplyRequest& out) {
  Fields()
      .text("accountId", out.account_id)
      .boolean("bootstrap", out.bootstrap)
      .opt_text("cursor", out.cursor)
      .opt_integer("lastStreamSeq", out.last_stream_seq)
      .defaulted_values("conversations", out.conversations)
      .defaulted_values("messages", out.messages)
      .defaulted_values("events", out.events)
      .read(v, "ChatSyncApplyRequest");
}

void chat_sync::read_request(const json::Value& v, chat_sync::ChatSyncOutboxEnqueueRequest& out) {
  Fields()
      .text("accountId", out.account_id)
      .text("operationId", out.operation_id)
      .value("payload", out.payload)
      .read(v, "ChatSyncOutboxEnqueueRequest");
}

void chat_sync::read_request(const json::Value& v, chat_sync::ChatSyncOutboxFailureRequest& out) {
  Fields()
      .text("accountId", out.account_id)
      .text("operationId", out.operation_id)
      .text("error", out.error)
      .boolean("retryable", out.retryable)
      .read(v, "ChatSyncOutboxFailureRequest");
}

AgentResponseProjection read_agent_response_projection(std::string_view text) {
  // Parsed as written, so a repeated key is seen by the record reader.
  json::Value v = json::parse(text);
  AgentResponseProjection out;
  Fields()
      .text("kind", out.kind)
      .text("requestId", out.request_id)
      .text("text", out.text)
      .opt_text("deliveryState", out.delivery_state)
      .read(v, "AgentResponseProjection");
  return out;
}

}  // namespace tamsu::desktop::canonical_sessions
