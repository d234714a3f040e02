/*
 * Cuts a text into line views and collects the key and value pairs at its head; the views point
 * into the caller's text, while the map owns its strings.
 */
#include "frontmatter.hpp"

#include "tamsu/core/text/utf8.hpp"
#include "util.hpp"

namespace tamsu::runtime::extensions::detail {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this exit npos + 1 would wrap to 0 and the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::map<std::string, std::string> parse_front_matter(std::string_view text) {
  std::map<std::string, std::string> out;
  const auto lines = split_lines(text);
  if (lines.empty() || core::text::trim(lines[0]) != "---") return out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (core::text::trim(lines[i]) == "---") break;
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // The first colon splits, so "url: a:b" gives "url" and "a:b".
    out[std::string(core::text::trim(lines[i].substr(0, colon)))] =
        std::string(core::text::trim(lines[i].substr(colon + 1)));
  }
  return out;
}

}  // namespace tamsu::runtime::extensions::detail
