/*
 * Builds numbered lines as one string or as a vector, joins vectors, and wraps text as message
 * content.
 */
#pragma once
// Small builders shared by the preview tests.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/types/content.hpp"

namespace tamsu::tui::tool_preview::testing {

inline std::vector<core::types::ContentBlock> text_content(std::string text) {
  return {core::types::ContentBlock::Text{std::move(text)}};
}

// "<prefix>1\n<prefix>2\n..." with `n` lines.
inline std::string numbered_lines(std::size_t n, const std::string& prefix = "line ") {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    // Newlines go between lines only, so there is none at the end, and n = 0 gives an empty
    // string.
    if (i > 1) out.push_back('\n');
    out += prefix + std::to_string(i);
  }
  return out;
}

inline std::vector<std::string> numbered_vector(std::size_t from, std::size_t to, const std::string& prefix = "line ") {
  std::vector<std::string> out;
  for (std::size_t i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Joining numbered_vector(1, n) gives the same text as numbered_lines(n).
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace tamsu::tui::tool_preview::testing
