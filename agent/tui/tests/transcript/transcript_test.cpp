/*
 * Exercises the transcript as a tree of blocks addressed by id. Blocks enter as roots or as
 * children of a known block, later edits go through the id, and take_changed hands over the ids
 * touched since it was last called. The tests count on a new transcript numbering its blocks from
 * 1, which is why literal ids serve both as known and as unknown ones. Edits and child appends
 * with an unknown id return an error and do not throw.
 */
#include "tamsu/tui/transcript/transcript.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tamsu::tui::transcript {
namespace {

// Both flags start false, so a test that later finds a block expandable knows the transcript made
// it so.
NewBlock block(BlockKind kind, std::string content = "") {
  return NewBlock{"t", std::move(content), false, false, kind};
}

// The failed append must not use up a number: after ids 1 and 2 and the refused child, the next
// root is 3. It must not turn into a root either, so two roots remain.
TEST(Transcript, IdsCountUpAcrossRootsAndChildrenAndAMissingParentUsesNone) {
  Transcript t;
  BlockId a = t.append_root_block(block(BlockKind::Prompt));
  auto b = t.append_child_block(a, block(BlockKind::Assistant));
  ASSERT_TRUE(b);
  EXPECT_EQ(a.value, 1u);
  EXPECT_EQ(b->value, 2u);
  auto missing = t.append_child_block(BlockId{7}, block(BlockKind::Note));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "unknown transcript block id BlockId(7)");
  EXPECT_EQ(t.append_root_block(block(BlockKind::Note)).value, 3u);
  EXPECT_EQ(t.roots().size(), 2u);
}

// A block found once stays where it is while thousands are appended after it
// (callers hold it across appends); ids never handed out find nothing.
TEST(Transcript, ABlockStaysWhereItIsWhileThousandsAreAppendedAndUnknownIdsFindNone) {
  Transcript t;
  const BlockId a = t.append_root_block(block(BlockKind::Assistant, "first"));
  // Kept as a raw pointer across all the appends below. Storage that moved its blocks when growing
  // would leave it dangling.
  const TranscriptBlock* first = t.block(a);
  std::vector<BlockId> children;
  // Even rounds add a root, odd ones a child of the first block, so the children's ids have gaps
  // between them. Round i gets id i + 2, which makes 5001 the last id.
  for (int i = 0; i < 5000; ++i) {
    if (i % 2) {
      children.push_back(*t.append_child_block(a, block(BlockKind::ToolCall)));
    } else {
      t.append_root_block(block(BlockKind::Note, std::to_string(i)));
    }
  }
  EXPECT_EQ(t.block(a), first);
  EXPECT_EQ(first->content, "first");
  // Children appended between other blocks are listed in their order.
  EXPECT_EQ(t.children(a).to_vector(), children);
  EXPECT_EQ(t.block(children.back())->parent(), a);
  EXPECT_TRUE(t.children(children.back()).empty());
  EXPECT_TRUE(t.children(BlockId{9999}).empty());
  EXPECT_EQ(t.block(BlockId{5001})->id, BlockId{5001});
  // 0 and 5002 lie just outside the ids handed out, 1 to 5001.
  EXPECT_EQ(t.block(BlockId{0}), nullptr);
  EXPECT_EQ(t.block(BlockId{5002}), nullptr);
  const Transcript moved = std::move(t);
  // Id 4 came from round 2, whose content is the round's number as text.
  EXPECT_EQ(moved.block(BlockId{4})->content, "2");
  // A transcript that was moved from must look empty, not lead to blocks that now belong to the
  // other.
  EXPECT_EQ(t.block(a), nullptr);
}

// A block's text may be another object's, kept alive with it; text streamed
// into it makes it the block's own and lets the other go.
TEST(Transcript, ASharedTextKeepsItsOwnerUntilAnEditMakesItTheBlocksOwn) {
  auto owner = std::make_shared<std::string>("stored answer");
  Transcript t;
  // The first argument keeps the string alive, the second is the text to show. The equal data
  // pointers below prove that no copy was made, and the use count of 2 is the local pointer plus
  // the block.
  const BlockId a =
      t.append_root_block(NewBlock{"", BlockText::shared(owner, *owner), false, false, BlockKind::Assistant});
  EXPECT_TRUE(t.block(a)->content.is_shared());
  EXPECT_EQ(t.block(a)->content.view().data(), owner->data());
  EXPECT_EQ(owner.use_count(), 2);
  (void)t.append_streamed_content(a, " and more");
  // Appending cannot write into a string that others may read, so the block takes its own copy
  // first and releases the owner, whose count drops back to 1.
  EXPECT_FALSE(t.block(a)->content.is_shared());
  EXPECT_EQ(t.block(a)->content, "stored answer and more");
  EXPECT_EQ(owner.use_count(), 1);
}

