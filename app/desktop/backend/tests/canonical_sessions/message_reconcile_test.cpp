/*
 * Checks how a message arriving from sync is folded into the copy the desktop stored earlier,
 * instead of becoming a second row. Copies are written through append_message_in_db, then synced
 * requests go through append_or_reconcile_message_from_sync on the same connection, so both work
 * on one session_messages table. Two tests call select_optimistic_message_id directly to pin which
 * copy is picked, and one calls message_matches_request. Times are offsets from kNow, the fixture
 * clock's starting point.
 */
#include "tamsu/desktop/canonical_sessions/message_reconcile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/desktop/canonical_sessions/schema.hpp"

namespace tamsu::desktop::canonical_sessions::message_reconcile {
namespace {

using nlohmann::json;
using testing_support::StoreTest;
namespace messages = persistence::messages;

// Milliseconds allowed on either side of the synced time, edge included: a gap of 5000 merges and
// 5001 does not.
constexpr std::int64_t kWindow = 5000;

class ReconcileTest : public StoreTest {
 protected:
  // Session, sender, role and kind are fixed, so two requests differ only in what a test passes or
  // overrides.
  static AppendCanonicalMessageRequest request(std::string text, std::optional<std::int64_t> created,
                                               std::optional<std::string> transport = std::nullopt,
                                               std::optional<std::string> event = std::nullopt) {
    AppendCanonicalMessageRequest r;
    r.session_id = "s1";
    r.sender_identity_id = "human:me";
    r.sender_role = "owner";
    r.message_kind = "text";
    r.content_text = std::move(text);
    r.created_at_ms = created;
    r.source_transport = std::move(transport);
    r.source_event_id = std::move(event);
    return r;
  }
  // The id serves as both row id and source event id, which lets a test address the same copy
  // either way.
  CanonicalSessionMessage optimistic(std::string text, std::int64_t created, std::string id,
                                     std::string sender = "human:me") {
    auto r = request(std::move(text), created, "desktop-chat", id);
    r.id = std::move(id);
    r.sender_identity_id = std::move(sender);
    return *messages::append_message_in_db(conn_, r);
  }
  // A failed sync is reported and yields an empty message, so the caller's checks go on without
  // reading a missing value.
  CanonicalSessionMessage sync(AppendCanonicalMessageRequest r) {
    auto saved = append_or_reconcile_message_from_sync(conn_, std::move(r), "desktop-chat", kWindow);
    EXPECT_TRUE(saved.ok()) << saved.error();
    return saved.ok() ? *saved : CanonicalSessionMessage{};
  }
  std::int64_t count() { return scalar(conn_, "SELECT COUNT(*) FROM session_messages"); }

