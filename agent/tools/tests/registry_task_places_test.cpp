// The task tools in the built-in registry: their places and whether a
// non-owner's shared request may call them.

#include <gtest/gtest.h>

#include <map>

#include "tamsu/tools/registry.hpp"

namespace tamsu::tools {
namespace {

TEST(TaskToolsInRegistry, AtTheirPlaces) {
  const std::map<std::string, std::pair<std::size_t, bool>> expected = {
      {"update_plan", {5, false}},
      {"task_operator", {6, true}},
      {"schedule_task", {7, false}},
      {"reflection", {18, false}},
  };
  const auto& order = builtin_tool_order();
  auto tools = builtin_tools();
  ASSERT_EQ(tools.size(), order.size());  // every tool of the order is built
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->name(), order[i]);
    auto it = expected.find(std::string(tools[i]->name()));
    if (it == expected.end()) continue;
    EXPECT_EQ(i, it->second.first) << tools[i]->name();
    EXPECT_EQ(tools[i]->allows_shared_requests(), it->second.second) << tools[i]->name();
  }
}

}  // namespace
}  // namespace tamsu::tools
