/*
 * Pins the JSON text that canonical records are written as, and the rules and error messages for
 * reading requests back. The writing test compares whole strings, so a renamed, reordered or
 * dropped key fails it. The reading tests pass parsed trees to read_request_tree, with read_error
 * turning a refusal into a string that fits a table. The agent response projection is read from
 * raw text instead, because a repeated key is no longer visible once the text is a tree.
 */
#include "tamsu/desktop/canonical_sessions/models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"

namespace tamsu::desktop::canonical_sessions {
namespace {

using nlohmann::json;

// Most records are default-built, so the expected text also fixes the defaults: empty strings,
// zeros, empty lists, and null for an optional without a value.
TEST(CanonicalRecordsTest, EveryKeyInOrderWithNullForAbsentValues) {
  CanonicalSessionMessage message;
  message.id = "m";
  // The keys are out of order on purpose. nlohmann::json sorts object keys, so the content is
  // written as a (c, d) and then b, although the record's own keys keep their declared order.
  message.content = json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  CanonicalSessionParticipant participant;
  CanonicalSession session;
  CanonicalIdentity identity;
  // The field is called bridge_node_id here but is written under the key sourceIdentityId.
  identity.bridge_node_id = "node-7";
  CanonicalLocalProfile profile;
  // Each pair holds the written text and the expected text. Neighbouring raw strings join into one
  // literal, so the line breaks are not part of the expected JSON. For two records that nest
  // others, only the first 12 characters are compared, enough to show which key comes first.
  const std::pair<std::string, std::string> cases[] = {
      {to_json_text(profile),
       R"({"id":"","displayName":null,"humanIdentityId":null,"activeAgentIdentityId":null,"storageRoot":"",)"
       R"("createdAtMs":0,"updatedAtMs":0})"},
      {to_json_text(identity),
       R"({"id":"","kind":"","displayName":"","ownerIdentityId":null,"source":"","sourceHostId":null,)"
       R"("sourceIdentityId":"node-7","humanId":null,"agentId":null,"avatarKey":"","profileImageUrl":null,)"
       R"("metadata":null,"createdAtMs":0,"updatedAtMs":0})"},
      {to_json_text(session),
       R"({"id":"","kind":"","title":"","status":"","createdByIdentityId":"","primaryIdentityId":null,)"
       R"("projectId":null,"projectName":null,"relationshipIdentityId":null,"metadata":null,"createdAtMs":0,)"
       R"("updatedAtMs":0,"lastMessageAtMs":null})"},
      {to_json_text(CanonicalPresence{}),
       R"({"identityId":"","status":"","sessionId":null,"detail":null,"updatedAtMs":0,"expiresAtMs":null})"},
      {to_json_text(message),
       R"({"id":"m","sessionId":"","senderIdentityId":"","senderRole":"","messageKind":"","contentText":"",)"
       R"("content":{"a":{"c":3,"d":2},"b":1},"parentMessageId":null,"delegatedExchangeId":null,"status":"",)"
       R"("sequenceNum":0,"createdAtMs":0,"updatedAtMs":0,"contentHash":null,"sourceTransport":null,)"
       R"("sourceEventId":null})"},
      {to_json_text(participant),
       R"({"sessionId":"","identityId":"","role":"","state":"","addedByIdentityId":null,"addedAtMs":0,)"
       R"("lastSeenAtMs":null,"lastReadMessageId":null,"lastReadSequenceNum":null,"metadata":null})"},
      {to_json_text(CanonicalDelegatedExchange{}),
       R"({"id":"","sessionId":"","initiatorIdentityId":"","targetIdentityId":"","triggerMessageId":null,)"
       R"("requestMessageId":null,"responseMessageId":null,"transport":"","sourceHostId":null,)"
       R"("sourceConversationId":null,"sourceRequestId":null,"contextPolicy":"","status":"","error":null,)"
       R"("createdAtMs":0,"updatedAtMs":0})"},
      {to_json_text(CanonicalContextSnapshot{}),
       R"({"id":"","profileId":"","sessionId":"","agentIdentityId":"","provider":"","model":"","promptHash":"",)"
       R"("projectContextHash":null,"participantHash":"","uptoMessageId":null,"messageRangeHash":"",)"
       R"("summaryText":null,"summaryJson":null,"tokenCount":null,"createdAtMs":0,"invalidatedAtMs":null})"},
      {to_json_text(CanonicalSessionSummary{}),
       R"({"sessionId":"","messageCount":0,"latestMessage":null,"contextSnapshotCount":0})"},
      {to_json_text(CanonicalMessageSourceRef{"t", "e"}), R"({"sourceTransport":"t","sourceEventId":"e"})"},
      {to_json_text(LegacyCloudGroupTitleNoticeSessionRepair{}),
       R"({"sessionId":"","lastMessageAtMs":null,"replacedThroughAtMs":0})"},
      {to_json_text(OpenCanonicalSessionFastResult{}).substr(0, 12), R"({"session":{)"},
      {to_json_text(CanonicalGroupMembershipDelta{}), R"({"sessions":[],"participants":[],"messages":[]})"},
      {to_json_text(CanonicalProfileIdentityDelta{}).substr(0, 12), R"({"profile":{)"},
      {to_json_text(CanonicalMessageDeliveryDelta{}),
       R"({"messageId":"","sessionId":"","status":"","deliveryState":"","deliveredRecipientIds":[],)"
       R"("pendingRecipientIds":[],"exhaustedRecipientIds":[],"updatedAtMs":0,"contentHash":"",)"
       R"("sessionUpdatedAtMs":0,"sessionLastMessageAtMs":null})"},
      {to_json_text(CanonicalReadCursorDelta{}),
       R"({"sessionId":"","identityId":"","lastSeenAtMs":0,"lastReadMessageId":null,"lastReadSequenceNum":null})"},
      {to_json_text(CanonicalMessagePage{}),
       R"({"sessionId":"","messages":[],"oldestSequenceNum":null,"newestSequenceNum":null,"hasOlder":false})"},
      {to_json_text(ClassifyLegacyCloudGroupTitleNoticesResponse{}), R"({"messages":[],"sessionRepairs":[]})"},
  };
  // EXPECT rather than ASSERT lets one run report every record that differs.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

  CanonicalProfileIdentityDelta delta;
  delta.group_self_session_ids = {"s1"};
  // The tree must keep insertion order. A sorted one would put groupSelfSessionIds first, and the
  // key list below would fail.
  auto tree = to_json(delta);
  std::vector<std::string> keys;
  for (const auto& item : tree.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "identity", "previousIdentityId", "groupSelfSessionIds"}));
  // An identity that was not replaced still gets its key, with null as the value.
  EXPECT_EQ(tree["previousIdentityId"], nullptr);
  EXPECT_EQ(tree["groupSelfSessionIds"].dump(), R"(["s1"])");
  OpenCanonicalSessionFastResult fast;
  fast.participants.resize(1);
  auto fast_json = to_json(fast);
  // Sorted keys would start with participants, so this check also depends on insertion order.
  EXPECT_EQ(fast_json.begin().key(), "session");
  EXPECT_EQ(fast_json["participants"].size(), 1u);
}

