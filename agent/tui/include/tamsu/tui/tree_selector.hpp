#pragma once
// The navigable view of a session's entry tree: one short preview line per
// conversation point, drawn as an indented tree with fold marks, the active
// point and a role colour. Built and flattened without recursion, so a
// session of any length fits on the stack.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tui/select_list.hpp"
#include "tamsu/tui/terminal/input.hpp"

namespace tamsu::tui {

struct VisibleNode {
  std::string id;
  std::string entry_type;
  std::string preview;
  std::vector<VisibleNode> children;
  bool active = false;

  VisibleNode() = default;
  VisibleNode(VisibleNode&&) noexcept = default;
  VisibleNode& operator=(VisibleNode&&) noexcept = default;
  VisibleNode(const VisibleNode&) = delete;
  VisibleNode& operator=(const VisibleNode&) = delete;
  // Takes a deep chain apart level by level instead of recursing.
  ~VisibleNode();
};

struct FlatNode {
  std::string id;
  std::string entry_type;
  std::string label;
  std::vector<bool> last_flags;
  // No list of all ancestors: a chain of n entries would hold n²/2 ids.
  // Visibility follows the parent links instead.
  std::optional<std::string> parent;
  std::size_t depth = 0;
  bool active = false;
  bool has_children = false;
  bool last = false;
  bool operator==(const FlatNode&) const = default;
};

class TreeSelector {
 public:
  ListOutcome handle_key(const terminal::KeyEvent& key);
  void refilter();
  std::vector<std::string> render(std::uint16_t width) const;
  // The entry id of the selected visible row.
  std::optional<std::string> selected_id() const;
  // Selects the visible row of `id`, the scroll following; false when hidden.
  bool select_id(std::string_view id);
  // A new window size; the scroll is kept so the selection stays visible.
  void set_window(std::size_t rows);

  std::vector<FlatNode> nodes;
  std::vector<std::size_t> visible;
  std::set<std::string> folded;
  std::size_t selected = 0;
  std::size_t scroll = 0;
  std::size_t window = 0;
  bool user_only = false;

 private:
  void select(std::size_t position);
};

TreeSelector build_tree_selector(const std::vector<session::TreeNode>& nodes,
                                 const std::vector<session::EntryRow>& rows,
                                 const std::optional<std::string>& active_id, std::size_t window);
std::vector<VisibleNode> build_visible_nodes(const std::vector<session::TreeNode>& nodes,
                                             const std::map<std::string, std::string>& payloads,
                                             const std::optional<std::string>& active_id);
std::vector<FlatNode> flatten_visible(const std::vector<VisibleNode>& nodes, std::size_t depth,
                                      const std::optional<std::string>& parent, const std::vector<bool>& flags);
std::string extract_preview(const session::TreeNode& node);
std::string format_tool_call_preview(std::string_view tool_name, const nlohmann::json* arguments);
// The first line, cut to `max_chars` characters with "..." after a cut.
std::string truncate_str(std::string_view text, std::size_t max_chars);

}  // namespace tamsu::tui
