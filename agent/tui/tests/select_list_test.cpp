// The select list and the session tree selector: keys, filtering, folding,
// previews and rows.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "key_script.hpp"
#include "tamsu/tui/select_list.hpp"
#include "tamsu/tui/tree_selector.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

using namespace tamsu::tui::testing;
using terminal::ALT;
using terminal::CONTROL;
using terminal::SHIFT;

// Label and value both carry the index, so a selected value such as "38" tells which row was
// chosen.
std::vector<events::SelectItem> numbered(int n) {
  std::vector<events::SelectItem> items;
  for (int i = 0; i < n; ++i) items.push_back({"row " + std::to_string(i), std::to_string(i), std::nullopt});
  return items;
}

// Forty items in a window of 16 rows: the numbers below follow from scrolling just far enough to
// keep the selected row in the window.
TEST(SelectList, MovesAndOutcomes) {
  SelectList list(numbered(40), 16);
  // Up on the first row stays there and does not wrap to the last.
  list.handle_key(KeyEvent::key(KeyCode::Up));
  EXPECT_EQ(list.selected, 0u);
  list.select(3);
  // A page is the window's height: 3 + 16 = 19. Row 19 then becomes the window's last row, so the
  // scroll is 19 - 15 = 4.
  list.handle_key(KeyEvent::key(KeyCode::PageDown));
  EXPECT_EQ(list.selected, 19u);
  EXPECT_EQ(list.scroll, 4u);
  list.handle_key(KeyEvent::key(KeyCode::End));
  EXPECT_EQ(list.selected, 39u);
  // The last window begins at 39 - 15 = 24, which is also the count in the "more above" line.
  EXPECT_EQ(list.scroll, 24u);
  const auto rows = list.render(80);
  EXPECT_EQ(strip_ansi(rows.front()), "  ▲ 24 more above");
  EXPECT_EQ(strip_ansi(rows.back()), " 40/40 items");
  // The line above, 16 items and the count line make 18.
  EXPECT_EQ(rows.size(), 18u);  // no below-line
  list.handle_key(KeyEvent::key(KeyCode::Down));
  EXPECT_EQ(list.selected, 39u);
  list.handle_key(KeyEvent::character('k', CONTROL));
  EXPECT_EQ(list.selected, 38u);
  // Further modifiers turn the key into something else: after both presses the selection is still
  // 38.
  list.handle_key(KeyEvent::character('j', CONTROL | SHIFT));
  list.handle_key(KeyEvent::character('j', ALT));
  EXPECT_EQ(list.selected, 38u);
  EXPECT_EQ(list.handle_key(KeyEvent::key(KeyCode::Enter)), (ListOutcome{ListOutcomeKind::Selected, "38"}));
  EXPECT_EQ(list.handle_key(KeyEvent::key(KeyCode::Esc)).kind, ListOutcomeKind::Cancelled);

  // With nothing to select, Enter cancels instead of returning an empty value, and a move key does
  // nothing.
  SelectList empty({}, 16);
  EXPECT_EQ(empty.handle_key(KeyEvent::key(KeyCode::Home)).kind, ListOutcomeKind::None);
  EXPECT_EQ(empty.handle_key(KeyEvent::key(KeyCode::Enter)).kind, ListOutcomeKind::Cancelled);
  EXPECT_FALSE(empty.selected_value());
  EXPECT_EQ(strip_ansi(empty.render(80)[0]), "  (no matching items)");
}

TEST(SelectList, FilterRowsAndEscapes) {
  SelectList list({{"GPT-4o mini", "a", std::nullopt}, {"GPT-3.5", "b", std::nullopt}}, 16, true);
  // The filter matches letters in order but not side by side, ignoring case: "gpt4" skips the dash
  // in "GPT-4o mini", while "GPT-3.5" has no 4. The list keeps indices into its items, hence the
  // {0}.
  for (char32_t c : std::u32string(U"gpt4")) list.handle_key(KeyEvent::character(c));
  ASSERT_EQ(list.filtered, std::vector<std::size_t>{0});
  EXPECT_EQ(strip_ansi(list.render(80).back()), " 1/2 items");
  // The typed letter is kept as it came; case is ignored when matching, not when storing the
  // filter.
  list.handle_key(KeyEvent::character('A', SHIFT));
  EXPECT_EQ(list.filter, "gpt4A");
  // Case folding reaches beyond ASCII, and letters between the matches may be skipped. The next
  // line shows that the order still counts.
  EXPECT_TRUE(fuzzy_match("ÀBC", "àc"));
  EXPECT_FALSE(fuzzy_match("abc", "ca"));

  // Colours stay on an unselected row and go on the selected one; a never
  // ended escape drops the rest; no row passes the width.
  const std::string red = "\x1b[31mred\x1b[0m";
  // The first item's description ends in an escape without its final byte. The second label has
  // 103 visible cells, far more than the 20 it is rendered into.
  SelectList styled({{"first", "1", std::string("note \x1b[1") + "2"}, {red + std::string(100, 'x'), "2", {}}}, 16);
  const auto rows = styled.render(20);
  // Outside text is cleaned first: a broken sequence never reaches the screen.
  EXPECT_NE(strip_ansi(rows[0]).find("→ first note"), std::string::npos);
  EXPECT_EQ(rows[0].find("\x1b[12"), std::string::npos);
  EXPECT_NE(rows[1].find("\x1b[31mred"), std::string::npos);
  for (const auto& row : rows) EXPECT_LE(visible_width(row), 20u);
  // A complete colour sequence is cut out alone, but the unended link sequence takes everything
  // after it along, the "x" included.
  EXPECT_EQ(select_list::strip_ansi("a\x1b[1;31mb\x1b]8;;x"), "ab");
}

