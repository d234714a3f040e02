/*
 * Builds the set of built-in tools and derives the list of their names from it. The initializer
 * list in builtin_tools is the single source for both, so its order is also the order of the
 * names.
 */
#include "tamsu/tools/registry.hpp"

#include "tamsu/tools/bash/bash_tool.hpp"
#include "tamsu/tools/browser_fetch/tool.hpp"
#include "tamsu/tools/calendar/read_calendar.hpp"
#include "tamsu/tools/edit.hpp"
#include "tamsu/tools/find.hpp"
#include "tamsu/tools/grep.hpp"
#include "tamsu/tools/local_app/local_app_tool.hpp"
#include "tamsu/tools/ls.hpp"
#include "tamsu/tools/outreach/reach_out.hpp"
#include "tamsu/tools/plan_tool/tool.hpp"
#include "tamsu/tools/read.hpp"
#include "tamsu/tools/reflection_tool/tool.hpp"
#include "tamsu/tools/schedule_task/tool.hpp"
#include "tamsu/tools/session_observation/tools.hpp"
#include "tamsu/tools/task_operator/tool.hpp"
#include "tamsu/tools/web_fetch/tool.hpp"
#include "tamsu/tools/web_search/tool.hpp"
#include "tamsu/tools/write.hpp"

namespace tamsu::tools {

const std::vector<std::string_view>& builtin_tool_order() {
  // The names view the tools' own, so they are kept for the process's life.
  static const std::vector<std::shared_ptr<const Tool>> tools = builtin_tools();
  // Filled once, on the first call, by walking the tools above, which must therefore be
  // initialized first. Later calls return the same vector, so references and names taken from it
  // stay valid.
  static const std::vector<std::string_view> order = [] {
    std::vector<std::string_view> names;
    for (const auto& tool : tools) names.push_back(tool->name());
    return names;
  }();
  return order;
}

// Each call makes fresh instances that the caller shares ownership of; they are separate from the
// ones builtin_tool_order keeps. A tool added here shows up in both results, and its position
// decides its place in the name order.
std::vector<std::shared_ptr<const Tool>> builtin_tools() {
  // In registry order.
  return {
      std::make_shared<LocalAppTool>(),     std::make_shared<ReadTool>(),
      std::make_shared<BashTool>(),         std::make_shared<EditTool>(),
      std::make_shared<WriteTool>(),        std::make_shared<UpdatePlanTool>(),
      std::make_shared<TaskOperatorTool>(), std::make_shared<ScheduleTaskTool>(),
      std::make_shared<FindTool>(),         std::make_shared<GrepTool>(),
      std::make_shared<LsTool>(),           std::make_shared<SearchSessionsTool>(),
      std::make_shared<ReadSessionTool>(),  std::make_shared<ReadCalendarTool>(),
      std::make_shared<WebSearchTool>(),    std::make_shared<WebFetchTool>(),
      std::make_shared<BrowserFetchTool>(), std::make_shared<ReachOutTool>(),
      std::make_shared<ReflectionTool>(),
  };
}

}  // namespace tamsu::tools
