/*
 * Checks what holds across the built-in tools as a set: their order and unique names, the metadata
 * in their descriptors, and how they declare their scheduling. The tests walk the list from
 * builtin_tools() and compare it with builtin_tool_order() or with a table keyed by tool name.
 * Scheduling is asked for with a context rooted at /w, so relative paths have a known result. The
 * last test covers the small helpers that build a text result and send a progress line.
 */
#include <gtest/gtest.h>

#include <set>

#include "tamsu/tools/registry.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;

TEST(BuiltinTools, FollowTheRegistryOrderWithUniqueNames) {
  const auto& order = builtin_tool_order();
  // The size is asserted first because order[3], front() and back() are undefined on a list that
  // is too short.
  ASSERT_EQ(order.size(), 19u);
  EXPECT_EQ(order.front(), "local_app");
  EXPECT_EQ(order[3], "edit");
  EXPECT_EQ(order.back(), "reflection");

  auto tools = builtin_tools();
  std::set<std::string> names;
  // Holds the place of the previous tool in the order. The comparison below allows equality so
  // that the first tool may sit at place 0; a repeated tool is caught by the name set instead.
  std::size_t last_position = 0;
  for (const auto& tool : tools) {
    auto it = std::find(order.begin(), order.end(), tool->name());
    ASSERT_NE(it, order.end()) << tool->name();
    auto position = static_cast<std::size_t>(it - order.begin());
    EXPECT_GE(position, last_position) << tool->name() << " is out of order";
    last_position = position;
    EXPECT_TRUE(names.insert(std::string(tool->name())).second);
  }
  // The loop above accepts a list with gaps, so these names are asked for one by one.
  for (const char* built : {"local_app", "read", "bash", "edit", "write", "find", "grep", "ls"}) {
    EXPECT_TRUE(names.count(built)) << built;
  }
}

TEST(BuiltinTools, DescriptorsCarryTheMetadata) {
  struct Expected {
    bool read_only;
    ToolRiskLevel risk;
    ToolLayer layer;
  };
  std::map<std::string, Expected> expected = {
      {"local_app", {false, ToolRiskLevel::High, ToolLayer::Execution}},
      {"read", {true, ToolRiskLevel::ReadOnly, ToolLayer::Observation}},
      {"bash", {false, ToolRiskLevel::High, ToolLayer::Execution}},
      {"edit", {false, ToolRiskLevel::Medium, ToolLayer::Execution}},
      {"write", {false, ToolRiskLevel::Medium, ToolLayer::Execution}},
      {"find", {true, ToolRiskLevel::ReadOnly, ToolLayer::Observation}},
      {"grep", {true, ToolRiskLevel::ReadOnly, ToolLayer::Observation}},
      {"ls", {true, ToolRiskLevel::ReadOnly, ToolLayer::Observation}},
  };
  for (const auto& tool : builtin_tools()) {
    ToolDescriptor d = tool->definition();
    // Tools outside the table are passed over, so a tool's metadata is checked here only once it
    // has an entry.
    if (!expected.count(d.name)) continue;
    const Expected& e = expected.at(d.name);
    EXPECT_EQ(d.metadata, (ToolMetadata{e.read_only, e.risk, e.layer})) << d.name;
    EXPECT_EQ(d.description, tool->description());
    EXPECT_EQ(d.parameters->at("type"), "object") << d.name;
    EXPECT_FALSE(tool->allows_shared_requests()) << d.name;
  }
  EXPECT_EQ(layer_name(ToolLayer::Execution), "execution");
  EXPECT_EQ(risk_level_name(ToolRiskLevel::ReadOnly), "read_only");
  EXPECT_EQ(execution_policy_name(ToolExecutionPolicy::Shared), "shared");
}

TEST(BuiltinTools, EditAndWriteScheduleOnTheResolvedPath) {
  ToolContext ctx = context_in("/w");
  for (const auto& tool : builtin_tools()) {
    // These two are left out because the loop expects either read-only scheduling or a path taken
    // from the arguments.
    if (tool->name() == "bash" || tool->name() == "local_app") continue;
    if (tool->name() != "edit" && tool->name() != "write") {
      // Scheduling is separate from metadata: reach_out is not read-only in its metadata, yet it
      // must still be scheduled as read_only.
      EXPECT_EQ(tool->scheduling({{"path", "a"}}, ctx), ToolScheduling::read_only()) << tool->name();
      continue;
    }
    // A relative path is joined to the working folder, so src/a.txt becomes /w/src/a.txt. In the
    // next line the leading @ is dropped and the absolute path is kept without /w.
    EXPECT_EQ(tool->scheduling({{"path", "src/a.txt"}}, ctx), ToolScheduling::mutating_paths({"/w/src/a.txt"}));
    EXPECT_EQ(tool->scheduling({{"path", "@/abs/b"}}, ctx), ToolScheduling::mutating_paths({"/abs/b"}));
    // With a path of the wrong type or none at all there is no file to name, so the call must
    // count as changing something unknown and must not throw.
    EXPECT_EQ(tool->scheduling({{"path", 5}}, ctx), ToolScheduling::mutating_unknown());
    EXPECT_EQ(tool->scheduling(nlohmann::json::object(), ctx), ToolScheduling::mutating_unknown());
  }
  EXPECT_EQ(scheduling_name(ToolScheduling::mutating_paths({})), "mutating_paths");
}

TEST(ToolHelpers, TextResultAndProgressLine) {
  ToolResult r = text_result_with("hi");
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(testing::text_of(r), "hi");
  EXPECT_FALSE(r.details.has_value());
  EXPECT_FALSE(r.is_error);

  r = text_result_with("x", nlohmann::json{{"a", 1}}, true, std::filesystem::path("/tmp/f"));
  EXPECT_EQ(*r.details, (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(*r.artifact_path, "/tmp/f");

  ToolContext ctx;
  emit_progress_line(ctx, "ignored");  // no sink: nothing happens
  std::vector<std::string> chunks;
  // The sink gets a view, so each chunk is copied into a string before it is kept. The expected
  // "abc\n" shows that the helper adds the line break itself.
  ctx.progress = [&](std::string_view c) { chunks.emplace_back(c); };
  emit_progress_line(ctx, "abc");
  EXPECT_EQ(chunks, std::vector<std::string>{"abc\n"});
}

}  // namespace
}  // namespace tamsu::tools
