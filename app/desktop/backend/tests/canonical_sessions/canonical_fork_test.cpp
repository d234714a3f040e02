/*
 * Checks what forking an agent session at one message produces and when it is refused. Every test
 * starts from the same four-message source; fork wraps a call that should succeed and refusal one
 * that should not. The canonical copy is read by SQL on the fixture's connection, the matching
 * local session through the sessions store. The refusal and failure tests first change the source
 * rows or add a trigger.
 */
#include "tamsu/desktop/canonical_sessions/canonical_fork.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/desktop/canonical_sessions/identity_migration.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::canonical_sessions::canonical_fork {
namespace {

using nlohmann::json;
using testing_support::AgentStoreTest;

class ForkTest : public AgentStoreTest {
 protected:
  ForkTest() {
    add_identity({.id = "agent:a"});
    // The metadata mixes keys a fork keeps (createdFrom, cloudAgentName) with keys it must drop
    // (customName, group).
    add_session({.id = "src",
                 .kind = "self-agent",
                 .primary = "agent:a",
                 .metadata = R"({"createdFrom":"x","cloudAgentName":"Ada","customName":"no","group":{"a":1}})"});
    add_participant("src", "agent:a", "delegate", 1);
    // m2 answers m1; m3 names a parent that comes later; m4 is after the fork point.
    add_message({.id = "m1", .session_id = "src", .sequence_num = 1, .content_text = "one"});
    // The padded desktopEntryId gives m2 a second name, which the alias test expects trimmed to
    // e2.
    add_message({.id = "m2",
                 .session_id = "src",
                 .sequence_num = 2,
                 .sender_identity_id = "agent:a",
                 .sender_role = "owned-agent",
                 .message_kind = "agent-turn",
                 .content_text = "two",
                 .content_json = R"({"desktopEntryId":" e2 "})",
                 .parent_message_id = "m1",
                 .status = "complete"});
    add_message(
        {.id = "m3", .session_id = "src", .sequence_num = 3, .content_text = "three", .parent_message_id = "m4"});
    add_message({.id = "m4", .session_id = "src", .sequence_num = 4, .content_text = "four"});
  }
  // A failed fork is recorded and a default outcome returned, so the test goes on without reading
  // a value that isn't there.
  runtime::desktop::DesktopForkSessionOutcome fork(std::string at, std::optional<std::string> alias = std::nullopt) {
    auto r = fork_canonical_session_into_local_chat("src", at, alias, "/work/here");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : runtime::desktop::DesktopForkSessionOutcome{};
  }
  // The default m1 is a valid fork point, so a refusal there comes from the state of the session
  // and not from the message.
  std::string refusal(std::string at = "m1") {
    auto r = fork_canonical_session_into_local_chat("src", at, std::nullopt, "/w");
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string() : r.error();
  }
  // A NULL column arrives as "<null>", which json::parse throws on, so missing metadata fails the
  // test.
  json metadata(const std::string& id) {
    return json::parse(column("SELECT metadata_json FROM sessions WHERE id = ?1", id));
  }
};

TEST_F(ForkTest, TheSnapshotIsCopiedThroughTheForkPoint) {
  const auto out = fork("m3", " e2 ");
  const std::string& id = out.fork.session_id;
  EXPECT_TRUE(id.starts_with("session:fork:"));
  // 32 characters follow the prefix; a copied message has the same length after its own, 4 + 32 =
  // 36.
  EXPECT_EQ(id.size(), std::string("session:fork:").size() + 32);
  EXPECT_EQ(out.fork.source_session_id, "src");
  EXPECT_EQ(out.fork.fork_entry_id, "m3");
  EXPECT_EQ(out.fork.leaf_id, "");
  EXPECT_EQ(out.cwd, "/work/here");

  // Ordered by sequence, so rows[0] to rows[2] are the copies of m1 to m3. The inner index follows
  // this column list: 2 is the parent, 6 the status.
  auto st = conn_.prepare(
      "SELECT id, content_text, parent_message_id, source_transport, source_event_id, sender_role, status "
      "FROM session_messages WHERE session_id = ?1 ORDER BY sequence_num");
  st.bind(1, id);
  std::vector<std::vector<std::string>> rows;
  while (st.step()) {
    std::vector<std::string> row;
    for (int c = 0; c < 7; ++c) row.push_back(st.is_null(c) ? "-" : st.text(c));
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0][0].starts_with("msg:"));
  EXPECT_EQ(rows[0][0].size(), 36u);
  EXPECT_EQ(rows[0][1], "one");
  EXPECT_EQ(rows[0][2], "-");
  EXPECT_EQ(rows[1][2], rows[0][0]) << "the parent is the copy of m1";
  EXPECT_EQ(rows[1][5], "owned-agent");
  EXPECT_EQ(rows[1][6], "complete");
  EXPECT_EQ(rows[2][2], "-") << "a parent after the fork point is dropped";
  EXPECT_EQ(rows[2][3], "canonical-fork-snapshot");
  // The event id includes the new session's id, so two forks of the same message don't share one.
  EXPECT_EQ(rows[2][4], "fork-snapshot:" + id + ":src:m3");
  EXPECT_EQ(out.fork_message_id, rows[2][0]);

