// The web, observation, calendar and outreach tools in the built-in registry:
// their places, metadata and whether a shared request may call them.

#include <gtest/gtest.h>

#include <map>

#include "tamsu/tools/registry.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

// The loop picks the listed tools out of the registry by name and checks each against its row;
// others are passed over.
TEST(RegistryTraits, WebAndObservationTools) {
  struct Expected {
    std::size_t position;
    ToolMetadata metadata;
    bool shared;
  };
  // Default metadata is what six of the seven rows expect; only reach_out spells out its own.
  const ToolMetadata observation{};
  const std::map<std::string, Expected> expected = {
      {"search_sessions", {11, observation, true}},
      {"read_session", {12, observation, true}},
      {"read_calendar", {13, observation, false}},
      {"web_search", {14, observation, true}},
      {"web_fetch", {15, observation, true}},
      {"browser_fetch", {16, observation, false}},
      {"reach_out", {17, {false, ToolRiskLevel::Medium, ToolLayer::Operator}, false}},
  };
  const auto& order = builtin_tool_order();
  std::size_t found = 0;
  auto ctx = testing::context_in("/w");
  for (const auto& tool : builtin_tools()) {
    auto it = expected.find(std::string(tool->name()));
    if (it == expected.end()) continue;
    // Counting the matches makes a listed tool that is absent from the registry fail at the end,
    // since the loop alone would never notice it.
    ++found;
    EXPECT_EQ(order.at(it->second.position), tool->name());
    EXPECT_EQ(tool->definition().metadata, it->second.metadata) << tool->name();
    EXPECT_EQ(tool->allows_shared_requests(), it->second.shared) << tool->name();
    // All seven get the same arguments, and reach_out too must be scheduled as read-only despite
    // its medium risk.
    EXPECT_EQ(tool->scheduling({{"url", "x"}}, ctx), ToolScheduling::read_only()) << tool->name();
    EXPECT_EQ(tool->parameters_schema().at("type"), "object") << tool->name();
  }
  EXPECT_EQ(found, expected.size());
}

}  // namespace
}  // namespace tamsu::tools
