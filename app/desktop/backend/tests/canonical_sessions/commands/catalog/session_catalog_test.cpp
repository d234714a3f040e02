/*
 * Checks the session catalog, which pairs sessions with a summary of their messages, and the full
 * state loaded from the same tables. The tests insert rows through the fixture's connection and
 * load again after each change. They settle which messages count towards a summary, how ties for
 * the latest message and the order of summaries are decided, and how much damage each loader
 * tolerates. The two loaders differ there: the state leaves out a session it cannot read, while
 * the catalog fails.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/session_catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/commands/catalog/catalog_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/full_state.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog {
namespace {

using session_catalog::load_catalog_from_db;

class SessionCatalogTest : public testing_support::CatalogTest {
 protected:
  // The result refers into the given catalog, so that catalog must outlive it.
  const CanonicalSessionSummary& summary(const CanonicalSessionCatalog& catalog, const std::string& id) {
    for (const auto& s : catalog.summaries) {
      if (s.session_id == id) return s;
    }
    ADD_FAILURE() << "no summary for " << id;
    // ADD_FAILURE does not end the test, so a reference still has to be returned; being static,
    // this empty summary stays valid after the call.
    static const CanonicalSessionSummary none;
    return none;
  }
};

// One message and whether it counts. A null transport, like null content, is stored as NULL.
struct CountCase {
  const char* label;
  const char* kind;
  const char* status;
  const char* content;  // nullptr: no content
  const char* transport;
  bool counts;
};

TEST_F(SessionCatalogTest, CountedMessagesFollowTheSummaryRules) {
  // Statuses are compared trimmed and without regard to case, and so are kinds, scopes and
  // placeholder titles; a leading hash in a title is ignored too. A session title update counts
  // once its title is a real one. A group notice counts unless synchronizationOnly is set, and the
  // number 1 sets it just as true does. Broken or missing content matches none of these
  // exclusions, so such a status message counts.
  const CountCase cases[] = {
      {"plain text", "text", "sent", nullptr, nullptr, true},
      {"sending", "text", " Sending ", nullptr, nullptr, false},
      {"processing", "text", "PROCESSING", nullptr, nullptr, false},
      {"fork snapshot", "text", "sent", nullptr, "canonical-fork-snapshot", false},
      {"placeholder title", "status", "sent", R"({"kind":"session-title-update","scope":"session","title":"New chat"})",
       nullptr, false},
      {"placeholder with hash and spaces", "Status", "sent",
       R"({"kind":" Session-Title-Update ","scope":"SESSION","title":"  # new chat "})", nullptr, false},
      {"placeholder in capitals", "status", "sent",
       R"({"kind":"session-title-update","scope":"session","title":"UNTITLED SESSION"})", nullptr, false},
      {"real title", "status", "sent", R"({"kind":"session-title-update","scope":"session","title":"Plans"})", nullptr,
       true},
      {"group notice not sync-only", "status", "sent",
       R"({"kind":"group-title-update","scope":"group","synchronizationOnly":false,"sourceControlKind":"group-invite"})",
       "cloud-group-title-update", true},
      {"group notice sync-only", "status", "sent",
       R"({"kind":"group-title-update","scope":"group","synchronizationOnly":true,"sourceControlKind":"group-invite"})",
       "cloud-group-title-update", false},
      {"group notice as number", "status", "sent",
       R"({"kind":"group-title-update","scope":"group","synchronizationOnly":1,"sourceControlKind":"Group-Update"})",
       "cloud-group-title-update", false},
      {"status with broken content", "status", "sent", "{not json", nullptr, true},
      {"status without content", "status", "sent", nullptr, nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a session of its own, so its count can be just 0 or 1 and no other case can
    // affect it.
    const std::string id = "s" + std::to_string(++n);
    session(id, n);
    // An event id is set only together with a transport, and using the session id keeps it
    // different from case to case.
    message({.id = id + "-m",
             .session_id = id,
             .kind = c.kind,
             .status = c.status,
             .content_json = c.content ? std::optional<std::string>(c.content) : std::nullopt,
             .transport = c.transport ? std::optional<std::string>(c.transport) : std::nullopt,
             .event_id = c.transport ? std::optional<std::string>(id) : std::nullopt});
  }
  auto catalog = load_catalog_from_db(conn_);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  // The numbering restarts so that this loop rebuilds the same ids, s1 onwards, in the same order
  // as the first.
  n = 0;
  for (const auto& c : cases) {
    const auto& s = summary(*catalog, "s" + std::to_string(++n));
    EXPECT_EQ(s.message_count, c.counts ? 1 : 0) << c.label;
    // The latest message goes through the same filter as the count: a session whose one message is
    // left out has no latest message either.
    EXPECT_EQ(s.latest_message.has_value(), c.counts) << c.label;
  }
}

TEST_F(SessionCatalogTest, NewestCountedMessageAndSummaryOrder) {
  // Summaries order by last message time, or by updated_at_ms where there is none: c has 45, b
  // falls back to 40 and a has 10. By updated_at_ms alone a would lead with 50, which is how the
  // session list below is ordered.
  session("a", 50, 10);
  session("b", 40);  // placed by updated_at_ms
  session("c", 5, 45);
  message({.id = "a1", .session_id = "a", .sequence = 2, .created = 1});
  message({.id = "a2", .session_id = "a", .sequence = 2, .created = 3});
  // Created last of the three but with a lower sequence number, so it loses: creation time matters
  // only between equal sequence numbers.
  message({.id = "a3", .session_id = "a", .sequence = 1, .created = 9});
  message({.id = "c2", .session_id = "c", .sequence = 7, .created = 1});
  message({.id = "c1", .session_id = "c", .sequence = 7, .created = 1});
  // Has the highest sequence number in c, but a message still being sent is left out, so it is
  // neither the latest nor part of the count of 2.
  message({.id = "c9", .session_id = "c", .sequence = 8, .status = "sending"});
  conn_.exec(
      "INSERT INTO context_snapshots (id, profile_id, session_id, agent_identity_id, provider, model, prompt_hash, "
      "participant_hash, message_range_hash, created_at_ms) VALUES "
      "('x1', 'p', 'a', 'agent:x', 'p', 'm', 'h', 'h', 'h', 1), ('x2', 'p', 'a', 'agent:x', 'p', 'm', 'h', 'h', 'h', "
      "2)");
  auto catalog = load_catalog_from_db(conn_);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  ASSERT_EQ(catalog->summaries.size(), 3u);
  EXPECT_EQ(catalog->summaries[0].session_id, "c");
  EXPECT_EQ(catalog->summaries[1].session_id, "b");
  EXPECT_EQ(catalog->summaries[2].session_id, "a");
  EXPECT_EQ(summary(*catalog, "a").latest_message->id, "a2") << "equal sequence: later creation wins";
  EXPECT_EQ(summary(*catalog, "a").message_count, 3);
  EXPECT_EQ(summary(*catalog, "a").context_snapshot_count, 2);
  EXPECT_EQ(summary(*catalog, "c").latest_message->id, "c2") << "equal times: greater id wins";
  EXPECT_EQ(summary(*catalog, "c").message_count, 2);
  EXPECT_FALSE(summary(*catalog, "b").latest_message);
  EXPECT_EQ(catalog->sessions[0].id, "a") << "the session list orders by updated_at_ms";
}

TEST_F(SessionCatalogTest, CorruptGroupSnapshotKeepsTheGroupAsStoredInStateAndCatalog) {
  // The snapshot is well-formed JSON, but its members value is a number instead of a list. The
  // identity row ties human:me to acct_me, the account that the snapshot is stored under.
  conn_.exec(R"sql(
    UPDATE local_profile SET human_identity_id = 'human:me';
    INSERT INTO identities (id, kind, display_name, source, human_id, avatar_key, created_at_ms, updated_at_ms)
      VALUES ('human:me', 'human', 'Me', 'local', 'acct_me', 'm', 1, 1);
    INSERT INTO sessions (id, kind, title, status, created_by_identity_id, metadata_json, created_at_ms,
      updated_at_ms) VALUES ('g1', 'group', 'G', 'active', 'human:me', '{"note":1}', 1, 1);
    INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms)
      VALUES ('g1', 'human:me', 'self', 'active', 1);
    INSERT INTO chat_sync_conversations VALUES ('acct_me', 'c1', 'g1', 1, '{"kind":"group","members":5}', 1);
  )sql");
  message({.id = "g-m", .session_id = "g1"});
  auto catalog = load_catalog_from_db(conn_);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  ASSERT_EQ(catalog->sessions.size(), 1u);
  // The stored metadata comes back unchanged, with nothing merged in from the snapshot. A bad
  // conversation snapshot is tolerated here, whereas a broken message snapshot fails a message
  // page.
  EXPECT_EQ(*catalog->sessions[0].metadata, nlohmann::json::parse(R"({"note":1})"));
  auto state = full_state::load_state_from_db(conn_);
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->sessions.size(), 1u);
  EXPECT_EQ(*state->sessions[0].metadata, nlohmann::json::parse(R"({"note":1})"));
  EXPECT_EQ(state->participants.size(), 1u);
  EXPECT_EQ(state->messages.size(), 1u);
}

TEST_F(SessionCatalogTest, StateSkipsUnreadableSessionsButFailsOnABrokenParticipantRow) {
  session("good", 2);
  // The fractional created_at_ms of 1.5 stays a REAL in SQLite, and that makes this session row
  // unreadable for both loaders.
  conn_.exec(
      "INSERT INTO sessions (id, kind, title, status, created_by_identity_id, created_at_ms, updated_at_ms) "
      "VALUES ('bad', 'direct', 'T', 'active', 'human:me', 1.5, 1)");
  message({.id = "bad-m", .session_id = "bad"});
  // The state drops the bad session and goes on, so messages can refer to a session that is not in
  // the list.
  auto state = full_state::load_state_from_db(conn_);
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->sessions.size(), 1u);
  EXPECT_EQ(state->sessions[0].id, "good");
  EXPECT_EQ(state->messages.size(), 1u) << "the left-out session's messages stay";
  EXPECT_FALSE(load_catalog_from_db(conn_).ok()) << "the catalog reads sessions in one statement";
  // The bad session is still stored, but the state loaded with it above, so the failure below
  // comes from this participant row alone. Participants are not skipped one by one as sessions
  // are.
  conn_.exec(
      "INSERT INTO session_participants (session_id, identity_id, role, state, added_at_ms) "
      "VALUES ('good', 'human:x', 'person', 'active', 1.5)");
  EXPECT_FALSE(full_state::load_state_from_db(conn_).ok());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::commands::catalog
