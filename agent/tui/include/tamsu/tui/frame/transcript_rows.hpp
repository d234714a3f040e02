#pragma once
// The transcript region: a window of projection rows, each styled by the kind
// of its block and row, with the focus mark of transcript mode. Every line is
// exactly the width in cells.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tui/projection/projection.hpp"

namespace tamsu::tui {
class TuiState;
}

namespace tamsu::tui::frame {

std::vector<std::string> render_transcript(const TuiState& state, const projection::ProjectedRows& rows,
                                           std::size_t width, std::size_t height);
// `focus` is the focused block while transcript mode is on.
std::string render_transcript_row(const TuiState& state, const projection::ProjectedRow& row, std::size_t width,
                                  std::optional<transcript::BlockId> focus);
std::string style_tool_header(std::uint64_t tick_count, std::string_view title, std::string_view text,
                              std::size_t width);
std::string display_tool_header_name(std::string_view tool_name);
std::string render_summary_header_line(std::string_view title, std::string_view text, std::size_t width);
std::string render_note_line(std::string_view title, std::string_view text, std::size_t width);

// Reverse video over the cell columns [start, end) of a styled line; the
// line's own colours are carried across the end of the range.
std::string highlight_columns(std::string_view line, std::size_t start, std::size_t end);

}  // namespace tamsu::tui::frame
