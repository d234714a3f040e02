// How the input text opens, refreshes and closes the slash and file menus,
// and how an accepted suggestion is written into the input.

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {

std::optional<std::string> TuiState::slash_query() const {
  if (cursor == 0 || cursor > input.size()) return std::nullopt;
  const std::string_view prefix = std::string_view(input).substr(0, cursor);
  if (!prefix.starts_with('/') || prefix.find_first_of(" \n") != std::string_view::npos) return std::nullopt;
  return std::string(prefix);
}

std::optional<AtQuery> TuiState::at_query_state() const {
  const std::string_view prefix = std::string_view(input).substr(0, std::min(cursor, input.size()));
  const auto at = prefix.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0 && prefix[at - 1] != ' ' && prefix[at - 1] != '\t' && prefix[at - 1] != '\n') return std::nullopt;
  const std::string_view rest = prefix.substr(at + 1);
  if (rest.empty()) return AtQuery{"", at, false};
  if (rest[0] == '"' || rest[0] == '\'') {
    const auto inner = rest.substr(1);
    if (inner.find(rest[0]) != std::string_view::npos) return std::nullopt;
    return AtQuery{std::string(inner), at, true};
  }
  if (rest.find(' ') != std::string_view::npos) return std::nullopt;
  return AtQuery{std::string(rest), at, false};
}

void TuiState::update_slash_menu() {
  // No menu opens over the sign-in dialog, and what is typed there (a key or
  // a code) is never handed to the file search.
  if (auth_dialog) {
    clear_input_menus();
    return;
  }
  if (auto query = slash_query()) {
    at_file_menu.reset();
    if (!slash_menu) slash_menu.emplace(slash_items);
    slash_menu->set_search(*query);
    return;
  }
  slash_menu.reset();
  update_at_file_menu();
}

void TuiState::update_at_file_menu() {
  if (auth_dialog) {
    at_file_menu.reset();
    return;
  }
  auto query = at_query_state();
  if (!query) {
    at_file_menu.reset();
    return;
  }
  if (at_file_menu) {
    at_file_menu->update(query->query, cwd);
  } else {
    at_file_menu.emplace(query->query, cwd);
  }
}

void TuiState::accept_slash_selection(const std::string& value) {
  input = value;
  cursor = input.size();
  slash_menu.reset();
  needs_render = true;
}

void TuiState::accept_at_file_selection(const std::string& value) {
  auto query = at_query_state();
  if (!query) {
    at_file_menu.reset();
    needs_render = true;
    return;
  }
  const std::string before = input.substr(0, query->at);
  const std::string after = input.substr(std::min(cursor, input.size()));
  const bool folder = value.ends_with('/');
  const bool quoting = query->quoted || has_white_space(value);
  std::string reference;
  if (!quoting) {
    reference = menus::format_at_file_value(value);
  } else {
    // A folder stays open inside its quotation mark, so typing continues in it.
    reference = "@\"" + menus::escape_quoted_path(value) + (folder ? "" : "\"");
  }
  const std::string separator = folder ? "" : " ";
  input = before + reference + separator + after;
  cursor = before.size() + reference.size() + separator.size();
  if (folder) {
    update_at_file_menu();
  } else {
    at_file_menu.reset();
  }
  needs_render = true;
}

}  // namespace tamsu::tui
