#pragma once
// Text helpers shared by the tool previews: plain text, limits counted in
// characters (Unicode scalar values), never failing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/content.hpp"

namespace tamsu::tui::tool_preview::helpers {

// The blocks in order, a text block as its text and an image as
// "[image: <mime type>]", joined with line feeds.
std::string text_output(const std::vector<core::types::ContentBlock>& content);

// A leading `HOME` (a plain byte prefix) becomes "~"; unset or non-UTF-8
// `HOME` leaves the path as it is.
std::string shorten_path(std::string_view path);

// One line: line feeds written as a backslash and n; longer than `max_chars`
// characters becomes its first max_chars - 1 and "…".
std::string summarize_inline(std::string_view text, std::size_t max_chars);

// Tabs as three spaces, then `summarize_inline`.
std::string collapse_preview_line(std::string_view text, std::size_t max_chars);

// At most `max_lines` lines of the text plus one marker line: the first lines
// and a count of the rest (each line cut to 120 characters), or with
// `head_and_tail` the first and last lines around a count of the hidden ones.
// Empty or white-space text gives no lines.
std::vector<std::string> preview_text_lines(std::string_view text, std::size_t max_lines, bool head_and_tail);

// The string member `key` of argument text that may still be streaming: from
// the parsed object when the text parses, else from a scan of the raw text.
std::optional<std::string> extract_tool_arg_string_relaxed(std::string_view arguments, std::string_view key);

// The member `key` when `value` is an object and the member is a string.
std::optional<std::string> arg_str(const nlohmann::json& value, std::string_view key);

}  // namespace tamsu::tui::tool_preview::helpers
