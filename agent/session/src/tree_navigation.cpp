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
  const std::vector<EntryRow> rows = get_entries(conn, session_id);
  std::unordered_map<std::string_view, std::vector<const EntryRow*>> children;
  std::vector<const EntryRow*> roots;
  for (const auto& row : rows) {
    if (row.parent_id) {
      children[*row.parent_id].push_back(&row);
    } else {
      roots.push_back(&row);
    }
  }
  // Built with a stack of its own, not by recursion: a long session is one
  // chain as deep as its entry count. A node is finished (its children
  // sorted) when its last child is, then moved into its parent.
  struct Open {
    TreeNode node;
    const std::vector<const EntryRow*>* kids = nullptr;
    std::size_t next = 0;
  };
  auto open = [&](const EntryRow& row) {
    Open o{TreeNode{row.entry_id, row.parent_id, row.type, row.timestamp, {}}, nullptr, 0};
    if (auto found = children.find(row.entry_id); found != children.end()) o.kids = &found->second;
    return o;
  };
  // An entry met twice (a damaged parent chain) is built once.
  std::unordered_set<std::string_view> seen;
  std::vector<TreeNode> forest;
  std::vector<Open> stack;
  for (const EntryRow* root : roots) {
    if (!seen.insert(root->entry_id).second) continue;
    stack.push_back(open(*root));
    while (!stack.empty()) {
      Open& top = stack.back();
      if (top.kids && top.next < top.kids->size()) {
        const EntryRow* child = (*top.kids)[top.next++];
        if (seen.insert(child->entry_id).second) stack.push_back(open(*child));
        continue;
      }
      TreeNode done = std::move(top.node);
      stack.pop_back();
      std::stable_sort(done.children.begin(), done.children.end(),
                       [](const TreeNode& a, const TreeNode& b) { return a.timestamp < b.timestamp; });
      (stack.empty() ? forest : stack.back().node.children).push_back(std::move(done));
    }
  }
  return forest;
}

std::optional<std::string> common_ancestor(sqlite::Connection& conn, std::string_view session_id,
                                           std::string_view first_id, std::string_view second_id) {
  std::unordered_set<std::string> first;
  for (const auto& e : walk_to_root(conn, session_id, first_id)) first.insert(e->row().entry_id);
  const auto second = walk_to_root(conn, session_id, second_id);
  for (auto it = second.rbegin(); it != second.rend(); ++it) {
    if (first.count((*it)->row().entry_id)) return (*it)->row().entry_id;
  }
  return std::nullopt;
}

namespace {

std::string joined_text(const std::vector<core::types::ContentBlock>& blocks) {
  std::string out;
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
  std::size_t start = 0;
  if (out.common_ancestor_id) {
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i]->row().entry_id == *out.common_ancestor_id) start = i + 1;
    }
  }
  for (std::size_t i = start; i < path.size(); ++i) out.entries.push_back(path[i]->row());
  return out;
}

}  // namespace tamsu::session
