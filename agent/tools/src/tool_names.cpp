/*
 * Maps a requested tool name to a built-in one by dropping a namespace prefix and, failing an
 * exact match, trying lower case.
 */
#include "tamsu/tools/tool_names.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/registry.hpp"

namespace tamsu::tools {
namespace {

constexpr std::string_view kNamespacePrefix = "functions.";

const std::string_view* find_builtin(std::string_view name) {
  const auto& names = builtin_tool_order();
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? nullptr : &*it;
}

// The longest built-in name; a longer request cannot match after lower-casing.
std::size_t longest_builtin_name() {
  // Computed on the first call and then reused.
  static const std::size_t longest = [] {
    std::size_t n = 0;
    for (std::string_view name : builtin_tool_order()) n = std::max(n, name.size());
    return n;
  }();
  return longest;
}

}  // namespace

bool is_builtin_tool_name(std::string_view name) { return find_builtin(name) != nullptr; }

std::string_view normalize_requested_tool_name(std::string_view requested) {
  std::string_view name = requested;
  // Case-sensitive and done once, so "functions.functions.x" becomes "functions.x".
  if (name.starts_with(kNamespacePrefix)) name.remove_prefix(kNamespacePrefix.size());
  if (is_builtin_tool_name(name)) return name;
  if (name.size() <= longest_builtin_name()) {
    // Returns the entry from the built-in list, because a view of the lowered temporary would
    // dangle.
    if (const auto* builtin = find_builtin(core::text::ascii_lower(name))) return *builtin;
  }
  // Unknown names keep their case and still point into the caller's buffer.
  return name;
}

}  // namespace tamsu::tools
