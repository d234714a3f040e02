#pragma once
// The built-in tools, in their fixed registry order:
//   local_app, read, bash, edit, write, update_plan, task_operator,
//   schedule_task, find, grep, ls, search_sessions, read_session,
//   read_calendar, web_search, web_fetch, browser_fetch, reach_out, reflection.

#include <memory>
#include <string_view>
#include <vector>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

// The names of the built-in tools, in registry order.
const std::vector<std::string_view>& builtin_tool_order();

// A new list of the built-in tools; each instance is stateless and serves every call.
std::vector<std::shared_ptr<const Tool>> builtin_tools();

}  // namespace tamsu::tools
