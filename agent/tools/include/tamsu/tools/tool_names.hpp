#pragma once
// Mapping the tool name a model asked for onto a built-in tool's name.
//
// Some models put "functions." in front of a name or change its case. Only the
// built-in names are repaired; any other name comes back as asked (less the
// prefix), so plugin tools keep their exact spelling.

#include <string_view>

namespace tamsu::tools {

// True for the name of a tool of the built-in registry (`builtin_tool_order`),
// exactly as it is spelt there.
bool is_builtin_tool_name(std::string_view name);

// The name to look up. The result views either `requested` (so it lives as long
// as the caller's text) or, for a case-repaired built-in name, a static string.
std::string_view normalize_requested_tool_name(std::string_view requested);

}  // namespace tamsu::tools
