#pragma once
// Previews of reflection calls (a lesson for a scope) and their results.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::tui::tool_preview::reflection {

// "scope/source: lesson" or "scope/source"; nothing while the argument text
// is not whole JSON or has no scope.
std::optional<std::string> title_inner(std::string_view arguments);
// The same from arguments already parsed (null when the text did not parse).
std::optional<std::string> title_inner(const nlohmann::json* parsed);

std::vector<std::string> render_call_body(const nlohmann::json& arguments, bool expanded);

// The saved lesson; nothing (the default preview) unless the status is "saved".
std::optional<std::vector<std::string>> render_result_body(const nlohmann::json* details);

}  // namespace tamsu::tui::tool_preview::reflection
