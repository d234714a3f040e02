#pragma once
// Walks over a session's entry tree, and copying one branch into a new session.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/session/store.hpp"

namespace tamsu::session {

// One node of the tree view of a session's entries.
struct TreeNode {
  std::string entry_id;
  std::optional<std::string> parent_id;  // none for a root
  std::string entry_type;                // the stored type tag, such as "message"
  std::string timestamp;                 // the stored RFC 3339 text
  std::vector<TreeNode> children;
  bool operator==(const TreeNode&) const = default;
};

struct SessionForkResult {
  std::string session_id;  // the new session
  std::string source_session_id;
  std::string fork_entry_id;  // the entry the fork was made at
  std::string leaf_id;        // the new session's leaf: the same entry
  std::string cwd;            // left empty here; the caller fills in the working directory
  bool operator==(const SessionForkResult&) const = default;
};

// Root first, ending at the session's leaf; empty without a row or a leaf.
// The entries are shared with the connection's entry cache: a repeat reads
// only the rows appended since and copies no payload.
std::vector<EntryRef> active_path(sqlite::Connection& conn, std::string_view session_id);
// Every entry of the session in stored order, shared with the entry cache
// like the paths, so a repeat parses only what was appended since.
std::vector<EntryRef> session_entries(sqlite::Connection& conn, std::string_view session_id);
// Root first, ending at `entry_id`; empty when the entry is not in the session.
// The walk ends at a parent that is missing and at an entry met a second time.
std::vector<EntryRef> walk_to_root(sqlite::Connection& conn, std::string_view session_id, std::string_view entry_id);

// Appends the branch ending at `entry_id` (same ids, parents and times) and the
// labels elsewhere in the source that point at it, then sets the target's leaf
// back to `entry_id`. All of it or nothing.
void copy_branch_to_session(sqlite::Connection& conn, std::string_view source_session_id,
                            std::string_view target_session_id, std::string_view entry_id);

// A new "chat" session holding the branch ending at `entry_id`, as its child.
// Fails with "Entry not found: <id>" when the entry is not in the source. All
// of it or nothing: a failed copy leaves no session behind.
SessionForkResult fork_session_from_entry(sqlite::Connection& conn, std::string_view source_session_id,
                                          std::string_view entry_id, std::string_view cwd);

}  // namespace tamsu::session
