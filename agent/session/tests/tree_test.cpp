/*
 * Checks how a session's entries are read as a tree and how one branch is copied into a new
 * session, against real SQLite databases. The tests fill sessions through append_entry, which also
 * moves the leaf, then compare the ids given back, in order. Raw SQL or a second connection
 * changes rows between some reads, so entries cached by a connection must prove current. The fork
 * tests read the new session back from storage and check that a failed fork leaves the row counts
 * unchanged.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "entry_builders.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using ::tamsu::testing::TempDir;

using namespace testing;

// The two overloads let ids() take both the plain rows of get_entries and the shared entries of
// active_path.
const EntryRow& row_of(const EntryRow& row) { return row; }
EntryRow row_of(const EntryRef& stored) { return stored->row(); }

// Keeps the order of the rows, so comparing with an Ids list checks order as well as membership.
template <class Row>
std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_of(r).entry_id);
  return out;
}

using Ids = std::vector<std::string>;

// e1 - e2 - e3 - e4 - e5, linear.
void linear(sqlite::Connection& conn, const std::string& session) {
  create_session_with_id(conn, session, "/w");
  std::optional<std::string> parent;
  for (int i = 1; i <= 5; ++i) {
    std::string id = "e" + std::to_string(i);
    // The last argument is the entry's time, so e3 gets the text "m3" and time 3, and times rise
    // along the chain.
    append_entry(conn, session, user(id, parent, "m" + std::to_string(i), i));
    parent = id;
  }
}

TEST(ActivePath, EmptyWithoutRowOrLeaf) {
  auto conn = open_memory();
  EXPECT_TRUE(active_path(conn, "none").empty());
  create_session_with_id(conn, "s", "/w");
  EXPECT_TRUE(active_path(conn, "s").empty());
  append_entry(conn, "s", user("a", std::nullopt, "x"));
  // The entry stays stored and only the leaf is cleared: an empty path here shows that the walk
  // starts from leaf_id, not from the newest row.
  conn.exec("UPDATE sessions SET leaf_id = NULL;");
  EXPECT_TRUE(active_path(conn, "s").empty());
}

TEST(ActivePath, FollowsTheLeafAcrossBranchesAndLaterAppends) {
  auto conn = open_memory();
  linear(conn, "s");
  EXPECT_EQ(ids(active_path(conn, "s")), (Ids{"e1", "e2", "e3", "e4", "e5"}));
  // A branch from e2; the leaf follows the latest append.
  append_entry(conn, "s", user("b1", "e2", "branch"));
  // The walk goes b1, e2, e1 and the result is root first; e3 to e5 stay stored but are not
  // ancestors of b1.
  EXPECT_EQ(ids(active_path(conn, "s")), (Ids{"e1", "e2", "b1"}));
  // Tree navigation moves the leaf by itself.
  conn.exec("UPDATE sessions SET leaf_id = 'e4';");
  EXPECT_EQ(ids(active_path(conn, "s")), (Ids{"e1", "e2", "e3", "e4"}));
  // The start entry is given, so the leaf at e4 plays no part.
  EXPECT_EQ(ids(walk_to_root(conn, "s", "b1")), (Ids{"e1", "e2", "b1"}));
  EXPECT_TRUE(walk_to_root(conn, "s", "zz").empty());
  // e1 exists in "s" only; entry ids are looked up within the session named.
  EXPECT_TRUE(walk_to_root(conn, "other", "e1").empty());
}

TEST(SessionEntries, AreEveryBranchInStoredOrderSharedWithThePaths) {
  auto conn = open_memory();
  EXPECT_TRUE(session_entries(conn, "none").empty());
  linear(conn, "s");
  append_entry(conn, "s", user("b1", "e2", "branch"));
  const auto all = session_entries(conn, "s");
  EXPECT_EQ(ids(all), (Ids{"e1", "e2", "e3", "e4", "e5", "b1"})) << "branches off the active path too";
  const auto path = active_path(conn, "s");
  EXPECT_EQ(path.front().get(), all.front().get()) << "the cache's one copy";
  append_entry(conn, "s", user("b2", "b1", "more"));
  const auto again = session_entries(conn, "s");
  EXPECT_EQ(ids(again).back(), "b2");
  // `all` still holds the first e1, so its address cannot have been reused and equal pointers mean
  // the very same object.
  EXPECT_EQ(again.front().get(), all.front().get()) << "only the new row is read";
}

// A program about to exit leaves the cached entries behind: what was handed
// out still reads, and the connection reads the session afresh, later
// appends included.
TEST(ActivePath, ReadsOnAfterTheCachedEntriesAreLeftToTheExit) {
  auto conn = open_memory();
  linear(conn, "s");
  const std::vector<EntryRef> before = active_path(conn, "s");
  leave_cached_entries_to_exit(conn);
  EXPECT_EQ(ids(before), (Ids{"e1", "e2", "e3", "e4", "e5"}));
  EXPECT_NE(before.back()->payload().find("m5"), std::string::npos);
  const std::vector<EntryRef> again = active_path(conn, "s");
  EXPECT_TRUE(same_rows(before, again));
  // `before` keeps the old e1 in place, so a different address proves a fresh read, while
  // same_rows above shows equal content.
  EXPECT_NE(before.front().get(), again.front().get());
  append_entry(conn, "s", user("e6", "e5", "m6", 6));
  EXPECT_EQ(ids(active_path(conn, "s")), (Ids{"e1", "e2", "e3", "e4", "e5", "e6"}));
  // Twice with no read between: the second call has nothing newly cached to leave and the
  // connection must still read on.
  leave_cached_entries_to_exit(conn);
  leave_cached_entries_to_exit(conn);
  EXPECT_EQ(ids(active_path(conn, "s")).size(), 6u);
}

TEST(ActivePath, SeesWritesOfAnotherConnection) {
  TempDir dir;
  auto a = open_db(dir / "sessions.db");
  auto b = open_db(dir / "sessions.db");
  linear(a, "s");
  // Fills b's cache, which the writes through `a` below then make out of date.
  EXPECT_EQ(active_path(b, "s").size(), 5u);
  append_entry(a, "s", user("e6", "e5", "more"));
  EXPECT_EQ(ids(active_path(b, "s")).back(), "e6");
  // The session is deleted and made anew with other entries under the same ids.
  delete_session(a, "s");
  create_session_with_id(a, "s", "/w");
  append_entry(a, "s", user("e1", std::nullopt, "fresh", 1));
  append_entry(a, "s", user("x2", "e1", "fresh", 2));
  auto path = active_path(b, "s");
  EXPECT_EQ(ids(path), (Ids{"e1", "x2"}));
  // b has already read an e1 with the text "m1", so matching on the id alone would bring back the
  // old payload.
  EXPECT_NE(path[0]->payload().find("fresh"), std::string::npos);
  // Made anew once more with the very same ids and times (rows land on the
  // freed rowids again): only the content differs.
  delete_session(a, "s");
  create_session_with_id(a, "s", "/w");
  append_entry(a, "s", user("e1", std::nullopt, "again", 1));
  append_entry(a, "s", user("x2", "e1", "again", 2));
  path = active_path(b, "s");
  ASSERT_EQ(ids(path), (Ids{"e1", "x2"}));
  EXPECT_NE(path[1]->payload().find("again"), std::string::npos);
}

// The path holds entries, not their JSON; each row reads back as stored, a
// member this program does not know, a payload that does not read and columns
// written otherwise than the payload's (another time form, another type) included.
TEST(ActivePath, PayloadsReadBackAsStored) {
  auto conn = open_memory();
  linear(conn, "s");
  conn.exec(R"(UPDATE entries SET payload = json_set(payload, '$.later_member', json('[1, "two"]'))
               WHERE entry_id = 'e2';)");
  conn.exec(R"(UPDATE entries SET timestamp = replace(timestamp, '+00:00', 'Z') WHERE entry_id = 'e3';)");
  // Valid JSON with the right ids, but without the message itself, so e4 can be listed and not
  // read as an entry.
  conn.exec(R"(UPDATE entries SET payload = '{"type":"message","id":"e4","parent_id":"e3"}' WHERE entry_id = 'e4';)");
  conn.exec(R"(UPDATE entries SET type = 'custom' WHERE entry_id = 'e5';)");
  // The reference for the comparison: rows with their payloads, as the table holds them after the
  // updates.
  const auto stored = get_entries(conn, "s");
  const auto path = active_path(conn, "s");
  ASSERT_EQ(path.size(), stored.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    SCOPED_TRACE(stored[i].entry_id);
    EXPECT_EQ(path[i]->payload(), stored[i].payload);
    EXPECT_EQ(path[i]->payload_size(), stored[i].payload.size());
    EXPECT_EQ(path[i]->whole_row(), stored[i]);
    // row() leaves the payload out; whole_row() above puts it back.
    EXPECT_TRUE(path[i]->row().payload.empty());
    EXPECT_EQ(path[i]->session_id(), "s");
    EXPECT_EQ(path[i]->seq(), stored[i].seq);
    EXPECT_EQ(path[i]->entry_id(), stored[i].entry_id);
    EXPECT_EQ(path[i]->parent_id(), stored[i].parent_id);
    EXPECT_EQ(path[i]->type(), stored[i].type);
    EXPECT_EQ(path[i]->timestamp(), stored[i].timestamp);
    // Null for e4 alone. e5 still reads although its type column now disagrees with its payload.
    EXPECT_EQ(path[i]->try_entry() == nullptr, stored[i].entry_id == "e4");
  }
  // Makes sure the updates took effect; otherwise the loop would have compared unaltered rows.
  EXPECT_NE(stored[1].payload.find("later_member"), std::string::npos);
  EXPECT_TRUE(stored[2].timestamp.ends_with("Z"));
  // The second round checks that a failed read is not remembered as a success or reported
  // differently.
  for (int again = 0; again < 2; ++again) {
    try {
      path[3]->entry();
      ADD_FAILURE() << "e4 read";
    } catch (const EntryReadError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("entry e4 of session s does not read: ")) << e.what();
      EXPECT_EQ(e.session_id(), "s");
      EXPECT_EQ(e.entry_id(), "e4");
    }
  }
}

TEST(ActivePath, MissingGrandparentAndParentLoops) {
  auto conn = open_memory();
  create_session_with_id(conn, "s", "/w");
  // "gone" is never stored, so p ends the path although it names a parent.
  append_entry(conn, "s", user("p", "gone", "x"));
  append_entry(conn, "s", user("c", "p", "x"));
  EXPECT_EQ(ids(active_path(conn, "s")), (Ids{"p", "c"}));

  // a -> b -> c -> a: the walk ends at the entry met a second time.
  create_session_with_id(conn, "loop", "/w");
  // c does not exist yet; append_entry takes the parent id unchecked, which is what lets the third
  // append close the loop.
  append_entry(conn, "loop", user("a", "c", "x"));
  append_entry(conn, "loop", user("b", "a", "x"));
  append_entry(conn, "loop", user("c", "b", "x"));
  EXPECT_EQ(ids(active_path(conn, "loop")), (Ids{"a", "b", "c"}));
  create_session_with_id(conn, "self", "/w");
  append_entry(conn, "self", user("s", "s", "x"));
  EXPECT_EQ(ids(active_path(conn, "self")), (Ids{"s"}));
}

TEST(Fork, CopiesTheBranchWithItsIdsAndParents) {
  auto conn = open_memory();
  linear(conn, "src");
  auto result = fork_session_from_entry(conn, "src", "e3", "/fork");
  EXPECT_EQ(result.source_session_id, "src");
  EXPECT_EQ(result.fork_entry_id, "e3");
  EXPECT_EQ(result.leaf_id, "e3");
  // Empty even though a directory was passed; the stored session's cwd, checked below, carries
  // "/fork".
  EXPECT_EQ(result.cwd, "");
  auto rows = get_entries(conn, result.session_id);
  ASSERT_EQ(rows.size(), 3u);
  auto source = get_entries(conn, "src");
  for (std::size_t i = 0; i < 3; ++i) {
    // The copy numbers its rows from 1. The source holds five rows, but its first three are the
    // branch, so the indexes line up.
    EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].entry_id, source[i].entry_id);
    EXPECT_EQ(rows[i].parent_id, source[i].parent_id);
    EXPECT_EQ(rows[i].payload, source[i].payload);
  }
  auto session = get_session(conn, result.session_id);
  EXPECT_EQ(session->leaf_id, "e3");
  EXPECT_EQ(session->cwd, "/fork");
  EXPECT_EQ(session->entry_count, 3);
  EXPECT_EQ(session->parent_session_id, "src");
  EXPECT_EQ(session->parent_session_message_id, "e3");
  EXPECT_EQ(session->session_scope, "chat");
}

TEST(Fork, CarriesLabelsFromOtherBranchesAsASideChain) {
  auto conn = open_memory();
  linear(conn, "src");
  // Labels on another branch: the later one written first, both pointing at e2.
  append_entry(conn, "src", label("L2", "e5", "e2", "second", 30));
  append_entry(conn, "src", label("L1", "L2", "e2", "first", 20));
  // Points at e5, which is not on the branch up to e3, so the fork drops it.
  append_entry(conn, "src", label("L3", "L1", "e5", "not copied", 10));
  auto result = fork_session_from_entry(conn, "src", "e3", "/w");
  auto rows = get_entries(conn, result.session_id);
  // The side labels follow the branch by time, L1 (20) before L2 (30), although L2 was stored
  // first.
  EXPECT_EQ(ids(rows), (Ids{"e1", "e2", "e3", "L1", "L2"}));
  // The labels are re-parented as e3, L1, L2, since their old parent e5 is not in the copy.
  EXPECT_EQ(rows[3].parent_id, "e3");
  EXPECT_EQ(rows[4].parent_id, "L1");
  // The leaf stays on e3, which keeps the label chain off the active path.
  EXPECT_EQ(get_session(conn, result.session_id)->leaf_id, "e3");
  EXPECT_EQ(get_session(conn, result.session_id)->entry_count, 5);
  EXPECT_EQ(ids(active_path(conn, result.session_id)), (Ids{"e1", "e2", "e3"}));
}

TEST(Fork, LabelOnTheBranchIsCopiedOnce) {
  auto conn = open_memory();
  create_session_with_id(conn, "src", "/w");
  append_entry(conn, "src", user("a", std::nullopt, "x"));
  // Qualifies twice, as a branch entry and as a label on the copied entry a.
  append_entry(conn, "src", label("l", "a", "a", "on branch"));
  append_entry(conn, "src", user("b", "l", "y"));
  auto result = fork_session_from_entry(conn, "src", "b", "/w");
  EXPECT_EQ(ids(get_entries(conn, result.session_id)), (Ids{"a", "l", "b"}));
}

TEST(Fork, FailuresLeaveNoSessionBehind) {
  auto conn = open_memory();
  linear(conn, "src");
  try {
    fork_session_from_entry(conn, "src", "nope", "/w");
    FAIL() << "no error";
  } catch (const core::TamsuError& e) {
    EXPECT_STREQ(e.what(), "Entry not found: nope");
  }
  EXPECT_EQ(list_all_sessions(conn).size(), 1u);

  // A branch entry whose payload does not read fails the copy; nothing of it stays.
  conn.exec("UPDATE entries SET payload = '{\"type\":\"bogus\"}' WHERE entry_id = 'e2';");
  // e1 reads and e2 does not, so the copy fails partway along the branch.
  EXPECT_THROW(fork_session_from_entry(conn, "src", "e3", "/w"), core::json::ReadError);
  EXPECT_EQ(list_all_sessions(conn).size(), 1u);
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM entries"), 5);
  // A transaction left open would take in the connection's later writes.
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace tamsu::session
