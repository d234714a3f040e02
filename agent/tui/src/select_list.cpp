/*
 * Keeps a scrollable pick list whose rows can be narrowed by typing, turns key presses into a
 * move, a choice or a cancel, and draws the result as terminal lines. The items stay put while
 * filtered holds the indices that match; selected and scroll are positions in filtered, not in the
 * items. Keys go first to the shared cursor mover, then to the list's own handling, where a filter
 * edit rebuilds the indices and returns to the top.
 */
#include "tamsu/tui/select_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/theme.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

using terminal::CONTROL;
using terminal::KeyCode;
using terminal::SHIFT;

constexpr std::string_view kDarkGrey = "\x1b[90m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kPlainReset = "\x1b[0m";

bool exactly_ctrl(const terminal::KeyEvent& key, char32_t c) {
  return key.code == KeyCode::Char && key.ch == c && key.modifiers == CONTROL;
}

std::string grey(std::string_view text) { return fmt::format("{}{}{}", kDarkGrey, text, kPlainReset); }
std::string grey_italic(std::string_view text) {
  return fmt::format("{}{}{}{}", kDarkGrey, kItalic, text, kPlainReset);
}

}  // namespace

// Moves the window no further than needed to show the selection. With a window of 5 and scroll 0,
// selecting position 5 gives 5 + 1 - 5 = 1, so positions 1 to 5 show.
std::size_t scroll_following(std::size_t selected, std::size_t scroll, std::size_t window) {
  if (selected < scroll) return selected;
  if (selected >= scroll + window) return selected + 1 - std::min(window, selected + 1);
  return scroll;
}

SelectList::SelectList(std::vector<events::SelectItem> list, std::size_t rows, bool typing)
    : items(std::move(list)), window(rows), typing_filters(typing) {
  for (std::size_t i = 0; i < items.size(); ++i) filtered.push_back(i);
}

void SelectList::follow() { scroll = scroll_following(selected, scroll, window); }

void SelectList::select(std::size_t position) {
  // On an empty list size() - 1 would wrap around. Otherwise a position past the end clamps to the
  // last row, which lets callers pass selected + 1 unchecked.
  if (filtered.empty()) return;
  selected = std::min(position, filtered.size() - 1);
  follow();
}

// Returns true for a navigation key even when the list is empty, so the caller stops handling it.
// Up, Down and the page keys go through select, which must clamp positions past the end and update
// the scroll; Home and End write both references directly.
bool move_list_cursor(terminal::KeyCode code, std::size_t count, std::size_t& selected, std::size_t& scroll,
                      std::size_t window, const std::function<void(std::size_t)>& select) {
  switch (code) {
    case KeyCode::Up:
      if (count > 0) select(selected == 0 ? 0 : selected - 1);
      return true;
    case KeyCode::Down:
      if (count > 0) select(selected + 1);
      return true;
    case KeyCode::PageUp:
      if (count > 0) select(selected > window ? selected - window : 0);
      return true;
    case KeyCode::PageDown:
      if (count > 0) select(selected + window);
      return true;
    case KeyCode::Home:
      selected = 0;
      scroll = 0;
      return true;
    case KeyCode::End:
      if (count > 0) {
        selected = count - 1;
        // With 20 rows, a window of 5 and scroll 0, the last row 19 is out of view and scroll
        // becomes 15.
        if (selected >= scroll + window) scroll = count > window ? count - window : 0;
      }
      return true;
    default: return false;
  }
}

