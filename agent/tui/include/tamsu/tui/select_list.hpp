#pragma once
// The scrolling list behind every list menu of the terminal client: its rows,
// the offered subset, the selected row and the visible window; keys become
// moves or an outcome, and the rows become terminal lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tui/events/messages.hpp"
#include "tamsu/tui/terminal/input.hpp"

namespace tamsu::tui {

enum class ListOutcomeKind : std::uint8_t { None, Selected, Cancelled };

struct ListOutcome {
  ListOutcomeKind kind = ListOutcomeKind::None;
  std::string value;  // Selected
  bool operator==(const ListOutcome&) const = default;
};

class SelectList {
 public:
  // Every row offered, the first selected, typing off unless asked for.
  SelectList(std::vector<events::SelectItem> items, std::size_t window, bool typing_filters = false);

  ListOutcome handle_key(const terminal::KeyEvent& key);
  std::optional<std::string> selected_value() const;
  // Rows are cut to `width` columns; outside labels are cleaned first.
  std::vector<std::string> render(std::uint16_t width) const;
  void refilter();
  // Selects an offered row, the scroll following it.
  void select(std::size_t position);

  std::vector<events::SelectItem> items;
  std::vector<std::size_t> filtered;
  std::string filter;
  std::size_t selected = 0;
  std::size_t scroll = 0;
  std::size_t window = 0;
  bool typing_filters = false;

 private:
  void follow();
};

// The scroll that keeps `selected` inside a window of `window` rows.
std::size_t scroll_following(std::size_t selected, std::size_t scroll, std::size_t window);

// The cursor keys every list shares (Up, Down, Page Up, Page Down, Home, End)
// over `count` rows; `select` moves to a row with the scroll following. False
// for any other key, which the caller handles.
bool move_list_cursor(terminal::KeyCode code, std::size_t count, std::size_t& selected, std::size_t& scroll,
                      std::size_t window, const std::function<void(std::size_t)>& select);

// Whether every character of `query_lower` appears in order in the
// lower-cased candidate.
bool fuzzy_match(std::string_view candidate, std::string_view query_lower);

namespace select_list {
// Drops every ESC and what follows it up to and including the next ASCII letter.
std::string strip_ansi(std::string_view text);
}  // namespace select_list

}  // namespace tamsu::tui
