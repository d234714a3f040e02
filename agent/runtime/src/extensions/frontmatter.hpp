#pragma once
// Line splitting and the front matter of skill files.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::runtime::extensions::detail {

// Lines split at "\n", a "\r" before it dropped; no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The "key: value" lines between a first line "---" and the next "---" (or
// the end), both sides trimmed, values as written; a later key replaces an
// earlier one. Empty without front matter.
std::map<std::string, std::string> parse_front_matter(std::string_view text);

}  // namespace tamsu::runtime::extensions::detail