ListOutcome SelectList::handle_key(const terminal::KeyEvent& key) {
  const std::size_t n = filtered.size();
  if (move_list_cursor(key.code, n, selected, scroll, window, [this](std::size_t row) { select(row); })) return {};
  switch (key.code) {
    case KeyCode::Enter:
      if (n == 0) return {ListOutcomeKind::Cancelled, {}};
      // The cursor indexes filtered, which in turn gives the place in items; using it on items
      // directly would return the wrong value once a filter hides rows.
      return {ListOutcomeKind::Selected, items[filtered[selected]].value};
    case KeyCode::Esc: return {ListOutcomeKind::Cancelled, {}};
    case KeyCode::Backspace:
      if (typing_filters && !filter.empty()) {
        // Steps back over UTF-8 continuation bytes to the lead byte, so one press removes a whole
        // code point: for the bytes C3 A9 it stops at C3 and drops both.
        std::size_t i = filter.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(filter[i]) & 0xC0) == 0x80) --i;
        filter.resize(i);
        refilter();
      }
      return {};
    case KeyCode::Char:
      if (exactly_ctrl(key, 'k')) {
        if (n > 0) select(selected == 0 ? 0 : selected - 1);
      } else if (exactly_ctrl(key, 'j')) {
        if (n > 0) select(selected + 1);
      } else if (typing_filters && (key.modifiers & ~SHIFT) == 0) {
        core::text::append_utf8(filter, key.ch);
        refilter();
      }
      return {};
    default: return {};
  }
}

std::optional<std::string> SelectList::selected_value() const {
  if (filtered.empty()) return std::nullopt;
  return items[filtered[std::min(selected, filtered.size() - 1)]].value;
}

void SelectList::refilter() {
  filtered.clear();
  const std::string query = core::text::to_lower_full(filter);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (query.empty() || fuzzy_match(items[i].label, query) || fuzzy_match(items[i].value, query)) {
      filtered.push_back(i);
    }
  }
  // The old position may be gone or may now name another item, so start again at the top.
  selected = 0;
  scroll = 0;
}

std::vector<std::string> SelectList::render(std::uint16_t width) const {
  const auto& t = theme();
  std::vector<std::string> lines;
  auto push = [&](std::string line) { lines.push_back(truncate_to_width(line, width)); };
  if (typing_filters && !filter.empty()) {
    push(fmt::format(" 🔍 {}{}{}", kYellow, sanitize_terminal_text(filter), kPlainReset));
    std::string rule;
    for (std::size_t i = 0; i < std::min<std::size_t>(width, 60); ++i) rule += "─";
    push(grey(rule));
  }
  if (filtered.empty()) {
    push("  " + grey_italic("(no matching items)"));
    return lines;
  }
  const std::size_t n = filtered.size();
  const std::size_t end = std::min(n, scroll + std::min(window, n));
  if (scroll > 0) push(fmt::format("  {} {} more above", grey("▲"), grey(std::to_string(scroll))));
  for (std::size_t i = scroll; i < end; ++i) {
    const auto& item = items[filtered[i]];
    const std::string label = sanitize_terminal_text(item.label);
    const std::optional<std::string> description =
        item.description ? std::optional(sanitize_terminal_text(*item.description)) : std::nullopt;
    if (i == selected) {
      std::string line = t.accent + "→ " + select_list::strip_ansi(label);
      if (description) line += " " + select_list::strip_ansi(*description);
      push(line + t.reset);
    } else {
      std::string line = "  " + label;
      if (description) line += " " + grey_italic(*description);
      push(line);
    }
  }
  if (end < n) push(fmt::format("  {} {} more below", grey("▼"), grey(std::to_string(n - end))));
  push(grey_italic(fmt::format(" {}/{} items", n, items.size())));
  return lines;
}

// Matches a subsequence, not a substring: "ace" matches "abcde" but "aec" does not. The query must
// already be lower case, as just the candidate is lowered here; an empty query matches.
bool fuzzy_match(std::string_view candidate, std::string_view query_lower) {
  const std::string lowered = core::text::to_lower_full(candidate);
  std::size_t at = 0;
  for (std::size_t q = 0; q < query_lower.size();) {
    const char32_t wanted = core::text::next_char(query_lower, q);
    bool found = false;
    while (at < lowered.size()) {
      if (core::text::next_char(lowered, at) == wanted) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

namespace select_list {

// Drops everything from ESC through the next ASCII letter, so "\x1b[33mhi" becomes "hi". An escape
// without a closing letter swallows the rest of the text.
std::string strip_ansi(std::string_view text) {
  std::string out;
  bool escape = false;
  for (char c : text) {
    if (escape) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) escape = false;
      continue;
    }
    if (c == '\x1b') {
      escape = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace select_list
}  // namespace tamsu::tui
