#pragma once
// The state of one block render: finished lines, the line being built, open
// styles, lists, quotes, the open link and the open table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsu::tui::markdown {

// The most levels of quotes and list indents drawn.
inline constexpr std::size_t kMaxNesting = 8;

struct RenderState {
  std::optional<std::size_t> link_start;
  std::vector<std::string> lines;  // add through `emit`
  std::string current_line;
  std::vector<std::string> style_stack;
  // The distinct styles of the stack in the order they were first opened, each
  // with how often it is open: re-applying them costs the same at any depth.
  std::vector<std::pair<std::string, std::size_t>> open_styles;
  std::vector<std::pair<bool, std::vector<std::string>>> table_rows;  // (header, cells)
  std::vector<std::string> current_row;
  std::string current_cell;
  std::vector<std::optional<std::size_t>> list_stack;
  std::vector<std::size_t> counters;
  std::optional<std::string> link_target;
  std::size_t quote_depth = 0;
  std::size_t quotes_past_limit = 0;  // quotes nested deeper than `nesting_limit`, drawn at it
  std::uint16_t width = 0;
  // Bytes the lines may take; the line that would pass it ends the rendering
  // with `kCutMarker` in its place and sets `cut`.
  std::size_t byte_budget = static_cast<std::size_t>(-1);
  std::size_t used = 0;
  bool cut = false;
  bool in_table = false;
  bool in_table_head = false;
  bool in_paragraph = false;

  // Where appended text goes: the cell while a table is open, else the line.
  std::string& active() { return in_table ? current_cell : current_line; }
  void append(std::string_view s) { active().append(s); }
  void push_style(std::string_view style);
  void pop_style();
  // Appends the open styles again (after a reset).
  void reapply_styles();

  // Levels of quotes and list indents drawn: each costs every line it holds
  // two columns and its bytes, so deeper nesting is drawn at this level, and
  // narrow screens keep at least half their width for the text.
  std::size_t nesting_limit() const;
  void emit(std::string line);

  std::string quote_prefix() const;
  void flush_line();
  void push_blank();

  void begin_table();
  void flush_table_cell();
  void end_table_head();
  void end_table_row();
  // Draws the collected rows, then forgets the table.
  void end_table();
};

}  // namespace tamsu::tui::markdown