  const json m = metadata(id);
  EXPECT_EQ(m["source"], "canonical-fork-snapshot");
  EXPECT_EQ(m["createdFrom"], "x");
  EXPECT_EQ(m["cloudAgentName"], "Ada");
  EXPECT_FALSE(m.contains("customName"));
  EXPECT_FALSE(m.contains("group"));
  EXPECT_EQ(m["fork"]["snapshotMessageCount"], 3);
  // m3 has no entry id of its own, so e2 can only be the caller's alias with its spaces trimmed.
  EXPECT_EQ(m["fork"]["forkedFromMessageAliases"], json::array({"m3", "e2"}));
  EXPECT_EQ(m["fork"]["forkMode"], "private-local");
  EXPECT_EQ(column("SELECT kind || '|' || primary_identity_id FROM sessions WHERE id = ?1", id), "self-agent|agent:a");

  auto store = runtime::desktop::open_sessions_db();
  const auto local = session::get_session(store, id);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->cwd, "/work/here");
  EXPECT_EQ(local->parent_session_id, "src");
  EXPECT_EQ(local->parent_session_message_id, "m3");
  // The copied messages live in the canonical store; the local session starts without entries.
  EXPECT_EQ(local->entry_count, 0);
}

TEST_F(ForkTest, AliasesHoldEachTextOnceAndForksAreIndependent) {
  // The alias repeats the message id here, and the message's own entry id in the second fork. Both
  // lists come out as m2, e2.
  const auto first = fork("m2", "m2");
  EXPECT_EQ(metadata(first.fork.session_id)["fork"]["forkedFromMessageAliases"], json::array({"m2", "e2"}));
  const auto second = fork("m2", "e2");
  EXPECT_EQ(metadata(second.fork.session_id)["fork"]["forkedFromMessageAliases"], json::array({"m2", "e2"}));
  EXPECT_NE(first.fork.session_id, second.fork.session_id);
  const auto one = fork("m1");
  EXPECT_EQ(metadata(one.fork.session_id)["fork"]["snapshotMessageCount"], 1);
  EXPECT_EQ(count("session_messages WHERE session_id = 'src'"), 4) << "the source is never changed";
}

// The steps build on each other: each starts from the source as the previous one left it.
TEST_F(ForkTest, RefusalsLeaveNoSessionBehind) {
  EXPECT_EQ(refusal("nope"), "Canonical message not found: nope");
  auto missing = fork_canonical_session_into_local_chat("ghost", "m1", std::nullopt, "/w");
  EXPECT_EQ(missing.error(), "Session not found: ghost");

  conn_.exec("UPDATE sessions SET primary_identity_id = 'agent:gone' WHERE id = 'src'");
  EXPECT_EQ(refusal(), "The source Agent identity is unavailable.");
  // Without a primary identity the agent is sought among the active participants. Two of them are
  // ambiguous; once agent:b has left, agent:a is the answer.
  conn_.exec("UPDATE sessions SET primary_identity_id = NULL WHERE id = 'src'");
  add_identity({.id = "agent:b"});
  add_participant("src", "agent:b", "delegate", 2);
  EXPECT_EQ(refusal(), "The source Agent identity is ambiguous.");
  conn_.exec("UPDATE session_participants SET state = 'left' WHERE identity_id = 'agent:b'");
  EXPECT_TRUE(fork_canonical_session_into_local_chat("src", "m1", std::nullopt, "/w").ok()) << "one agent is enough";

  for (const char* kind : {"group", "relationship", "direct-person"}) {
    conn_.exec(("UPDATE sessions SET kind = '" + std::string(kind) + "' WHERE id = 'src'").c_str());
    // No message has this id, so getting the kind error shows that the kind is checked before the
    // message is looked up.
    EXPECT_EQ(refusal("not even read"), "Only Agent sessions can be forked.");
  }
  // The one fork is the call that succeeded above.
  EXPECT_EQ(count("sessions WHERE id LIKE 'session:fork:%'"), 1);
}

TEST_F(ForkTest, AFailedCopyLeavesNoHalfFork) {
  // Only the copy of m2 is refused; the rows of m1 and m3 would pass. Whatever was written before
  // the abort has to be undone for the counts below to be zero.
  conn_.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON session_messages WHEN NEW.content_text = 'two' "
      "AND NEW.session_id <> 'src' BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
  auto r = fork_canonical_session_into_local_chat("src", "m3", std::nullopt, "/w");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("copy refused"), std::string::npos);
  EXPECT_EQ(count("sessions WHERE id LIKE 'session:fork:%'"), 0);
  EXPECT_EQ(count("session_messages WHERE session_id <> 'src'"), 0);
  EXPECT_EQ(count("session_participants WHERE session_id <> 'src'"), 0);
  // The local session store must be left empty as well, not just the canonical tables.
  auto store = runtime::desktop::open_sessions_db();
  EXPECT_TRUE(session::list_all_sessions(store).empty());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::canonical_fork
