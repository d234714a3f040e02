/*
 * Fills the slash, file and selection menus and draws their rows. The list menus gather SelectItem
 * values, build a SelectList from them and let it draw the rows; a new search replaces the whole
 * list. File suggestions come from an fd search of the project for a plain name, and from reading
 * one folder when the query is empty, holds a slash, or fd yields nothing. The path helpers then
 * write a chosen path as an @ reference.
 */
#include "tamsu/tui/menus/menus.hpp"

#include <algorithm>
#include <system_error>

#include "tamsu/core/slash_commands.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/external_program.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {

namespace slash_commands {

std::vector<events::SelectItem> shared_slash_command_select_items() {
  std::vector<events::SelectItem> items;
  for (const auto& spec : core::slash_commands::SHARED_SLASH_COMMANDS) {
    items.push_back({std::string(spec.name), std::string(spec.name), std::string(spec.description)});
  }
  return items;
}

}  // namespace slash_commands

namespace menus {
namespace {

namespace fs = std::filesystem;
using events::SelectItem;

// The fd arguments repeat this number as text, so change both together.
constexpr std::size_t kMaxSuggestions = 64;
constexpr auto kFdLimit = std::chrono::milliseconds(1000);

// Turns //Help into help, so a command matches with or without its slash and in either case.
std::string without_leading_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  return core::text::ascii_lower(s);
}

fs::path search_root(const fs::path& cwd) {
  auto root = core::config::project_root(cwd);
  return root ? *root : cwd;
}

// Expects text that is already sanitized, so the theme's own codes do not pass through that step.
// The [T] mark becomes the dim code with no reset after it, so what follows stays dim until
// another reset.
std::string tree_entry_label(std::string label) {
  const auto& t = theme();
  label = replace_all(std::move(label), "[U] you", t.ansi_cyan + "you" + t.reset);
  label = replace_all(std::move(label), "[A] agent", t.ansi_green + "agent" + t.reset);
  label = replace_all(std::move(label), "[C] compact", t.dim + "compact" + t.reset);
  label = replace_all(std::move(label), "[B] summary", t.dim + "summary" + t.reset);
  label = replace_all(std::move(label), "[?] other", t.dim + "other" + t.reset);
  return replace_all(std::move(label), "[T]", t.dim);
}

std::string fit(std::string_view line, std::size_t width) {
  return pad_to_width(truncate_to_width(line, width), width);
}

}  // namespace

// The list starts empty because all_items is complete only once the body has added the dynamic
// items.
TuiSlashMenuState::TuiSlashMenuState(std::vector<SelectItem> dynamic_items)
    : all_items(slash_commands::shared_slash_command_select_items()), list({}, 6) {
  for (auto& item : dynamic_items) all_items.push_back(std::move(item));
  list = SelectList(all_items, 6);
}

// Filters all_items each time, not the list on screen, so deleting a letter brings commands back.
// An empty query or a bare slash keeps every command.
void TuiSlashMenuState::set_search(std::string_view query) {
  const std::string wanted = without_leading_slashes(query);
  std::vector<SelectItem> kept;
  for (const auto& item : all_items) {
    if (without_leading_slashes(item.label).starts_with(wanted) ||
        without_leading_slashes(item.value).starts_with(wanted)) {
      kept.push_back(item);
    }
  }
  list = SelectList(std::move(kept), 6);
}

std::vector<std::string> TuiSlashMenuState::render(std::uint16_t width) const {
  if (list.filtered.empty()) return {"  (no matching commands)"};
  auto rows = list.render(width);
  for (auto& row : rows) row = replace_all(std::move(row), " items", " commands");
  return rows;
}

AtFileMenuState::AtFileMenuState(std::string_view query, const fs::path& cwd) : list({}, 8) { update(query, cwd); }

void AtFileMenuState::update(std::string_view query, const fs::path& cwd) {
  list = SelectList(list_file_suggestions(query, cwd), 8);
  query_label = "@" + std::string(query);
}

std::vector<std::string> AtFileMenuState::render(std::uint16_t width) const {
  if (list.filtered.empty()) return {"  (no matching files)"};
  return list.render(width);
}

TuiSelectMenuState::TuiSelectMenuState(std::string id, std::string heading, std::vector<SelectItem> items,
                                       const std::optional<std::string>& selected_value)
    : menu_id(std::move(id)), title(std::move(heading)), list({}, 16) {
  if (menu_id == "tree-entry") {
    for (auto& item : items) item.label = tree_entry_label(sanitize_terminal_text(item.label));
  }
  // This moves the items away, so the search below reads them from the list.
  list = SelectList(std::move(items), 16);
  if (selected_value) {
    for (std::size_t i = 0; i < list.items.size(); ++i) {
      if (list.items[i].value == *selected_value) {
        list.selected = i;
        // The window holds 16 rows: entry 20 scrolls to 5 and sits on the last row, while entries
        // up to 15 need no scrolling.
        list.scroll = i > 15 ? i - 15 : 0;
        break;
      }
    }
  }
}

std::vector<std::string> TuiSelectMenuState::render(std::uint16_t width) const {
  std::vector<std::string> rows{fit(sanitize_terminal_text(title) + " (Enter select, Esc close)", width)};
  for (auto& row : list.render(width)) rows.push_back(fit(row, width));
  return rows;
}

