#pragma once
// The pop-up menus below the input box: the slash-command menu, the file
// reference menu, the select menu the controller opens, and the tree menu
// around the session tree selector; the file suggestions behind "@".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tui/events/messages.hpp"
#include "tamsu/tui/select_list.hpp"
#include "tamsu/tui/tree_selector.hpp"

namespace tamsu::tui {

namespace slash_commands {
// One item per row of the shared slash-command table, in its order.
std::vector<events::SelectItem> shared_slash_command_select_items();
}  // namespace slash_commands

namespace menus {

struct TuiSlashMenuState {
  explicit TuiSlashMenuState(std::vector<events::SelectItem> dynamic_items);
  void set_search(std::string_view query);
  std::optional<std::string> selected_value() const { return list.selected_value(); }
  std::vector<std::string> render(std::uint16_t width) const;

  std::vector<events::SelectItem> all_items;
  SelectList list;
};

struct AtFileMenuState {
  AtFileMenuState(std::string_view query, const std::filesystem::path& cwd);
  void update(std::string_view query, const std::filesystem::path& cwd);
  std::optional<std::string> selected_value() const { return list.selected_value(); }
  std::vector<std::string> render(std::uint16_t width) const;

  SelectList list;
  std::string query_label;
};

struct TuiSelectMenuState {
  TuiSelectMenuState(std::string menu_id, std::string title, std::vector<events::SelectItem> items,
                     const std::optional<std::string>& selected_value);
  std::vector<std::string> render(std::uint16_t width) const;

  std::string menu_id;
  std::string title;
  SelectList list;
};

struct TuiTreeMenuState {
  TuiTreeMenuState(std::string menu_id, const std::vector<session::TreeNode>& nodes,
                   const std::vector<session::EntryRow>& rows, const std::optional<std::string>& active_id,
                   const std::optional<std::string>& selected_id, std::size_t visible_rows);

  std::string menu_id;
  TreeSelector selector;
};

// The menus' file suggestions. `fd` (Debian: `fdfind`) at most 1 s, the
// query after "--"; else the directory listing.
std::vector<events::SelectItem> list_file_suggestions(std::string_view query, const std::filesystem::path& cwd);
std::vector<events::SelectItem> list_files_via_readdir(std::string_view query, const std::filesystem::path& cwd);
// "@path", or "@\"...\"" with backslashes and quotes escaped when the path
// holds white space.
std::string format_at_file_value(std::string_view path);
// Backslashes doubled, double quotes escaped.
std::string escape_quoted_path(std::string_view path);

}  // namespace menus
}  // namespace tamsu::tui
