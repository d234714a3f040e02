/*
 * Maps a requested tool name to a built-in one where it can. A leading "functions." is removed,
 * then an exact match is tried, then an ASCII lower-case one. A name that matches nothing comes
 * back without the prefix but with its case kept.
 */
#include "tamsu/core/agent_session/tool_names.hpp"

#include <array>
#include <cstddef>

namespace tamsu::core::agent_session {
namespace {

constexpr std::array<std::string_view, 11> kBuiltinNames = {
    "ls", "read", "bash", "edit", "find", "grep", "write", "web_fetch", "reach_out", "web_search", "browser_fetch",
};

constexpr std::string_view kNamespacePrefix = "functions.";

// The longest built-in name; a longer request cannot match after lower-casing.
constexpr std::size_t kMaxBuiltinLength = 13;

// The pointer refers to the static table, so it stays valid after the argument is gone.
const std::string_view* find_builtin(std::string_view name) {
  for (const auto& builtin : kBuiltinNames) {
    if (builtin.size() == name.size() && builtin == name) return &builtin;
  }
  return nullptr;
}

}  // namespace

bool is_builtin_tool_name(std::string_view name) { return find_builtin(name) != nullptr; }

std::string_view normalize_requested_tool_name(std::string_view requested) {
  std::string_view name = requested;
  if (name.starts_with(kNamespacePrefix)) name.remove_prefix(kNamespacePrefix.size());
  if (is_builtin_tool_name(name)) return name;
  // Keeps the copy below within the fixed buffer.
  if (name.size() <= kMaxBuiltinLength) {
    char lowered[kMaxBuiltinLength];
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Returns the table's entry, as the buffer dies with this call: "functions.Read" becomes
    // "Read", is lowered to "read" and yields the built-in. The other returns are views into the
    // caller's text.
    if (const auto* builtin = find_builtin(std::string_view(lowered, name.size()))) return *builtin;
  }
  return name;
}

}  // namespace tamsu::core::agent_session
