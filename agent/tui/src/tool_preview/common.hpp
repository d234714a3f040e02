#pragma once
// Pieces every preview builder shares: reading JSON members by type (a member
// of another type counts as missing), the line split, and the markers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamsu::tui::tool_preview::detail {

// The argument text as a value tree, or nothing when it is not one whole JSON
// document (also when it nests deeper than the reader allows).
std::optional<nlohmann::json> parse_arguments(std::string_view text) noexcept;

// The member of an object, or null when `value` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);

std::optional<std::string_view> string_member(const nlohmann::json* value, std::string_view key);
// A non-negative JSON integer.
std::optional<std::uint64_t> u64_member(const nlohmann::json* value, std::string_view key);
// Any JSON integer within the signed 64-bit range.
std::optional<std::int64_t> i64_member(const nlohmann::json* value, std::string_view key);
bool true_member(const nlohmann::json* value, std::string_view key);
// `string_member`, or `fallback` when that is missing.
std::string string_or(const nlohmann::json* value, std::string_view key, std::string_view fallback);

// The relaxed string argument with the parse already tried.
std::optional<std::string> relaxed_string(const std::optional<nlohmann::json>& parsed, std::string_view text,
                                          std::string_view key);

// Lines split at line feeds, one carriage return before each dropped, no empty
// last line for a trailing line feed.
std::vector<std::string_view> split_lines(std::string_view text);
std::string tabs_to_spaces(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines);

// "Ctrl+Shift+O to expand", or "... to collapse" for an expanded block.
std::string_view toggle_hint(bool expanded);
// "... (<n> more lines; <hint>)".
std::string more_lines_marker(std::size_t hidden, bool expanded);

// The status line of a shell result: "exit code: 2 [truncated]",
// "status: cancelled", or nothing for a clean exit without flags.
std::optional<std::string> shell_status_line(const nlohmann::json* details);

// The value as two-space indented JSON with sorted keys.
std::string pretty_json(const nlohmann::json& value);

}  // namespace tamsu::tui::tool_preview::detail
