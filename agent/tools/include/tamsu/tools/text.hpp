#pragma once
// Text helpers shared by the tools: UTF-8 character boundaries on byte
// offsets, and joining result lines with the truncation notice.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tools {

// `index` when it is at or past the end or on a character boundary, else the
// start of the character that contains it.
std::size_t safe_char_boundary_at_or_before(std::string_view text, std::size_t index);
// `index` when it is at or past the end or on a character boundary, else the
// start of the next character.
std::size_t safe_char_boundary_at_or_after(std::string_view text, std::size_t index);

struct LimitedResults {
  std::string text;
  bool truncated = false;
};

// Lines joined with "\n" (or `empty_text` when there are none); when the count
// reaches `limit`, "\n\n[Results truncated at {limit} matches]" follows.
LimitedResults format_limited_results(const std::vector<std::string>& items, std::string_view empty_text,
                                      std::uint64_t limit);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tamsu::tools