TuiTreeMenuState::TuiTreeMenuState(std::string id, const std::vector<session::TreeNode>& nodes,
                                   const std::vector<session::EntryRow>& rows,
                                   const std::optional<std::string>& active_id,
                                   const std::optional<std::string>& selected_id, std::size_t visible_rows)
    : menu_id(std::move(id)), selector(build_tree_selector(nodes, rows, active_id, visible_rows)) {
  if (selected_id) selector.select_id(*selected_id);
}

// Turns a"b\c into a\"b\\c. Single quotes stay as they are, because the callers enclose the path
// in double ones.
std::string escape_quoted_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A path such as my file.txt becomes @"my file.txt"; one without white space gets no quotes and no
// escapes.
std::string format_at_file_value(std::string_view path) {
  if (!has_white_space(path)) return "@" + std::string(path);
  return "@\"" + escape_quoted_path(path) + "\"";
}

std::vector<SelectItem> list_file_suggestions(std::string_view query, const fs::path& cwd) {
  // A slash means the user is walking through folders, so only the named folder is listed; an
  // empty query lists the top one.
  if (query.empty() || query.find('/') != std::string_view::npos) return list_files_via_readdir(query, cwd);
  const std::string root = lossy_utf8(search_root(cwd).string());
  // The query goes after "--", so a typed "--exec=..." stays a pattern.
  std::vector<std::string> args = {"--base-directory",
                                   root,
                                   "--max-results",
                                   "64",
                                   "--type",
                                   "f",
                                   "--type",
                                   "d",
                                   "--hidden",
                                   "--exclude",
                                   ".git",
                                   "--exclude",
                                   ".git/*",
                                   "--exclude",
                                   "node_modules",
                                   "--exclude",
                                   "target",
                                   "--exclude",
                                   "__pycache__",
                                   "--exclude",
                                   ".venv",
                                   "--",
                                   std::string(query)};
  for (const char* program : {"fd", "fdfind"}) {
    bool started = false;
    auto out = run_program(program, args, kFdLimit, std::nullopt, &started);
    // Only a program that did not start leads to the other name. One that started but gave no
    // result or failed goes straight to the folder listing.
    if (!started) continue;  // Debian names the program fdfind
    if (!out) break;
    if (!out->status.success()) break;
    std::vector<SelectItem> items;
    const std::string text = lossy_utf8(out->stdout_bytes);
    std::size_t start = 0;
    while (start < text.size() && items.size() < kMaxSuggestions) {
      std::size_t end = text.find('\n', start);
      // The last line may lack its newline; end then stands at the text's size, and start moves
      // past it to finish the loop.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.pop_back();
      if (!line.empty()) items.push_back({line, line, std::nullopt});
      start = end + 1;
    }
    if (!items.empty()) return items;
    break;
  }
  return list_files_via_readdir(query, cwd);
}

// Lists one folder, keeping names that begin with the text after the last slash, in any case. For
// src/ma that is the folder src and the prefix ma; without a slash, the whole query is the prefix
// and the search root is the folder.
std::vector<SelectItem> list_files_via_readdir(std::string_view query, const fs::path& cwd) {
  const fs::path root = search_root(cwd);
  std::string folder_part;
  std::string prefix(query);
  fs::path folder = root;
  const auto slash = query.rfind('/');
  if (slash != std::string_view::npos) {
    folder_part = std::string(query.substr(0, slash));
    prefix = std::string(query.substr(slash + 1));
    // The added slash matters for a query such as /et, whose folder part is empty: it makes the
    // path absolute, and joining an absolute path replaces the root. The listing then reads the
    // top of the file system.
    folder = root / (folder_part + "/");
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // While a path is being typed its folder often does not exist yet, so a failed open just means
  // no suggestions.
  if (ec) return {};
  const std::string lowered = core::text::to_lower_full(prefix);
  const bool hidden = prefix.starts_with('.');
  struct Kept {
    SelectItem item;
    bool folder;
  };
  std::vector<Kept> kept;
  // The limit counts matches in the order the directory yields them, before sorting.
  for (; it != fs::directory_iterator() && kept.size() < kMaxSuggestions; it.increment(ec)) {
    if (ec) break;
    const std::string name = lossy_utf8(it->path().filename().string());
    if (name.starts_with('.') && !hidden) continue;
    if (!core::text::to_lower_full(name).starts_with(lowered)) continue;
    // A separate error code keeps a failed type check from ending the loop; such an entry is
    // listed as a file.
    std::error_code type_error;
    const bool is_folder = it->is_directory(type_error) && !type_error;
    // The label shows the bare name, but the value keeps the typed folder, so accepting main.cpp
    // under src gives src/main.cpp. With an empty folder part after a leading slash, the value is
    // /name.
    std::string path = folder_part.empty() && slash == std::string_view::npos ? name : folder_part + "/" + name;
    std::string label = name;
    if (is_folder) {
      label += "/";
      // accept_at_file_selection recognises a folder by this slash and keeps the menu open to go
      // on inside it.
      path += "/";
    }
    kept.push_back({{label, path, std::nullopt}, is_folder});
  }
  // Folders come first, then files, each group by label in byte order, so capitals sort before
  // small letters.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.folder != b.folder) return a.folder;
    return a.item.label < b.item.label;
  });
  std::vector<SelectItem> out;
  for (auto& k : kept) out.push_back(std::move(k.item));
  return out;
}

}  // namespace menus
}  // namespace tamsu::tui
