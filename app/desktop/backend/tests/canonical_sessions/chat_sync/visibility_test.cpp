#include "tamsu/desktop/canonical_sessions/chat_sync/visibility.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/chat_sync/chat_sync_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {
namespace {

using namespace testing_support;
using Events = std::vector<core::json::Tree>;

json visibility(json overrides = json::object()) {
  json v = {{"hiddenSessionIds", json::array()},
            {"deletedSessionIds", json::array()},
            {"pinnedSessionIds", json::array()},
            {"mutedSessionIds", json::array()},
            {"unreadSessionIds", json::array()},
            {"pinnedGroupSpaceIds", json::array()},
            {"extra", "kept"}};
  v.update(overrides);
  return v;
}

json snapshot_event(const json& v) { return event("session.visibility.snapshot", {{"visibility", v}}); }
json session_event(const std::string& type, const std::string& session_id) {
  return event(type, {{"sessionId", session_id}});
}

json pin_event(const std::string& event_id, std::int64_t seq, json extra = json::object()) {
  json e = event("session.pin.updated", {{"sessionId", "s1"}}, {{"event_id", event_id}, {"stream_seq", seq}});
  e.update(extra);
  return e;
}

class VisibilityTest : public ChatSyncTest {
 protected:
  void apply(const Events& events, bool reset = false) {
    auto r = apply_visibility_events(conn_, kAccount, events, reset);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void pins(const Events& events, bool reset = false) {
    auto r = apply_pin_events(conn_, kAccount, events, reset);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  json record() {
    auto r = load_visibility(conn_, kAccount);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && *r ? **r : json();
  }
  std::vector<std::string> pin_ids() {
    auto r = load_pin_events(conn_, kAccount);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const json& e : *r) ids.push_back(e["event_id"]);
    }
    return ids;
  }
};

TEST_F(VisibilityTest, AnIncompleteSnapshotFailsTheBatch) {
  json without_spaces = visibility();
  without_spaces.erase("pinnedGroupSpaceIds");
  for (const json& v : {visibility({{"mutedSessionIds", json::array({"s1", 7})}}), without_spaces,
                        visibility({{"hiddenSessionIds", "s1"}}), json("all")}) {
    SCOPED_TRACE(v.dump());
    auto r = apply_visibility_events(conn_, kAccount, {snapshot_event(v)}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Chat visibility snapshot is incomplete");
  }
}

TEST_F(VisibilityTest, IncrementalEventsFollowTheTable) {
  apply({snapshot_event(
      visibility({{"pinnedSessionIds", json::array({"s1", "s2"})}, {"deletedSessionIds", json::array({"s3"})}}))});
  apply({session_event("session.hidden", "s1"), session_event("session.unhidden", "s3"),
         session_event("session.pinned", "s2"), session_event("session.pinned", "s4"),
         session_event("session.pinned", "s2"), session_event("session.muted", "s5"),
         session_event("session.marked_unread", "s5"), session_event("session.deleted", "s5"),
         session_event("session.muted ", "s6"), event("group_space.pinned", {{"groupSpaceId", "g1"}}),
         event("group_space.pinned", {{"sessionId", "s7"}, {"groupSpaceId", "g2"}}),
         event("group_space.pinned", {{"sessionId", 9}, {"groupSpaceId", "g3"}}), session_event("session.muted", ""),
         event("session.muted", json::array({"s8"}))});
  json r = record();
  EXPECT_EQ(r["hiddenSessionIds"], json::array({"s1"}));
  EXPECT_EQ(r["pinnedSessionIds"], json::array({"s4", "s2"})) << "hidden unpins, a repeat moves to the end";
  EXPECT_EQ(r["deletedSessionIds"], json::array({"s5"}));
  EXPECT_EQ(r["mutedSessionIds"], json::array()) << "deleted unmutes; a padded type changes nothing";
  EXPECT_EQ(r["unreadSessionIds"], json::array());
  EXPECT_EQ(r["pinnedGroupSpaceIds"], json::array({"g1", "s7", "g3"}));
  EXPECT_EQ(r["extra"], "kept");
  apply({session_event("session.unpinned", "s4"), session_event("session.unmuted", "x"),
         event("group_space.unpinned", {{"groupSpaceId", "s7"}})});
  EXPECT_EQ(record()["pinnedSessionIds"], json::array({"s2"}));
  EXPECT_EQ(record()["pinnedGroupSpaceIds"], json::array({"g1", "g3"}));
}

TEST_F(VisibilityTest, WithoutARecordOnlyASnapshotStartsOne) {
  apply({session_event("session.muted", "s1")});
  EXPECT_TRUE(record().is_null());
  EXPECT_EQ(count("chat_sync_visibility"), 0);
  apply({session_event("session.muted", "s1"), snapshot_event(visibility()), session_event("session.muted", "s2")});
  EXPECT_EQ(record()["mutedSessionIds"], json::array({"s2"}));

  // A bootstrap starts from nothing: with a snapshot it replaces the record,
  // without one it removes it.
  apply({session_event("session.muted", "s3"), snapshot_event(visibility({{"extra", "new"}}))}, true);
  EXPECT_EQ(record()["mutedSessionIds"], json::array());
  EXPECT_EQ(record()["extra"], "new");
  apply({session_event("session.muted", "s4")}, true);
  EXPECT_EQ(count("chat_sync_visibility"), 0);
}

TEST_F(VisibilityTest, PinEventsAreKeptByEventIdInStreamOrder) {
  pins({pin_event("e2", 5, {{"conversation_id", "c1"}}), pin_event("e1", 5), pin_event("e0", 7),
        event("session.pinned", json::object(), {{"event_id", "ignored"}, {"stream_seq", 1}})});
  EXPECT_EQ(pin_ids(), (std::vector<std::string>{"e1", "e2", "e0"}));
  // A repeat keeps the first conversation and takes the new position and text.
  pins({pin_event(" e2 ", 9, {{"conversation_id", "c2"}})});
  EXPECT_EQ(text(conn_, "SELECT conversation_id || ':' || stream_seq FROM chat_sync_pin_events WHERE event_id = 'e2'"),
            "c1:9");
  EXPECT_EQ(pin_ids().back(), " e2 ") << "the event is kept as sent";

  for (const auto& [bad, sentence] :
       {std::pair{json{{"type", "session.pin.updated"}, {"stream_seq", 1}}, "Chat sync snapshot is missing event_id"},
        std::pair{json{{"type", "session.pin.updated"}, {"event_id", "e9"}, {"stream_seq", 1.5}},
                  "Chat sync snapshot is missing stream_seq"}}) {
    auto r = apply_pin_events(conn_, kAccount, {bad}, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), sentence);
  }
}

TEST_F(VisibilityTest, RemovalsByConversationAndSession) {
  pins({pin_event("e1", 1, {{"conversation_id", "c1"}}), pin_event("e2", 2, {{"conversation_id", "c2"}}),
        pin_event("e3", 3, {{"payload", {{"sessionId", "s9"}}}})});
  pins({event("membership.removed", {{"account_id", "acct_other"}}, {{"conversation_id", "c1"}}),
        event("session.deleted", {{"sessionId", "s9"}}), event("membership.removed", json::object())});
  EXPECT_EQ(pin_ids(), (std::vector<std::string>{"e2"}));
}

TEST_F(VisibilityTest, ABootstrapDropsStalePinsAndMarksTheCacheReady) {
  ASSERT_TRUE(upsert_conversation(conn_, kAccount, conversation("c1", 1)).ok());
  pins({pin_event("bootstrap:session-pin:s1", 1), pin_event("BOOTSTRAP:session-pin:s2", 2),
        pin_event("live", 3, {{"conversation_id", "c1"}}), pin_event("gone", 4, {{"conversation_id", "c2"}}),
        pin_event("free", 5)});
  EXPECT_FALSE(*pin_cache_ready(conn_, kAccount));
  pins({pin_event("bootstrap:session-pin:s3", 6)}, true);
  EXPECT_EQ(pin_ids(), (std::vector<std::string>{"live", "free", "bootstrap:session-pin:s3"}));
  EXPECT_TRUE(*pin_cache_ready(conn_, kAccount));
  pins({}, true);
  pins({event("session.deleted", {{"sessionId", "s1"}}), event("membership.removed", {}, {{"conversation_id", "c1"}})});
  EXPECT_TRUE(*pin_cache_ready(conn_, kAccount));
  EXPECT_EQ(pin_ids(), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::chat_sync
