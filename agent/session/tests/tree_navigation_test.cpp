/*
 * Exercises moving around a session's tree of entries and summarising the branch that is left
 * behind, on a store file in a temporary folder. Entries point to their parent, and the session
 * row holds the current leaf. Leaving a branch goes in steps: a chosen entry is resolved to a new
 * leaf, the entries between the old leaf and the common ancestor are collected, and these are
 * turned into messages and file lists. Forked supplies the small two-branch tree that several
 * tests extend.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db_helpers.hpp"
#include "entry_builders.hpp"
#include "tamsu/session/branch_summary.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/tree_navigation.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::session {
namespace {

using namespace testing;
using ::tamsu::testing::TempDir;
using Ids = std::vector<std::string>;

// Keeps the order of the rows, so a comparison checks the order as well as the content.
Ids ids(const std::vector<EntryRow>& rows) {
  Ids out;
  for (const auto& r : rows) out.push_back(r.entry_id);
  return out;
}

// r - a - b - c (leaf c), and a - x - y: two branches below a.
struct Forked {
  // Declared before conn on purpose: members are destroyed in reverse order, so the connection
  // closes before the folder is removed.
  TempDir dir;
  sqlite::Connection conn = open_db(dir / "sessions.db");
  Forked() {
    create_session_with_id(conn, "s", "/w");
    append_entry(conn, "s", user("r", std::nullopt, "root", 1));
    append_entry(conn, "s", message("a", "r", assistant_msg("answer"), 2));
    append_entry(conn, "s", user("x", "a", "other", 3));
    append_entry(conn, "s", message("y", "x", assistant_msg("other answer"), 4));
    // Going back to parent "a" after "y" starts the second branch. It is appended last, which
    // leaves the leaf on "c".
    append_entry(conn, "s", user("b", "a", "first\nline", 5));
    append_entry(conn, "s", message("c", "b", assistant_msg("done"), 6));
  }
};

TEST(SetLeaf, MovesOnlyTheLeafAndIgnoresAMissingRow) {
  Forked f;
  auto before = *get_session(f.conn, "s");
  set_leaf(f.conn, "s", std::string("y"));
  auto after = *get_session(f.conn, "s");
  EXPECT_EQ(after.leaf_id, "y");
  // Moving the leaf is navigation and no change to the session, so its time and entry count stay
  // as they were.
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.entry_count, before.entry_count);
  set_leaf(f.conn, "s", std::nullopt);
  EXPECT_EQ(get_session(f.conn, "s")->leaf_id, std::nullopt);
  EXPECT_NO_THROW(set_leaf(f.conn, "missing", std::string("a")));
  EXPECT_FALSE(get_session(f.conn, "missing"));
}

TEST(GetTree, RootsInStorageOrderChildrenByTimeAndOrphansLeftOut) {
  TempDir dir;
  auto conn = open_db(dir / "sessions.db");
  // Stored first but with the later time, so that storage order and time order disagree for the
  // roots. The children below r1 are set up the same way.
  append_entry(conn, "s", user("r2", std::nullopt, "second root", 9));
  append_entry(conn, "s", user("r1", std::nullopt, "first root", 1));
  append_entry(conn, "s", user("late", "r1", "late", 8));
  append_entry(conn, "s", user("early", "r1", "early", 2));
  // Its parent "gone" isn't stored. The entry must not turn up as a third root, which the size
  // check below would catch.
  append_entry(conn, "s", user("orphan", "gone", "orphan", 3));
  auto tree = get_tree(conn, "s");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0].entry_id, "r2");
  EXPECT_EQ(tree[1].entry_id, "r1");
  ASSERT_EQ(tree[1].children.size(), 2u);
  EXPECT_EQ(tree[1].children[0].entry_id, "early");
  EXPECT_EQ(tree[1].children[1].entry_id, "late");
  EXPECT_EQ(tree[1].children[0].parent_id, "r1");
  EXPECT_EQ(tree[1].children[0].entry_type, "message");
}

TEST(GetTree, AChainOfAHundredThousandEntriesIsBuiltWithoutRecursion) {
  TempDir dir;
  auto conn = open_db(dir / "sessions.db");
  constexpr int kDepth = 100000;
  // One statement makes the chain: e0 <- e1 <- ... <- e99999.
  auto st = conn.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
      "INSERT INTO entries (session_id, seq, entry_id, parent_id, type, timestamp, payload) "
      "SELECT 's', i, 'e' || i, CASE WHEN i = 0 THEN NULL ELSE 'e' || (i - 1) END, 'message', "
      "'2026-01-01T00:00:00Z', '{}' FROM n");
  // The recursion adds i + 1 while that is below 100000, so the last row is e99999.
  st.bind(1, kDepth);
  st.run();
  // One stack frame per level could overflow the stack at this depth. The tree is also destroyed
  // when the test ends, so releasing the nodes has to cope with the same depth.
  auto tree = get_tree(conn, "s");
  ASSERT_EQ(tree.size(), 1u);
  int depth = 1;
  // Walks down by pointer, because copying a node would copy the whole chain below it.
  const TreeNode* node = &tree[0];
  while (!node->children.empty()) {
    ASSERT_EQ(node->children.size(), 1u);
    EXPECT_EQ(node->children[0].parent_id, node->entry_id);
    node = &node->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(node->entry_id, "e" + std::to_string(kDepth - 1));
}

TEST(CommonAncestor, SharedEntryDescendantAndSeparateRoots) {
  Forked f;
  EXPECT_EQ(common_ancestor(f.conn, "s", "c", "y"), "a");
  // An entry counts as its own ancestor, so when one of the two lies above the other, the upper
  // one is the answer.
  EXPECT_EQ(common_ancestor(f.conn, "s", "a", "c"), "a");
  EXPECT_EQ(common_ancestor(f.conn, "s", "c", "c"), "c");
  append_entry(f.conn, "s", user("lone", std::nullopt, "lone", 7));
  EXPECT_EQ(common_ancestor(f.conn, "s", "c", "lone"), std::nullopt);
}

TEST(ResolveTreeTarget, UserMessagesLandOnTheirParentOthersOnThemselves) {
  Forked f;
  // Choosing a user message means writing it again: the leaf goes to its parent and the text goes
  // to the editor, so the new version becomes a sibling of "b".
  auto user_target = resolve_tree_target(f.conn, "s", "b");
  EXPECT_EQ(user_target.leaf_id, "a");
  EXPECT_EQ(user_target.editor_text, "first\nline");
  EXPECT_EQ(user_target.kind, TreeTargetKind::UserMessage);

  auto root_user = resolve_tree_target(f.conn, "s", "r");
  // A root message has no parent, so the leaf becomes empty and the next entry would start a new
  // root.
  EXPECT_EQ(root_user.leaf_id, std::nullopt);
  // The call takes its object as an rvalue, so it comes after the other check on root_user.
  EXPECT_EQ(std::move(root_user).into_editor_text(), "root");

  auto assistant = resolve_tree_target(f.conn, "s", "y");
  EXPECT_EQ(assistant.leaf_id, "y");
  EXPECT_EQ(assistant.editor_text, std::nullopt);
  EXPECT_EQ(assistant.kind, TreeTargetKind::OtherMessage);

  append_entry(f.conn, "s", label("l", "c", "a", "tag", 7));
  EXPECT_EQ(resolve_tree_target(f.conn, "s", "l").kind, TreeTargetKind::OtherEntry);

  // Handled like a user message: the leaf goes to the parent "c". The text blocks are joined with
  // a newline and the image between them is skipped.
  SessionEntry::CustomMessage custom{
      base("cm", "c", 8), "note", {text_block("one"), image_block(), text_block("two")}, true, std::nullopt};
  append_entry(f.conn, "s", custom);
  auto cm = resolve_tree_target(f.conn, "s", "cm");
  EXPECT_EQ(cm.leaf_id, "c");
  EXPECT_EQ(cm.editor_text, "one\ntwo");
  EXPECT_EQ(cm.kind, TreeTargetKind::CustomMessage);

  try {
    resolve_tree_target(f.conn, "s", "nope");
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "Entry not found: nope");
  }
}

TEST(CollectBranch, EntriesAfterTheAncestorOldestFirst) {
  Forked f;
  auto left = collect_entries_for_branch_summary(f.conn, "s", std::string("c"), "y");
  // The paths from "c" and "y" meet at "a", which both keep, so it isn't part of what is left
  // behind.
  EXPECT_EQ(ids(left.entries), (Ids{"b", "c"}));
  EXPECT_EQ(left.common_ancestor_id, "a");
  // A target below the old leaf leaves nothing behind.
  EXPECT_TRUE(collect_entries_for_branch_summary(f.conn, "s", std::string("a"), "c").entries.empty());
  // Without an old leaf there is no branch to leave.
  EXPECT_TRUE(collect_entries_for_branch_summary(f.conn, "s", std::nullopt, "c").entries.empty());
  append_entry(f.conn, "s", user("lone", std::nullopt, "lone", 7));
  // With separate roots nothing is shared, so the whole path from the root down to the old leaf is
  // collected.
  auto whole = collect_entries_for_branch_summary(f.conn, "s", std::string("c"), "lone");
  EXPECT_EQ(ids(whole.entries), (Ids{"r", "a", "b", "c"}));
  EXPECT_EQ(whole.common_ancestor_id, std::nullopt);
}

TEST(PrepareBranchSummary, MessagesSummariesAndMergedFileLists) {
  Forked f;
  append_entry(f.conn, "s", message("t1", "c", tool_call_msg("read", {{"path", "/z.txt"}}), 7));
  append_entry(f.conn, "s", message("t2", "t1", tool_result_msg({text_block("contents")}), 8));
  append_entry(f.conn, "s", compaction("k", "t2", "older work", "a", 77));
  // The number 3 isn't a path and must be dropped. "/z.txt" was also read by the tool call in t1,
  // so merging has to list it once.
  SessionEntry::BranchSummary earlier{
      base("bs", "k", 9), EntryId("q"), "earlier summary",
      nlohmann::json{{"read_files", {"/a.txt", "/z.txt", 3}}, {"modified_files", {"/m.txt"}}}, false};
  append_entry(f.conn, "s", earlier);
  append_entry(f.conn, "s", custom("cu", "bs", "state"));
  // Seven rows come back, "b" to "cu". Five give messages; the tool result t2 and the custom entry
  // "cu" give none.
  auto rows = collect_entries_for_branch_summary(f.conn, "s", std::string("cu"), "a").entries;
  // The clock is set in seconds and messages carry milliseconds, hence the three extra zeros in
  // the timestamps below.
  const tamsu::testing::FakeClock clock({1'650'000'000, 0});
  auto prep = prepare_branch_summary_entries(rows, clock);
  std::vector<std::string> roles;
  for (const auto& m : prep.messages) roles.emplace_back(core::types::role_tag(m));
  EXPECT_EQ(roles, (Ids{"user", "assistant", "assistant", "compactionSummary", "branchSummary"}));
  const auto& k = std::get<core::types::CompactionSummaryMessage>(prep.messages[3].value);
  EXPECT_EQ(k.summary, "older work");
  EXPECT_EQ(k.tokens_before, 77u);
  EXPECT_EQ(std::get<core::types::BranchSummaryMessage>(prep.messages[4].value).from_id, "q");
  // The summaries made here are stamped with the clock given.
  EXPECT_EQ(k.timestamp, 1'650'000'000'000);
  EXPECT_EQ(std::get<core::types::BranchSummaryMessage>(prep.messages[4].value).timestamp, 1'650'000'000'000);
  EXPECT_EQ(prep.files.read_files, (Ids{"/a.txt", "/z.txt"}));
  EXPECT_EQ(prep.files.modified_files, (Ids{"/m.txt"}));
}

TEST(PrepareBranchSummary, StateEntriesGiveNoMessages) {
  Forked f;
  append_entry(f.conn, "s", SessionEntry::ThinkingLevelChange{base("th", "c", 7), ThinkingLevel::High});
  append_entry(f.conn, "s", SessionEntry::ModelChange{base("mc", "th", 8), "p", "m"});
  append_entry(f.conn, "s", message("tr", "mc", tool_result_msg({text_block("x")}), 9));
  auto rows = collect_entries_for_branch_summary(f.conn, "s", std::string("tr"), "c").entries;
  // Makes sure that the empty result below comes from skipping these rows and not from collecting
  // nothing.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(prepare_branch_summary_entries(rows).messages.empty());
}

TEST(BranchSummaryTexts, PreambleAndInstructionLines) {
  EXPECT_EQ(kBranchSummaryPreamble.size(), 103u);
  EXPECT_TRUE(kBranchSummaryPreamble.ends_with("Summary of that exploration:\n\n"));
  std::vector<std::string> lines;
  std::string current;
  for (char c : kBranchSummaryInstructions) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The text doesn't end with a newline, so the loop leaves the last line in current.
  lines.push_back(current);
  ASSERT_EQ(lines.size(), 28u);
  // These are line numbers counted from 1, hence the minus one; the two checks after it use
  // indexes from 0.
  for (int empty : {2, 4, 7, 11, 15, 18, 21, 24, 27}) EXPECT_EQ(lines[empty - 1], "") << empty;
  EXPECT_EQ(lines[9], "- [Or \"(none)\" if none were mentioned]");
  EXPECT_EQ(lines[27], "Keep each section concise. Preserve exact file paths, function names, and error messages.");
}

}  // namespace
}  // namespace tamsu::session