// The reading error of one request text: "" when it reads.
template <class T>
std::string read_error(const std::string& text) {
  // Only ReadError becomes text. A syntax error from json::parse is a different exception, so a
  // malformed test string fails the test instead of passing for a reading error.
  try {
    read_request_tree<T>(json::parse(text));
    return "";
  } catch (const core::json::ReadError& e) {
    return e.message();
  }
}

// A required field must be present and not null, except that metadata in
// UpdateCanonicalSessionMetadataRequest may be null but not left out. Unknown keys such as extra
// are ignored. sourceIdentityId and bridgeNodeId name the same field, so giving both is a
// duplicate even when the values agree or one is null.
TEST(CanonicalRequestsTest, ReadingRulesAndErrors) {
  // Two of the three required fields, without braces, so each case can add its own ending and
  // isolate participantIdentityIds.
  const std::string open = R"("kind":"group","createdByIdentityId":"me")";
  // An empty string in the second place means the request reads. The number 9223372036854775808 is
  // one above the largest int64, so it is an invalid value, while 1.5 and "10" are invalid types.
  // A request may also be an array in field order. ChatSyncApplyRequest accepts four of its seven
  // elements because the last three may be left out; with three it fails, and the message still
  // names the full seven. A list field may be absent but not null.
  const std::pair<std::string, std::string> cases[] = {
      {read_error<OpenCanonicalSessionRequest>("{" + open + "}"), "missing field `participantIdentityIds`"},
      {read_error<OpenCanonicalSessionRequest>("{" + open + R"(,"participantIdentityIds":[],"extra":1})"), ""},
      {read_error<OpenCanonicalSessionRequest>("{" + open + R"(,"participantIdentityIds":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {read_error<OpenCanonicalSessionRequest>(
           R"({"kind":null,"createdByIdentityId":"me","participantIdentityIds":[]})"),
       "invalid type: unit value, expected a string"},
      {read_error<UpsertCanonicalIdentityRequest>(
           R"({"kind":"human","displayName":"A","sourceIdentityId":"n","bridgeNodeId":"n"})"),
       "duplicate field `sourceIdentityId`"},
      {read_error<UpsertCanonicalIdentityRequest>(
           R"({"kind":"human","displayName":"A","bridgeNodeId":"n","sourceIdentityId":null})"),
       "duplicate field `sourceIdentityId`"},
      {read_error<AppendCanonicalMessageRequest>(
           R"({"sessionId":"s","senderIdentityId":"h","senderRole":"user","messageKind":"text","contentText":"",)"
           R"("createdAtMs":1.5})"),
       "invalid type: floating point `1.5`, expected i64"},
      {read_error<AppendCanonicalMessageRequest>(
           R"({"sessionId":"s","senderIdentityId":"h","senderRole":"user","messageKind":"text","contentText":"",)"
           R"("createdAtMs":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_error<UpdateCanonicalPresenceRequest>(R"({"identityId":"h","status":"x","expiresAtMs":"10"})"),
       "invalid type: string \"10\", expected i64"},
      {read_error<UpdateCanonicalSessionMetadataRequest>(R"({"sessionId":"s","metadata":null})"), ""},
      {read_error<UpdateCanonicalSessionMetadataRequest>(R"({"sessionId":"s"})"), "missing field `metadata`"},
      {read_error<CanonicalMessageSourceRef>(R"(["t"])"),
       "invalid length 1, expected struct CanonicalMessageSourceRef with 2 elements"},
      {read_error<CanonicalMessageSourceRef>(R"(["t","e","x"])"), "invalid length 3, expected fewer elements in array"},
      {read_error<chat_sync::ChatSyncApplyRequest>(R"({"accountId":"a","bootstrap":true,"events":null})"),
       "invalid type: unit value, expected a sequence"},
      {read_error<chat_sync::ChatSyncApplyRequest>(R"(["a",false,null,null])"), ""},
      {read_error<chat_sync::ChatSyncApplyRequest>(R"(["a",false,null])"),
       "invalid length 3, expected struct ChatSyncApplyRequest with 7 elements"},
      {read_error<chat_sync::ChatSyncOutboxFailureRequest>(
           R"({"accountId":"a","operationId":"o","error":"e","retryable":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {read_error<AddCanonicalGroupMembersRequest>(
           R"({"sessions":[{"sessionId":"s","groupSpaceId":"g","addedContactIds":[]}],"identityIds":[],)"
           R"("addedByIdentityId":"a","joinEvents":[]})"),
       "missing field `addedParticipantNames`"},
  };
  // The messages are compared word for word, so a change of wording in the reader has to be
  // repeated here.
  for (const auto& [error, expected] : cases) EXPECT_EQ(error, expected);
}

TEST(CanonicalRequestsTest, ValuesAliasesAndTheArrayForm) {
  // The alias bridgeNodeId fills source_identity_id, and its spaces survive because cleaning
  // happens after reading.
  auto identity = read_request_tree<UpsertCanonicalIdentityRequest>(
      json::parse(R"({"kind":" Human ","displayName":"A","bridgeNodeId":" n ","avatarKey":null,"metadata":null})"));
  EXPECT_EQ(identity.kind, " Human ") << "nothing is trimmed while reading";
  EXPECT_EQ(identity.source_identity_id, " n ");
  EXPECT_EQ(identity.avatar_key, std::nullopt);
  EXPECT_FALSE(identity.metadata.has_value()) << "an optional null is absent";

  // Both bridge names are aliases here too: bridgeRequestId fills source_request_id and
  // bridgeHostId fills source_host_id.
  auto exchange = read_request_tree<CreateCanonicalDelegatedExchangeRequest>(
      json::parse(R"({"sessionId":"s","initiatorIdentityId":"i","targetIdentityId":"t","bridgeRequestId":"r",)"
                  R"("bridgeHostId":"h"})"));
  EXPECT_EQ(exchange.source_request_id, "r");
  EXPECT_EQ(exchange.source_host_id, "h");

  // The same request is read as an object and as an array, and both must give the same fields.
  auto from_object = read_request_tree<OpenCanonicalSessionRequest>(
      json::parse(R"({"id":null,"kind":"group","title":"T","createdByIdentityId":"me","participantIdentityIds":["a"],)"
                  R"("metadata":{"x":1}})"));
  // Position alone decides the field: slot 0 is the id, 1 the kind, 2 the title, 4 the creator, 9
  // the participants and 10 the metadata. A field inserted in the middle would shift every later
  // slot, and the nulls hold the places of optional fields.
  auto from_array = read_request_tree<OpenCanonicalSessionRequest>(
      json::parse(R"([null,"group","T",null,"me",null,null,null,null,["a"],{"x":1}])"));
  EXPECT_EQ(to_json_text(CanonicalSession{}), to_json_text(CanonicalSession{}));
  EXPECT_EQ(from_object.kind, from_array.kind);
  EXPECT_EQ(from_object.title, from_array.title);
  EXPECT_EQ(from_object.participant_identity_ids, from_array.participant_identity_ids);
  EXPECT_EQ(from_object.metadata, from_array.metadata);
  EXPECT_EQ(from_array.id, std::nullopt);

  // Omitted conversations read as an empty list. A null inside events is kept as an element,
  // giving a size of 2, and a negative sequence number is accepted.
  auto apply = read_request_tree<chat_sync::ChatSyncApplyRequest>(
      json::parse(R"({"accountId":"a","bootstrap":false,"lastStreamSeq":-5,"events":[{"type":"x"},null]})"));
  EXPECT_TRUE(apply.conversations.empty());
  EXPECT_EQ(apply.events.size(), 2u);
  EXPECT_EQ(apply.last_stream_seq, -5);

  auto metadata =
      read_request_tree<UpdateCanonicalSessionMetadataRequest>(json::parse(R"({"sessionId":"s","metadata":null})"));
  // Here null is a value in its own right: the field is present and holds JSON null, unlike the
  // optional metadata of an identity, where null reads as absent.
  EXPECT_TRUE(metadata.metadata->is_null());
}

TEST(CanonicalRequestsTest, AgentResponseProjectionRefusesARepeatedKey) {
  // The unknown key x is ignored and the missing deliveryState stays empty, so strictness about
  // repeats does not extend to extra keys.
  auto p = read_agent_response_projection(R"({"kind":"agent-response","requestId":"r","text":"hi","x":1})");
  EXPECT_EQ(p.kind, "agent-response");
  EXPECT_EQ(p.delivery_state, std::nullopt);
  // json::parse alone would accept this and keep one of the two kinds; the reader has to refuse
  // it.
  EXPECT_THROW(read_agent_response_projection(R"({"kind":"a","kind":"b","requestId":"r","text":""})"),
               core::json::ReadError);
  // requestId is required, and in the next case deliveryState may be missing but not a number.
  EXPECT_THROW(read_agent_response_projection(R"({"kind":"a","text":""})"), core::json::ReadError);
  EXPECT_THROW(read_agent_response_projection(R"({"kind":"a","requestId":"r","text":"","deliveryState":3})"),
               core::json::ReadError);
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions
