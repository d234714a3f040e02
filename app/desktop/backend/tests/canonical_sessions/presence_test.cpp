/*
 * Checks two separate things: the presence row of an identity, and the read cursor that a
 * participant has in a session. Presence updates replace the whole row. A read request first
 * checks the session, then picks the reading participant, then the message, and moves cursor and
 * seen time forward only. The second fixture seeds sessions, participants and messages so that
 * each of these choices has a competing candidate. A last test covers the group chat lookup by
 * session id.
 */
#include "tamsu/desktop/canonical_sessions/presence.hpp"

#include <gtest/gtest.h>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"

namespace tamsu::desktop::canonical_sessions::presence {
namespace {

using testing_support::StoreTest;

class PresenceTest : public StoreTest {
 protected:
  static UpdateCanonicalPresenceRequest request(std::string status) {
    UpdateCanonicalPresenceRequest r;
    r.identity_id = "human:me";
    r.status = std::move(status);
    return r;
  }
  session::sqlite::Connection conn_ = open();
};

TEST_F(PresenceTest, StatusIsNormalisedAndEachUpdateReplacesTheRow) {
  auto first = request(" Away ");
  // A blank session id is stored as none.
  first.session_id = "   ";
  first.detail = " typing ";
  first.expires_at_ms = 5;  // in the past: stored as given
  auto stored = update_presence_in_db(conn_, first);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->status, "away");
  EXPECT_EQ(stored->session_id, std::nullopt);
  EXPECT_EQ(stored->detail, "typing");
  EXPECT_EQ(stored->expires_at_ms, 5);
  EXPECT_EQ(stored->updated_at_ms, kNow);

  advance_ms(1000);
  // A blank status becomes "offline". Detail and expiry are gone because the old row is replaced,
  // not merged, and the count below stays at one.
  auto second = update_presence_in_db(conn_, request(" \t"));
  EXPECT_EQ(second->status, "offline");
  EXPECT_EQ(second->detail, std::nullopt);
  EXPECT_EQ(second->expires_at_ms, std::nullopt);
  EXPECT_EQ(second->updated_at_ms, kNow + 1000);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM presence"), 1);
}

class ReadCursorTest : public StoreTest {
 protected:
  // In s1 both human:me (added at 1) and human:alt (added at 5) are "self", so the latest self is
  // human:alt; agent:a came later, at 9, but is a delegate. Session "bare" has only a delegate and
  // s2 has no participants. The kinds of g1 and g2 differ only in case.
  ReadCursorTest() {
    conn_.exec(R"sql(
      UPDATE local_profile SET human_identity_id = 'human:me';
      INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms)
        VALUES ('s1', 'direct-agent', 'S', 'active', 'human:me', 1, 1),
               ('s2', 'direct-agent', 'T', 'active', 'human:me', 1, 1),
               ('bare', 'direct-agent', 'B', 'active', 'human:me', 1, 1),
               ('g1', 'group', 'G', 'active', 'human:me', 1, 1),
               ('g2', 'Group', 'G', 'active', 'human:me', 1, 1);
      INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms)
        VALUES ('s1', 'human:me', 'self', 'active', 1), ('s1', 'human:alt', 'self', 'active', 5),
               ('s1', 'agent:a', 'delegate', 'active', 9), ('bare', 'agent:a', 'delegate', 'active', 1);
    )sql");
    // Only m1 and m2 are readable in s1. m3 is still being sent, m4 is a fork snapshot, and x1
    // lies in another session with the higher sequence 9.
    message("m1", "s1", 1, "sent");
    message("m2", "s1", 2, "sent");
    message("m3", "s1", 3, " Sending ");
    message("m4", "s1", 4, "sent", "canonical-fork-snapshot");
    message("x1", "s2", 9, "sent");
  }
  // The sequence also serves as creation and update time, and the id also serves as source event
  // id, which keeps the sources distinct.
  void message(const char* id, const char* session, int seq, const char* status, const char* transport = nullptr) {
    auto st = conn_.prepare(R"sql(
      INSERT INTO session_messages (id, session_id, sender_identity_id, sender_role, message_kind, status,
        sequence_num, created_at_ms, updated_at_ms, source_transport, source_event_id)
      VALUES (?1, ?2, 'agent:a', 'owned-agent', 'text', ?3, ?4, ?4, ?4, ?5, ?1))sql");
    st.bind(1, id)
        .bind(2, session)
        .bind(3, status)
        .bind(4, seq)
        .bind(5, transport ? std::optional<std::string>(transport) : std::nullopt);
    st.run();
  }
  Result<std::optional<CanonicalReadCursorDelta>> mark(std::string session, std::optional<std::string> message = {},
                                                       std::optional<std::string> identity = {}) {
    // The request takes the identity before the message, the reverse of this helper's parameters.
    // Both are optional strings, so a swap would still compile.
    return mark_session_read_in_db(conn_, {std::move(session), std::move(identity), std::move(message)});
  }
  // Joins cursor and seen time as "m1@123", with "-" for no message and 0 for never seen, so one
  // comparison covers both columns.
  std::string cursor_of(const char* identity) {
    auto st = conn_.prepare(
        "SELECT COALESCE(last_read_message_id, '-') || '@' || COALESCE(last_seen_at_ms, 0) FROM session_participants "
        "WHERE session_id = 's1' AND identity_id = ?1");
    st.bind(1, identity);
    EXPECT_TRUE(st.step());
    return st.text(0);
  }
  session::sqlite::Connection conn_ = open();
};

TEST_F(ReadCursorTest, TheCursorMovesOnlyForwardAndTheSeenTimeNeverBack) {
  auto latest = mark(" s1 ", std::nullopt, "human:me");
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->session_id, "s1");
  EXPECT_EQ((*latest)->identity_id, "human:me");
  EXPECT_EQ((*latest)->last_read_message_id, "m2") << "the newest readable message";
  EXPECT_EQ((*latest)->last_read_sequence_num, 2);
  EXPECT_EQ((*latest)->last_seen_at_ms, kNow);

  advance_ms(100);
  // m1 has sequence 1 and the cursor is at 2, so the cursor stays on m2 while the seen time still
  // moves.
  auto older = mark("s1", "m1", "human:me");
  EXPECT_EQ((*older)->last_read_message_id, "m2");
  EXPECT_EQ((*older)->last_seen_at_ms, kNow + 100);
  // The clock is now 49,900 ms before kNow; the stored seen time is later and is kept.
  advance_ms(-50'000);
  auto same = mark("s1", "m2", "human:me");
  EXPECT_EQ((*same)->last_read_message_id, "m2");
  EXPECT_EQ((*same)->last_seen_at_ms, kNow + 100) << "a clock that went back";
}

TEST_F(ReadCursorTest, UnreadableTargetsFailAndChangeNothing) {
  ASSERT_TRUE(mark("s1", "m1", "human:me").ok());
  const std::string before = cursor_of("human:me");
  // Moves the clock so that a refused call which still wrote the seen time would change the
  // string.
  advance_ms(100);
  for (const char* target : {"m3", "m4", "x1", "nope"}) {
    EXPECT_EQ(mark("s1", target, "human:me").error(), "Message is not readable in this session") << target;
  }
  EXPECT_EQ(cursor_of("human:me"), before);
}

TEST_F(ReadCursorTest, TheReaderIsTheRequestedOrProfileSelfElseTheLatestSelf) {
  EXPECT_EQ((*mark("s1", "m1"))->identity_id, "human:me") << "the profile's human identity";
  // agent:a is only a delegate in s1, so the request falls back to the latest self, human:alt.
  EXPECT_EQ((*mark("s1", "m1", "agent:a"))->identity_id, "human:alt") << "not a self participant";
  EXPECT_EQ((*mark("s1", "m1", "human:alt"))->identity_id, "human:alt");
  // m1 is not in "bare" either, but no error comes back: the lack of a self participant ends the
  // call before the message is checked.
  EXPECT_EQ(mark("bare", "m1").value(), std::nullopt) << "no self participant: nothing to move";
  EXPECT_EQ(mark("s2").value(), std::nullopt) << "no self participant either";
}

TEST_F(ReadCursorTest, AStaleCursorIsReplacedAndWithoutTargetsOnlyTheSeenTimeMoves) {
  conn_.exec("UPDATE session_participants SET last_read_message_id = 'x1' WHERE identity_id = 'human:me'");
  // x1 has sequence 9 and m1 only 1, yet the cursor moves to m1. Sequences are compared only
  // within one session.
  EXPECT_EQ((*mark("s1", "m1", "human:me"))->last_read_message_id, "m1") << "x1 is not in this session";
  // Now no message in s1 is readable, and human:alt has no cursor yet. Both cursor fields stay
  // empty and only the seen time is written.
  conn_.exec("UPDATE session_messages SET status = 'processing' WHERE session_id = 's1'");
  advance_ms(7);
  auto seen = mark("s1", std::nullopt, "human:alt");
  EXPECT_EQ((*seen)->last_read_message_id, std::nullopt);
  EXPECT_EQ((*seen)->last_read_sequence_num, std::nullopt);
  EXPECT_EQ((*seen)->last_seen_at_ms, kNow + 7);
}

TEST_F(ReadCursorTest, SessionChecksComeFirst) {
  EXPECT_EQ(mark("  ").error(), "Session id is required");
  EXPECT_EQ(mark("missing").error(), "Session not found");
}

TEST_F(ReadCursorTest, GroupChatsAreSessionsOfKindGroupExactly) {
  // The lookup takes no connection from the caller. Idle cached ones are closed before and after,
  // so none from earlier is reused here and none is left idle.
  connection_cache::close_idle();
  // The id is trimmed, but the kind must be exactly "group", so "Group" is refused. Missing and
  // blank ids answer false and are not errors.
  EXPECT_EQ(canonical_session_is_group_chat(" g1 ").value(), true);
  EXPECT_EQ(canonical_session_is_group_chat("g2").value(), false);
  EXPECT_EQ(canonical_session_is_group_chat("s1").value(), false);
  EXPECT_EQ(canonical_session_is_group_chat("missing").value(), false);
  EXPECT_EQ(canonical_session_is_group_chat("  ").value(), false);
  connection_cache::close_idle();
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::presence
