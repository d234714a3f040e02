#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

using namespace testing_support;

std::string agent_response(const json& value) { return envelope_text(kAgentResponsePrefix, value); }
std::string group(const json& value) { return envelope_text(kGroupMessagePrefix, value); }
json group_message(const json& message) { return {{"kind", "group-message"}, {"message", message}}; }

TEST(ChatSyncEnvelope, DecodesOnlyUnpaddedUrlSafeJsonAfterThePrefix) {
  const json value = {{"kind", "agent-response"}};
  EXPECT_EQ(envelope(agent_response(value), kAgentResponsePrefix), value);
  EXPECT_EQ(envelope(agent_response(value), kGroupMessagePrefix), std::nullopt);
  // {"a":1} is seven bytes, so its standard form ends in one "=".
  const std::string padded = std::string(kGroupMessagePrefix) + "eyJhIjoxfQ==";
  EXPECT_EQ(envelope(padded, kGroupMessagePrefix), std::nullopt);
  EXPECT_EQ(envelope(padded.substr(0, padded.size() - 2), kGroupMessagePrefix), json({{"a", 1}}));
  EXPECT_EQ(envelope(std::string(kGroupMessagePrefix) + "eyJhIjoxfR", kGroupMessagePrefix), std::nullopt)
      << "unused bits set";
  EXPECT_EQ(envelope(kGroupMessagePrefix, kGroupMessagePrefix), std::nullopt);
  EXPECT_EQ(envelope(group(json("text")), kGroupMessagePrefix), json("text"));
}