  session::sqlite::Connection conn_ = open();
};

TEST_F(ReconcileTest, ASyncedMessageMergesWithItsCopyUpToTheWindowEdge) {
  for (std::int64_t gap : {4999, 5000, 5001}) {
    SCOPED_TRACE(gap);
    // Each round needs an empty table, since it stores local-1 again and counts the rows.
    conn_.exec("DELETE FROM session_messages");
    const auto copy = optimistic("hello", kNow, "local-1");
    auto synced = sync(request("hello", kNow + gap, "cloud-self-agent", "m1"));
    if (gap <= kWindow) {
      // The merged row keeps its local identity and place in the sequence, and takes its time and
      // source from the synced message.
      EXPECT_EQ(synced.id, "local-1");
      EXPECT_EQ(synced.sequence_num, copy.sequence_num);
      EXPECT_EQ(synced.created_at_ms, kNow + gap) << "the synced time wins";
      EXPECT_EQ(synced.source_transport, "cloud-self-agent");
      EXPECT_EQ(synced.source_event_id, "m1");
      EXPECT_EQ(count(), 1);
    } else {
      EXPECT_NE(synced.id, "local-1");
      EXPECT_EQ(count(), 2);
    }
  }
}

TEST_F(ReconcileTest, TheNearestCopyWinsThenTheHigherSequence) {
  optimistic("hi", kNow - 3000, "far");
  optimistic("hi", kNow + 1000, "near-low");
  optimistic("hi", kNow - 1000, "near-high");
  // The distances from kNow are 3000, 1000 and 1000; the tie goes to near-high because it was
  // appended last and has the higher sequence.
  EXPECT_EQ(*select_optimistic_message_id(conn_, request("hi", kNow), "desktop-chat", kNow, kWindow), "near-high");
  // Around kNow - 3100 the order turns: far is 100 away, near-high 2100 and near-low 4100.
  EXPECT_EQ(*select_optimistic_message_id(conn_, request("hi", kNow), "desktop-chat", kNow - 3100, kWindow), "far");
  EXPECT_EQ(*select_optimistic_message_id(conn_, request("other", kNow), "desktop-chat", kNow, kWindow), std::nullopt);
  // The transport must match as a whole; a longer name that starts the same finds nothing.
  EXPECT_EQ(*select_optimistic_message_id(conn_, request("hi", kNow), "desktop-chat-ui", kNow, kWindow), std::nullopt);
}

TEST_F(ReconcileTest, TheLocalHumanAliasCountsAsTheSameSender) {
  const std::string profile = ensure_local_profile(conn_)->id;
  // The alias is stored with spaces around it, so the match below depends on trimming it.
  auto st = conn_.prepare("UPDATE local_profile SET human_identity_id = ' human:acct_1 ' WHERE id = ?1");
  st.bind(1, profile);
  st.run();
  // Both copies share text and time, which leaves the sender as the only thing to choose by.
  optimistic("hi", kNow, "stranger", "human:someone");
  optimistic("hi", kNow, "aliased", "human:" + profile);
  auto r = request("hi", kNow);
  r.sender_identity_id = "human:acct_1";
  EXPECT_EQ(*select_optimistic_message_id(conn_, r, "desktop-chat", kNow, kWindow), "aliased");
  r.sender_identity_id = "human:acct_2";
  EXPECT_EQ(*select_optimistic_message_id(conn_, r, "desktop-chat", kNow, kWindow), std::nullopt);
}

TEST_F(ReconcileTest, ASourceMatchedDuplicateGivesWayToTheCopy) {
  optimistic("hello", kNow, "local-1");
  // Stored by an earlier sync before the copy was recognisable.
  auto early = request("hello ", kNow, "cloud-self-agent", "m1");
  early.id = "dup";
  ASSERT_TRUE(messages::append_message_in_db(conn_, early).ok());
  // This request matches dup by its source and local-1 by its text. The local copy survives, takes
  // over event m1, and dup is deleted.
  auto merged = sync(request("hello", kNow + 10, "cloud-self-agent", "m1"));
  EXPECT_EQ(merged.id, "local-1");
  EXPECT_EQ(merged.source_event_id, "m1");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(*messages::select_message(conn_, "dup"), std::nullopt);
}

TEST_F(ReconcileTest, ARepeatedSyncWritesNothingEvenWithoutACreatedTime) {
  auto first = sync(request("note", kNow - 60'000, "cloud-self-agent", "m1"));
  // With the clock moved, an unchanged updated_at_ms shows that the repeat wrote nothing.
  advance_ms(2000);
  auto again = sync(request("note", kNow - 60'000, "cloud-self-agent", "m1"));
  EXPECT_EQ(again.updated_at_ms, first.updated_at_ms);
  auto untimed = sync(request("note", std::nullopt, "cloud-self-agent", "m1"));
  EXPECT_EQ(untimed.created_at_ms, kNow - 60'000) << "keeps its place in the timeline";
  EXPECT_EQ(untimed.updated_at_ms, first.updated_at_ms);

  // Changed text does cause a write: the update time becomes kNow + 2000 and the hash is
  // recomputed, while the created time stays.
  auto edited = sync(request("edited", std::nullopt, "cloud-self-agent", "m1"));
  EXPECT_EQ(edited.content_text, "edited");
  EXPECT_EQ(edited.created_at_ms, kNow - 60'000);
  EXPECT_EQ(edited.updated_at_ms, kNow + 2000);
  EXPECT_EQ(edited.content_hash, messages::message_content_hash("edited", std::nullopt));
}

TEST_F(ReconcileTest, AnUntimedSyncOntoACopyKeepsTheCopysTime) {
  // The copy is 2000 ms older than the clock, well within the window for a request that brings no
  // time.
  optimistic("hello", kNow - 2000, "local-1");
  auto merged = sync(request("hello", std::nullopt, "cloud-self-agent", "m1"));
  EXPECT_EQ(merged.id, "local-1");
  EXPECT_EQ(merged.created_at_ms, kNow - 2000);
}

TEST_F(ReconcileTest, ASyncFromTheLocalTransportNeverDeletes) {
  optimistic("hello", kNow, "local-1");
  optimistic("hello", kNow + 100, "local-2");
  // The request names local-2 as its own source, so that row is updated in place and its neighbour
  // local-1 is left alone.
  auto r = request("hello!", kNow + 100, "desktop-chat", "local-2");
  auto updated = sync(r);
  EXPECT_EQ(updated.id, "local-2");
  EXPECT_EQ(updated.content_text, "hello!");
  EXPECT_EQ(count(), 2);
}

TEST_F(ReconcileTest, MatchingComparesTheCleanedRequest) {
  const auto stored = optimistic("hello", kNow, "local-1");
  // Padding, letter case and a blank parent disappear in cleaning, so this still equals the stored
  // copy.
  auto same = request("hello", kNow, " desktop-chat ", "local-1 ");
  same.status = " SENT ";
  same.parent_message_id = " ";
  EXPECT_TRUE(message_matches_request(stored, same, kNow));
  EXPECT_FALSE(message_matches_request(stored, same, kNow + 1));
  // An empty object is a value, not absent content, so it counts as a difference.
  same.content = json::object();
  EXPECT_FALSE(message_matches_request(stored, same, kNow));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::message_reconcile
