/*
 * Checks the two plain functions around a tool call: one turns the model's argument text into
 * JSON, the other builds the details stored with the result. Neither needs a server or a session,
 * so inputs and expected JSON stand side by side.
 */
#include "tamsu/runtime/turn_runner/tool_batch.hpp"

#include <gtest/gtest.h>

namespace tamsu::runtime::turn_runner {
namespace {

using nlohmann::json;

TEST(ToolArguments, WhatDoesNotParseBecomesAnEmptyObject) {
  EXPECT_EQ(parse_tool_arguments(R"({"path":"a.txt"})"), json({{"path", "a.txt"}}));
  EXPECT_EQ(parse_tool_arguments("[1,2]"), json::array({1, 2}));  // kept, though not an object
  EXPECT_EQ(parse_tool_arguments("\"text\""), json("text"));
  // Cut off inside a string, as when an answer breaks off; nothing of the partial object is kept.
  EXPECT_EQ(parse_tool_arguments(R"({"path":"a.tx)"), json::object());
  EXPECT_EQ(parse_tool_arguments(""), json::object());
  // The first object is valid alone, but the text after it makes the whole input invalid.
  EXPECT_EQ(parse_tool_arguments("{} {}"), json::object());
}

TEST(ToolDetails, AlwaysAnObjectWithTheCallFacts) {
  tools::ToolMetadata edit{false, tools::ToolRiskLevel::Medium, tools::ToolLayer::Execution};
  struct Case {
    std::optional<json> details;
    std::optional<tools::ToolMetadata> metadata;
    std::optional<std::string> advisory;
    json expected;
  };
  // Details that are not an object go under "value". The call's own duration wins over one already
  // in the details: 999 becomes 7. Layer, risk and parallel support appear when there is metadata,
  // the advisory when there is one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {{"durationMs", 7}}},  // unknown tool
      {json("ok"), std::nullopt, std::nullopt, {{"value", "ok"}, {"durationMs", 7}}},
      {json{{"lines", 3}, {"durationMs", 999}},
       edit,
       std::nullopt,
       {{"lines", 3},
        {"durationMs", 7},
        {"toolLayer", "execution"},
        {"toolRisk", "medium"},
        {"supportsParallel", false}}},
      {json::object(),
       tools::ToolMetadata{},
       std::string("save a lesson"),
       {{"durationMs", 7},
        {"toolLayer", "observation"},
        {"toolRisk", "read_only"},
        {"supportsParallel", true},
        {"reflectionAdvisory", "save a lesson"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete_tool_details(c.details, 7, c.metadata, c.advisory), c.expected) << c.expected.dump();
  }
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
