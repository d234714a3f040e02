#pragma once
// Moving a session's leaf inside its entry tree: the tree view, the common
// ancestor of two entries, where a move to an entry lands, and the entries a
// move leaves behind (what a branch summary covers).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"

namespace tamsu::session {

// Sets the session's leaf (none: the next entry becomes a new root). Touches
// neither `updated_at` nor `entry_count`; a session without a row is left as
// it is, without error.
void set_leaf(sqlite::Connection& conn, std::string_view session_id, const std::optional<std::string>& leaf_id);

// Every entry of the session as a forest: roots in storage order, children by
// their time text (stable). Entries whose parent is not stored are left out.
std::vector<TreeNode> get_tree(sqlite::Connection& conn, std::string_view session_id);

// The deepest entry on both entries' paths to the root, or none.
std::optional<std::string> common_ancestor(sqlite::Connection& conn, std::string_view session_id,
                                           std::string_view first_id, std::string_view second_id);

enum class TreeTargetKind { UserMessage, CustomMessage, OtherMessage, OtherEntry };

struct TreeTargetResolution {
  std::optional<std::string> leaf_id;  // none: the root
  std::optional<std::string> editor_text;
  TreeTargetKind kind = TreeTargetKind::OtherEntry;
  std::optional<std::string> into_editor_text() && { return std::move(editor_text); }
  bool operator==(const TreeTargetResolution&) const = default;
};

// A user message (or a custom message) lands on its parent and offers its
// text parts, joined by line feeds, for editing; any other entry becomes the
// leaf itself. Throws StoreError "Entry not found: <id>" for a missing row and
// EntryReadError for a payload that does not read.
TreeTargetResolution resolve_tree_target(sqlite::Connection& conn, std::string_view session_id,
                                         std::string_view target_id);

struct TreeSummaryCollection {
  std::vector<EntryRow> entries;  // oldest first
  std::optional<std::string> common_ancestor_id;
  bool operator==(const TreeSummaryCollection&) const = default;
};

// The entries from the old leaf back to (not including) its common ancestor
// with the target; empty without an old leaf or when the target lies at or
// below it.
TreeSummaryCollection collect_entries_for_branch_summary(sqlite::Connection& conn, std::string_view session_id,
                                                         const std::optional<std::string>& old_leaf_id,
                                                         std::string_view target_id);

}  // namespace tamsu::session