// A fixed title is shared, any other is the block's own; each survives
// copies, moves and retitling of the blocks it was copied from.
TEST(Transcript, TitlesKeepTheirTextAcrossCopiesMovesAndRetitles) {
  struct Case {
    const char* title;
    bool shared;
  };
  // Only the whole text decides: "output" is shared, "outputs" is not, and neither is the empty
  // title.
  const Case cases[] = {
      {"prompt", true}, {"output", true}, {"", false}, {"read(a.txt) • done in 40ms", false}, {"outputs", false}};
  Transcript t;
  std::vector<BlockId> ids;
  for (const auto& c : cases) ids.push_back(t.append_root_block(NewBlock{c.title, "", false, false, BlockKind::Note}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(t.block(ids[i])->title, cases[i].title);
    EXPECT_EQ(t.block(ids[i])->title.is_shared(), cases[i].shared);
  }
  // Held by pointer so that it can be destroyed before the checks. The titles in moved must then
  // stand without the copy they came through, and without the originals, which are renamed in
  // between.
  auto copy = std::make_unique<Transcript>(t);
  for (BlockId id : ids) (void)t.update_title(id, "renamed");
  Transcript moved = std::move(*copy);
  copy.reset();
  BlockTitle assigned = "own title";
  // Copies a title over one that already owns text, then moves it on, so assignment and move are
  // covered for a title that is not shared.
  assigned = moved.block(ids[3])->title;
  BlockTitle taken = std::move(assigned);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(moved.block(ids[i])->title, cases[i].title);
    EXPECT_EQ(t.block(ids[i])->title, "renamed");
  }
  EXPECT_EQ(taken, "read(a.txt) • done in 40ms");
  // The move must leave the source empty, more than the standard promises for a plain string.
  EXPECT_TRUE(assigned.empty());
}

TEST(Transcript, ChildMakesParentExpandableAndChanged) {
  Transcript t;
  BlockId a = t.append_root_block(block(BlockKind::Assistant));
  // Taking the changes clears the mark set by the append itself, so the mark found on the parent
  // further down can only come from its new child.
  EXPECT_EQ(t.take_changed(), std::vector<BlockId>{a});
  EXPECT_FALSE(t.block(a)->changed);
  ASSERT_FALSE(t.block(a)->expandable);
  auto c = t.append_child_block(a, block(BlockKind::Thinking));
  EXPECT_TRUE(t.block(a)->expandable);
  EXPECT_TRUE(t.block(a)->changed);
  EXPECT_EQ(t.take_changed(), (std::vector<BlockId>{a, *c}));
  EXPECT_EQ(t.children(a).to_vector(), std::vector<BlockId>{*c});
  EXPECT_EQ(t.block(*c)->parent(), a);
  EXPECT_EQ(t.block(a)->parent(), std::nullopt);
}

// The kind of the block decides, and a refused replacement leaves the old content as it was. An id
// that was never handed out fails too.
TEST(Transcript, ToolResultOnlyIntoToolOutputBlocks) {
  Transcript t;
  BlockId call = t.append_root_block(block(BlockKind::ToolCall, "call body"));
  auto wrong = t.replace_tool_result_content(call, "result");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "transcript block BlockId(1) is not a tool result");
  EXPECT_EQ(t.block(call)->content, "call body");
  auto out = t.append_child_block(call, block(BlockKind::ToolOutput));
  EXPECT_TRUE(t.replace_tool_result_content(*out, "result"));
  EXPECT_EQ(t.block(*out)->content, "result");
  EXPECT_FALSE(t.replace_tool_result_content(BlockId{9}, "x"));
}

TEST(Transcript, StreamedContentAppendsAndUpdatesMarkChanged) {
  Transcript t;
  BlockId a = t.append_root_block(block(BlockKind::Assistant));
  (void)t.take_changed();
  EXPECT_TRUE(t.append_streamed_content(a, "ab"));
  EXPECT_TRUE(t.append_streamed_content(a, "c"));
  EXPECT_EQ(t.block(a)->content, "abc");
  EXPECT_TRUE(t.block(a)->changed);
  EXPECT_EQ(t.take_changed(), std::vector<BlockId>{a});  // once, however often it changed
  // Taking the changes empties the list, so a second call without an edit in between returns
  // nothing.
  EXPECT_TRUE(t.take_changed().empty());
  EXPECT_TRUE(t.update_title(a, "new"));
  EXPECT_EQ(t.block(a)->title, "new");
  EXPECT_TRUE(t.block(a)->changed);
  // Only block 1 exists, so each of the three edits must report failure for id 5.
  EXPECT_FALSE(t.update_title(BlockId{5}, "x"));
  EXPECT_FALSE(t.append_streamed_content(BlockId{5}, "x"));
  EXPECT_FALSE(t.replace_content(BlockId{5}, "x"));
}

}  // namespace
}  // namespace tamsu::tui::transcript
