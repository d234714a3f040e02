#pragma once
// Previews of task-operator calls (spawn, message, wait, list, inspect, close,
// manifest, estimate) and their results.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::tui::tool_preview::task_operator {

// The title detail ("wait 30000ms", "spawn build", ...); nothing while the
// argument text is not whole JSON or names no known action.
std::optional<std::string> title_inner(std::string_view arguments);
// The same from arguments already parsed (null when the text did not parse).
std::optional<std::string> title_inner(const nlohmann::json* parsed);

std::vector<std::string> render_call_body(const nlohmann::json& arguments, bool expanded);

// Up to three string paths of an array, "+N more" after them; "read-only"
// when there is none.
std::string format_write_scope(const nlohmann::json* write_scope);

// "message:" and a bounded preview of the string member "message", if any.
void append_message_preview(std::vector<std::string>& lines, const nlohmann::json& arguments, bool expanded);

// "estimate: I input + O output tokens, C microunits" when a value is given.
void append_estimate(std::vector<std::string>& lines, const nlohmann::json* estimate);

// The result body from the details; nothing when the default preview applies.
std::optional<std::vector<std::string>> render_result_body(const nlohmann::json& details, bool expanded);

}  // namespace tamsu::tui::tool_preview::task_operator