TEST(ChatSyncUnreadPolicy, SelfAgentReplies) {
  const json response = {{"kind", "agent-response"}, {"text", "Done."}};
  auto with = [&](json patch) {
    json r = response;
    r.merge_patch(patch);
    return agent_response(r);
  };
  struct Case {
    std::optional<std::string> text;
    bool reply;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"plain text", false},
      {with(json::object()), true},
      {with({{"deliveryState", "final"}}), true},
      {with({{"deliveryState", 3}}), true},
      {with({{"deliveryState", "processing"}}), false},
      {with({{"deliveryState", "queued"}}), false},
      {with({{"text", " \n "}}), false},
      {with({{"text", 5}}), false},
      {with({{"kind", "agent-status"}}), false},
      {group(group_message({{"senderKind", "agent"}, {"deliveryState", "processing"}})), true},
      {group(group_message({{"senderKind", "human"}})), false},
      {group({{"kind", "group-notice"}, {"message", {{"senderKind", "agent"}}}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(is_self_agent_reply(c.text), c.reply);
  }
}

TEST(ChatSyncUnreadPolicy, UnreadKeys) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {std::nullopt, "m1"},
      {"hello", "m1"},
      {agent_response({{"kind", "agent-response"}}), "m1"},
      {std::string(kGroupMessagePrefix), std::nullopt},
      {std::string(kGroupMessagePrefix) + "!!", std::nullopt},
      {group(group_message({{"id", " g7 "}, {"senderKind", "human"}})), "g7"},
      {group(group_message({{"id", " "}})), "m1"},
      {group(group_message({{"id", 7}})), "m1"},
      {group(group_message({{"id", "g7"}, {"senderKind", "agent"}, {"deliveryState", "processing"}})), std::nullopt},
      {group(group_message({{"id", "g7"}, {"senderKind", "agent"}, {"deliveryState", "queued"}})), std::nullopt},
      {group(group_message({{"id", "g7"}, {"senderKind", "agent"}, {"deliveryState", "delivered"}})), "g7"},
      {group(group_message({{"id", "g7"}, {"senderKind", "human"}, {"deliveryState", "processing"}})), "g7"},
      {group({{"kind", "group-message"}, {"message", nullptr}}), std::nullopt},
      {group({{"kind", "group-message"}}), std::nullopt},
      {group({{"kind", "group-notice"}, {"message", {{"id", "g7"}}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(chat_sync_unread_key("m1", c.text), c.key);
  }
  // Snapshots of one group message under two cloud ids share the key.
  const auto text = group(group_message({{"id", "g7"}}));
  EXPECT_EQ(chat_sync_unread_key("m1", text), chat_sync_unread_key("m2", text));
}

class MessageReadsTest : public ChatSyncTest {
 protected:
  void put(const json& snapshot) {
    auto r = upsert_message(conn_, kAccount, snapshot);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::vector<std::int64_t> sequences(const ChatSyncMessagePage& page) {
    std::vector<std::int64_t> out;
    for (const auto& m : page.messages) out.push_back(m->at("conversation_sequence"));
    return out;
  }
};

TEST_F(MessageReadsTest, PagesFollowTheConversationSequence) {
  for (int seq : {13, 11, 12, 3}) put(message("m" + std::to_string(seq), "c1", seq));
  put(message("x", "c2", 12));

  auto page = load_message_page(conn_, kAccount, "c1", 10, 2);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(sequences(*page), (std::vector<std::int64_t>{11, 12}));
  EXPECT_EQ(page->next_after_sequence, 12);
  EXPECT_TRUE(page->has_more);
  page = load_message_page(conn_, kAccount, "c1", 12, 2);
  EXPECT_EQ(sequences(*page), (std::vector<std::int64_t>{13}));
  EXPECT_EQ(page->next_after_sequence, 13);
  EXPECT_FALSE(page->has_more);
  page = load_message_page(conn_, kAccount, "c1", 13, 2);
  EXPECT_TRUE(page->messages.empty());
  EXPECT_EQ(to_json(*page).dump(), R"({"conversationId":"c1","messages":[],"nextAfterSequence":null,"hasMore":false})");
  page = load_message_page(conn_, kAccount, "c1", std::nullopt, 200);
  EXPECT_EQ(sequences(*page), (std::vector<std::int64_t>{3, 11, 12, 13}));
}

TEST_F(MessageReadsTest, UnreadCountsDistinctKeysAboveTheReadPosition) {
  const json mine = {{"sender_account_id", kAccount}};
  const json theirs = {{"sender_account_id", "acct_b"}};
  const auto group_text = group(group_message({{"id", "g1"}, {"senderKind", "human"}}));
  put(message("read", "c1", 1, 1, theirs));
  put(message("own", "c1", 2, 1, mine));
  put(with_text(message("own-reply", "c1", 3, 1, mine),
                agent_response({{"kind", "agent-response"}, {"text", "Done"}})));
  put(with_text(message("g-a", "c1", 4, 1, theirs), group_text));
  put(with_text(message("g-b", "c1", 5, 1, theirs), group_text));
  put(with_text(message("thinking", "c1", 6, 1, theirs),
                group(group_message({{"id", "g2"}, {"senderKind", "agent"}, {"deliveryState", "queued"}}))));
  put(message("anonymous", "c1", 7, 1, {{"sender_account_id", 5}}));
  put(message("elsewhere", "c2", 8, 1, theirs));
  // own-reply, g1 (twice) and anonymous.
  EXPECT_EQ(*count_unread(conn_, kAccount, "c1", 1), 3);
  EXPECT_EQ(*count_unread(conn_, kAccount, "c1", 0), 4);
  EXPECT_EQ(*count_unread(conn_, kAccount, "c1", 7), 0);
}

TEST_F(MessageReadsTest, PageBoundsAreCheckedCursorFirst) {
  struct Case {
    std::optional<std::int64_t> after;
    std::int64_t limit;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, 0, "Chat sync message page limit must be between 1 and 200"},
      {0, 201, "Chat sync message page limit must be between 1 and 200"},
      {-1, 0, "Chat sync message page cursor must be non-negative"},
  };
  for (const Case& c : cases) {
    auto page = load_message_page(conn_, kAccount, "c1", c.after, c.limit);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), c.error);
  }
}

TEST_F(MessageReadsTest, AStoredSnapshotThatDoesNotParseFailsTheWholeRead) {
  put(message("m1", "c1", 1));
  put(message("m2", "c1", 2));
  conn_.exec("UPDATE chat_sync_messages SET snapshot_json = 'not json' WHERE message_id = 'm2'");
  EXPECT_FALSE(load_message_page(conn_, kAccount, "c1", std::nullopt, 10).ok());
  EXPECT_FALSE(load_recovery_message_ids(conn_, kAccount, "c1").ok());
}

TEST_F(MessageReadsTest, RecoveryIdsLeaveSupersededAgentResponsesOut) {
  auto reply = [](const char* state, const char* text) {
    json r = {{"kind", "agent-response"}, {"requestId", "r1"}, {"text", text}};
    if (state) r["deliveryState"] = state;
    return agent_response(r);
  };
  put(with_text(message("a1", "c1", 1), reply("processing", "Wor")));
  put(message("plain", "c1", 2));
  put(with_text(message("a2", "c1", 3), reply(nullptr, "Working")));
  put(json{{"conversation_id", "c1"}, {"conversation_sequence", 4}, {"version", 1}, {"id", "x"}});
  conn_.exec(
      R"sql(UPDATE chat_sync_messages SET snapshot_json = '{"conversation_sequence":4}' WHERE message_id = 'x')sql");
  auto ids = load_recovery_message_ids(conn_, kAccount, "c1");
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(ids->message_ids, (std::vector<std::string>{"plain", "a2"}));
  EXPECT_EQ(to_json(*ids).dump(), R"({"conversationId":"c1","messageIds":["plain","a2"]})");

  ids = load_recovery_message_ids(conn_, kAccount, "empty");
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->message_ids.empty());
}

TEST_F(MessageReadsTest, DeletedIdsAreTheAccountsTombstones) {
  ASSERT_TRUE(mark_message_deleted(conn_, kAccount, "m1").ok());
  ASSERT_TRUE(mark_message_deleted(conn_, kAccount, "m2").ok());
  ASSERT_TRUE(mark_message_deleted(conn_, "acct_other", "m3").ok());
  auto ids = load_deleted_message_ids(conn_, kAccount);
  ASSERT_TRUE(ids.ok());
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync
