/*
 * Turns stored parent links into a nested tree and works out what moving to another entry
 * involves: the new leaf, any text to edit again, and the entries left behind. The ancestor and
 * summary queries build on walk_to_root, whose paths run from the root to the given entry.
 * Resolving a target does not store anything, so the caller still has to pass the resulting leaf
 * to set_leaf.
 */
#include "tamsu/session/tree_navigation.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tamsu::session {

void set_leaf(sqlite::Connection& conn, std::string_view session_id, const std::optional<std::string>& leaf_id) {
  auto st = conn.prepare("UPDATE sessions SET leaf_id = ?1 WHERE session_id = ?2");
  st.bind(1, leaf_id).bind(2, session_id);
  st.run();
}

std::vector<TreeNode> get_tree(sqlite::Connection& conn, std::string_view session_id) {
  // A node's own columns only: payloads are most of a long session's bytes.
  std::vector<TreeNode> nodes;
  {
    auto st =
        conn.prepare("SELECT entry_id, parent_id, type, timestamp FROM entries WHERE session_id = ?1 ORDER BY seq");
    st.bind(1, session_id);
    while (st.step()) nodes.push_back(TreeNode{st.text(0), st.optional_text(1), st.text(2), st.text(3), {}});
  }
  // Every link is resolved to row numbers before any node moves: the
  // children of row i are kids[first[i]] .. kids[first[i + 1]], in storage
  // order. A parent that is not stored leaves its children out.
  const std::size_t n = nodes.size();
  // The keys are views into the nodes' own strings, so nodes must not be resized or moved from
  // while the map is in use. For a repeated entry_id the first row wins.
  std::unordered_map<std::string_view, std::size_t> row_of;
  row_of.reserve(n);
  for (std::size_t i = 0; i < n; ++i) row_of.emplace(nodes[i].entry_id, i);
  constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n, kNoParent);
  std::vector<std::size_t> first(n + 1, 0);
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < n; ++i) {
    if (!nodes[i].parent_id) {
      roots.push_back(i);
    } else if (auto found = row_of.find(*nodes[i].parent_id); found != row_of.end()) {
      parent[i] = found->second;
      ++first[found->second + 1];
    }
  }
  // Turns child counts into start offsets. For rows A, B and C under A, and D under B, [0, 2, 1,
  // 0, 0] becomes [0, 2, 3, 3, 3]: A's children are kids[0] and kids[1], and B's is kids[2].
  for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<std::size_t> kids(first[n]);
  {
    // A separate write cursor per row leaves first intact for the walk below.
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (parent[i] != kNoParent) kids[next[parent[i]]++] = i;
    }
  }
  // Built with a stack of its own, not by recursion: a long session is one
  // chain as deep as its entry count. A node is finished (its children
  // sorted) when its last child is, then moved into its parent. An entry
  // met twice (a damaged parent chain) is built once.
  struct Open {
    std::size_t row;
    std::size_t next_kid;
  };
  std::vector<bool> opened(n, false);
  std::vector<TreeNode> forest;
  std::vector<Open> stack;
  for (std::size_t root : roots) {
    if (opened[root]) continue;
    opened[root] = true;
    stack.push_back({root, first[root]});
    while (!stack.empty()) {
      // A push may reallocate the stack and leave this reference dangling, so top is not read
      // after one.
      Open& top = stack.back();
      if (top.next_kid < first[top.row + 1]) {
        const std::size_t kid = kids[top.next_kid++];
        if (!opened[kid]) {
          opened[kid] = true;
          stack.push_back({kid, first[kid]});
        }
        continue;
      }
      // Refers into nodes, not into the stack, so it survives the pop. The pop comes before the
      // move so that stack.back() is then the parent.
      TreeNode& done = nodes[top.row];
      stack.pop_back();
      // Children with equal timestamps keep storage order. The roots in forest are not sorted by
      // time and stay in storage order.
      std::stable_sort(done.children.begin(), done.children.end(),
                       [](const TreeNode& a, const TreeNode& b) { return a.timestamp < b.timestamp; });
      (stack.empty() ? forest : nodes[stack.back().row].children).push_back(std::move(done));
    }
  }
  return forest;
}

std::optional<std::string> common_ancestor(sqlite::Connection& conn, std::string_view session_id,
                                           std::string_view first_id, std::string_view second_id) {
  std::unordered_set<std::string> first;
  for (const auto& e : walk_to_root(conn, session_id, first_id)) first.insert(std::string(e->entry_id()));
  const auto second = walk_to_root(conn, session_id, second_id);
  // Searches from the second entry back toward the root, so the first hit is the deepest shared
  // entry. Paths A, B, C and A, B, D give B; if one entry is an ancestor of the other, that entry
  // itself is returned.
  for (auto it = second.rbegin(); it != second.rend(); ++it) {
    if (first.count(std::string((*it)->entry_id()))) return std::string((*it)->entry_id());
  }
  return std::nullopt;
}

namespace {

std::string joined_text(const std::vector<core::types::ContentBlock>& blocks) {
  std::string out;
  // A flag instead of out.empty(), so that an empty first text block still gets its separator
  // before the next one.
  bool first = true;
  for (const auto& block : blocks) {
    const auto* text = std::get_if<core::types::ContentBlock::Text>(&block.value);
    if (!text) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

}  // namespace

TreeTargetResolution resolve_tree_target(sqlite::Connection& conn, std::string_view session_id,
                                         std::string_view target_id) {
  auto row = get_entry(conn, session_id, target_id);
  if (!row) throw StoreError("Entry not found: " + std::string(target_id));
  const SessionEntry entry = parse_entry(*row);
  TreeTargetResolution out;
  auto parent = [&]() -> std::optional<std::string> {
    if (const auto& p = entry.base().parent_id) return p->str();
    return std::nullopt;
  };
  if (const auto* m = entry.as<SessionEntry::Message>()) {
    if (const auto* u = std::get_if<core::types::UserMessage>(&m->message.value)) {
      // The leaf goes to the parent and the text to the editor, so an edited message can take its
      // place beside the old one. For a root entry leaf_id is nullopt.
      out.leaf_id = parent();
      out.editor_text = joined_text(u->content);
      out.kind = TreeTargetKind::UserMessage;
      return out;
    }
    out.leaf_id = std::string(target_id);
    out.kind = TreeTargetKind::OtherMessage;
    return out;
  }
  if (const auto* c = entry.as<SessionEntry::CustomMessage>()) {
    out.leaf_id = parent();
    out.editor_text = joined_text(c->content);
    out.kind = TreeTargetKind::CustomMessage;
    return out;
  }
  out.leaf_id = std::string(target_id);
  out.kind = TreeTargetKind::OtherEntry;
  return out;
}

TreeSummaryCollection collect_entries_for_branch_summary(sqlite::Connection& conn, std::string_view session_id,
                                                         const std::optional<std::string>& old_leaf_id,
                                                         std::string_view target_id) {
  TreeSummaryCollection out;
  if (!old_leaf_id) return out;
  out.common_ancestor_id = common_ancestor(conn, session_id, *old_leaf_id, target_id);
  // Root first, ending at the old leaf; what follows the ancestor was left behind.
  const auto path = walk_to_root(conn, session_id, *old_leaf_id);
  // Without a common ancestor start stays 0 and the whole path is taken. Path A, B, C, D with
  // ancestor B gives start 2 and entries C and D. If the old leaf is itself the ancestor, start
  // equals path.size() and nothing is collected.
  std::size_t start = 0;
  if (out.common_ancestor_id) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i]->entry_id() == *out.common_ancestor_id) start = i + 1;
    }
  }
  for (std::size_t i = start; i < path.size(); ++i) out.entries.push_back(path[i]->whole_row());
  return out;
}

}  // namespace tamsu::session