// Trees built in memory: nodes and the stored rows behind them.
struct TreeBuilder {
  // Filled by node() as a side effect and handed to build_tree_selector beside the tree. Row and
  // node belong together through the same entry_id.
  std::vector<session::EntryRow> rows;
  // Children are passed in finished, so a tree is built from its leaves up and the rows end up
  // with children before parents.
  session::TreeNode node(std::string id, std::string type, nlohmann::json payload,
                         std::vector<session::TreeNode> children = {}) {
    session::EntryRow row;
    row.entry_id = id;
    row.type = type;
    row.payload = payload.dump();
    rows.push_back(row);
    session::TreeNode n;
    // Id and type are moved only here, after the row has taken its copies.
    n.entry_id = std::move(id);
    n.entry_type = std::move(type);
    n.children = std::move(children);
    return n;
  }
  static nlohmann::json user(std::string text) {
    // The outermost braces after "content" make an array of one text object, the shape in which
    // message content is stored.
    return {{"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  }
  static nlohmann::json assistant(nlohmann::json content) {
    return {{"message", {{"role", "assistant"}, {"content", content}}}};
  }
};

// Gives the rendered rows without escapes, so tests can compare plain text. The title is row 0 and
// the first node, or the empty notice, is row 2.
std::vector<std::string> row_texts(const TreeSelector& s, std::uint16_t width = 100) {
  std::vector<std::string> out;
  for (const auto& line : s.render(width)) out.push_back(strip_ansi(line));
  return out;
}

TEST(TreeSelector, PreviewsOfStoredEntries) {
  TreeBuilder t;
  // Three calls, of which the expected preview names two: the grep call shows that the preview
  // stops there.
  const nlohmann::json calls = {{{"type", "toolCall"}, {"name", "bash"}, {"arguments", {{"command", "ls -la"}}}},
                                {{"type", "toolCall"}, {"name", "read"}, {"arguments", {{"path", "src/a.rs"}}}},
                                {{"type", "toolCall"}, {"name", "grep"}, {"arguments", {{"pattern", "x"}}}}};
  struct Case {
    std::string type;
    nlohmann::json payload;
    std::string preview;
  };
  // User text is shown up to its first line break and cut after 60 characters. Thinking is used
  // when a message has nothing else, and a compaction without a token count shows a question mark.
  const Case cases[] = {
      {"message", TreeBuilder::user(std::string(100, 'u') + "\nsecond"), "user: \"" + std::string(60, 'u') + "...\""},
      {"message", TreeBuilder::user("two\nlines"), "user: \"two\""},
      {"message", TreeBuilder::assistant(calls), "Bash(ls -la), Read(src/a.rs)"},
      {"message", TreeBuilder::assistant({{{"type", "thinking"}, {"thinking", "hmm"}}}), "think: \"hmm\""},
      {"message", TreeBuilder::assistant({{{"type", "text"}, {"text", "done"}}}), "assistant: \"done\""},
      {"compaction", {{"summary", "s"}}, "[compaction: ? tokens]"},
      {"compaction", {{"tokens_before", 1200}}, "[compaction: 1200 tokens]"},
      {"branch_summary", {{"summary", "s"}}, "[branch summary]"},
  };
  for (const auto& c : cases) {
    // A new builder for each case, since all of them use the id "id-1" and older rows would clash.
    TreeBuilder b;
    std::vector<session::TreeNode> nodes{b.node("id-1", c.type, c.payload)};
    auto s = build_tree_selector(nodes, b.rows, std::nullopt, 10);
    ASSERT_EQ(s.nodes.size(), 1u) << c.preview;
    EXPECT_EQ(s.nodes[0].label, c.preview);
  }
  // Without its stored row, the fallback; an unreadable payload, the type.
  session::TreeNode lone;
  lone.entry_id = "abcdefghijk";
  lone.entry_type = "message";
  // The fallback shortens the eleven-character id to its first eight.
  EXPECT_EQ(build_tree_selector({lone}, {}, std::nullopt, 10).nodes[0].label, "message: abcdefgh");
  session::EntryRow broken;
  broken.entry_id = "abcdefghijk";
  // The row is found by its id but cannot be parsed. Its own type is left unset, so the "message"
  // in the label comes from the tree node.
  broken.payload = "{not json";
  auto s = build_tree_selector({lone}, {broken}, std::nullopt, 10);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].label, "[message]");
  // Null arguments leave the bare tool name, without parentheses.
  EXPECT_EQ(format_tool_call_preview("web", nullptr), "web");
  // The limit counts the kept characters; the dots are added on top, so the result is longer than
  // 3.
  EXPECT_EQ(truncate_str("abcdef", 3), "abc...");
}

TEST(TreeSelector, HiddenEntriesBranchesFoldsAndFilter) {
  TreeBuilder t;
  const nlohmann::json tool_result = {{"message", {{"role", "toolResult"}, {"tool_name", "bash"}}}};
  // u1 -> a1 -> tool result -> a2 -> {u2, u3}
  auto u2 = t.node("u2", "message", TreeBuilder::user("left"));
  auto u3 = t.node("u3", "message", TreeBuilder::user("right"));
  auto a2 = t.node("a2", "message", TreeBuilder::assistant({{{"type", "text"}, {"text", "two"}}}), {u2, u3});
  auto r = t.node("r", "message", tool_result, {a2});
  auto a1 = t.node("a1", "message", TreeBuilder::assistant({{{"type", "text"}, {"text", "one"}}}), {r});
  auto u1 = t.node("u1", "message", TreeBuilder::user("hi"), {a1});
  auto s = build_tree_selector({u1}, t.rows, std::string("u3"), 10);
  // Six entries less the hidden tool result.
  ASSERT_EQ(s.nodes.size(), 5u);
  EXPECT_EQ(s.nodes[2].id, "a2");
  EXPECT_EQ(s.nodes[2].depth, 0u);  // the tool result is hidden, a2 takes its place
  // Depth grows at a fork, not with each generation: a2 has two children, so they are indented,
  // while the single-child chain above stays at 0.
  EXPECT_EQ(s.nodes[3].depth, 1u);
  EXPECT_EQ(s.selected, 4u);  // the active entry
  // Two rows come before the nodes, so node i is found in row i + 2: u1 in row 2, u2 in row 5, u3
  // in row 6.
  const auto rows = row_texts(s);
  EXPECT_TRUE(rows[0].starts_with("🌳 Session Tree (conversation)")) << rows[0];
  EXPECT_TRUE(rows[2].starts_with("  ⊟   user: \"hi\"")) << rows[2];
  EXPECT_NE(rows[5].find("├─   user: \"left\""), std::string::npos) << rows[5];
  EXPECT_NE(rows[6].find("▶    └─ • user: \"right\"  ← active"), std::string::npos) << rows[6];
  EXPECT_EQ(rows.back(), " 5/5 nodes · ↑↓ navigate · Enter select · [/] fold · Esc close");

  // "[" on a leaf selects its parent; on the parent it folds; "]" unfolds
  // and then goes to the first child.
  s.handle_key(KeyEvent::character('['));
  EXPECT_EQ(s.selected_id(), std::optional<std::string>("a2"));
  s.handle_key(KeyEvent::character('['));
  // Folding a2 hides u2 and u3, which leaves u1, a1 and a2.
  EXPECT_EQ(s.visible.size(), 3u);
  EXPECT_EQ(s.selected_id(), std::optional<std::string>("a2"));
  EXPECT_NE(row_texts(s)[4].find("⊞"), std::string::npos);
  s.handle_key(KeyEvent::character(']'));
  EXPECT_EQ(s.visible.size(), 5u);
  s.handle_key(KeyEvent::character(']'));
  EXPECT_EQ(s.selected_id(), std::optional<std::string>("u2"));
  // Folding the root hides everything below it at any depth.
  s.handle_key(KeyEvent::key(KeyCode::Home));
  s.handle_key(KeyEvent::character('['));
  EXPECT_EQ(s.visible.size(), 1u);
  s.handle_key(KeyEvent::character(']'));
  // Ctrl+U: the user's messages only.
  s.handle_key(KeyEvent::character('u', CONTROL));
  // u1, u2 and u3 stay although the assistant entries between them are filtered out. The root is
  // still selected, so Enter returns it.
  EXPECT_EQ(s.visible.size(), 3u);
  EXPECT_NE(row_texts(s)[0].find("(user only)"), std::string::npos);
  EXPECT_EQ(s.handle_key(KeyEvent::key(KeyCode::Enter)), (ListOutcome{ListOutcomeKind::Selected, "u1"}));
}

TEST(TreeSelector, EmptyFilterWindowAndMenuKeys) {
  TreeBuilder t;
  std::vector<session::TreeNode> chain;
  // Points at the deepest node so far. It stays valid because each vector receives just one
  // element and so does not reallocate after its address is taken.
  session::TreeNode* at = nullptr;
  for (int i = 0; i < 20; ++i) {
    auto n = t.node("a" + std::to_string(i), "message",
                    TreeBuilder::assistant({{{"type", "text"}, {"text", std::to_string(i)}}}));
    if (!at) {
      chain.push_back(std::move(n));
      at = &chain.back();
    } else {
      at->children.push_back(std::move(n));
      at = &at->children.back();
    }
  }
  auto s = build_tree_selector(chain, t.rows, std::nullopt, 5);
  ASSERT_TRUE(s.select_id("a12"));
  // In a window of 5, a12 becomes the last visible row: 12 - 4 = 8.
  EXPECT_EQ(s.scroll, 8u);
  // The chain holds assistant messages only, so the user filter leaves nothing to show and Enter
  // has nothing to select.
  s.handle_key(KeyEvent::character('u', CONTROL));
  EXPECT_EQ(row_texts(s)[2], "  (empty tree)");
  EXPECT_EQ(s.handle_key(KeyEvent::key(KeyCode::Enter)).kind, ListOutcomeKind::Cancelled);

  // Through the UI state: the tree menu sends the chosen entry.
  auto state = make_state(80, 24);
  // The last argument places the selection on a3, so one step down reaches a4.
  state->apply_command(events::cmd::OpenTreeMenu{"tree-entry", chain, t.rows, std::nullopt, std::string("a3")});
  ASSERT_TRUE(state->tree_menu);
  EXPECT_EQ(state->tree_menu->selector.window, 16u);
  EXPECT_EQ(state->current_layout().bottom.height, 20u);
  press(*state, KeyCode::Down);
  // Ctrl+J confirms here just as Enter would: one submission is queued and the menu closes.
  press_char(*state, 'j', CONTROL);
  ASSERT_EQ(state->pending_submissions.size(), 1u);
  const auto& chosen = std::get<events::sub::MenuSelection>(state->pending_submissions.front());
  EXPECT_EQ(chosen.menu_id, "tree-entry");
  EXPECT_EQ(chosen.value, "a4");
  EXPECT_FALSE(state->tree_menu);
}

// Takes a deep chain apart from the top, so the test's own tree does not
// recurse when it is dropped.
void dismantle(std::vector<session::TreeNode>& nodes) {
  std::vector<session::TreeNode> pending = std::move(nodes);
  while (!pending.empty()) {
    session::TreeNode n = std::move(pending.back());
    pending.pop_back();
    // Children move to the work list before their parent is destroyed, so each node dies without
    // descendants and no destructor nests.
    for (auto& c : n.children) pending.push_back(std::move(c));
    n.children.clear();
  }
}

// Building, folding and rendering a tree must not recurse once per level; a chain this deep would
// exhaust the stack if they did.
TEST(TreeSelector, AHundredThousandEntryChainFitsOnTheStack) {
  TreeBuilder t;
  std::vector<session::TreeNode> roots(1);
  session::TreeNode* at = &roots[0];
  at->entry_id = "e0";
  at->entry_type = "message";
  for (int i = 1; i < 100000; ++i) {
    at->children.emplace_back();
    at = &at->children.back();
    at->entry_id = "e" + std::to_string(i);
    at->entry_type = "message";
  }
  auto s = build_tree_selector(roots, {}, std::string("e99999"), 10);
  // Done before the first ASSERT: a failed one returns at once, and destroying the intact chain
  // would then recurse through every level.
  dismantle(roots);
  ASSERT_EQ(s.nodes.size(), 100000u);
  // No entry has a second child, so the last one is not indented at all.
  EXPECT_EQ(s.nodes.back().depth, 0u);
  EXPECT_EQ(s.selected, 99999u);
  s.handle_key(KeyEvent::key(KeyCode::Home));
  s.handle_key(KeyEvent::character('['));
  // One fold on the root hides the 99999 entries below it.
  EXPECT_EQ(s.visible.size(), 1u);
}

}  // namespace
}  // namespace tamsu::tui
