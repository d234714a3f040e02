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

struct RenderState {
  std::optional<std::size_t> link_start;
  std::vector<std::string> lines;
  std::string current_line;
  std::vector<std::string> style_stack;
  std::vector<std::pair<bool, std::vector<std::string>>> table_rows;  // (header, cells)
  std::vector<std::string> current_row;
  std::string current_cell;
  std::vector<std::optional<std::size_t>> list_stack;
  std::vector<std::size_t> counters;
  std::optional<std::string> link_target;
  std::size_t quote_depth = 0;
  std::uint16_t width = 0;
  bool in_table = false;
  bool in_table_head = false;
  bool in_paragraph = false;

  // Where appended text goes: the cell while a table is open, else the line.
  std::string& active() { return in_table ? current_cell : current_line; }
  void append(std::string_view s) { active().append(s); }
  void push_style(std::string_view style);
  void pop_style();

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
