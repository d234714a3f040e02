// The argument watchdog, metadata lookup, per-call context, scheduler partial
// results and the reflection advisory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/tool_calls.hpp"

namespace tamsu::runtime {
namespace {

namespace pe = provider::events;

// The id names the call a fragment belongs to, which lets one test interleave the fragments of two
// calls.
pe::ToolCallArgsDelta args(std::string id, std::string fragment) { return {std::move(id), std::move(fragment)}; }

// observe() returns true once a run of blanks outside a JSON string grows past 8192 characters.
// The run is counted across fragments, so how a provider splits the arguments makes no difference.
TEST(ToolArgumentProgress, BlankRunsOutsideStrings) {
  ToolArgumentProgress p;
  // Exactly 8192 blanks are still accepted; the single blank that follows makes 8193 and trips the
  // watchdog.
  EXPECT_FALSE(p.observe(args("a", std::string(8192, ' '))));
  EXPECT_TRUE(p.observe(args("a", " ")));

  ToolArgumentProgress inside;
  // The quote before the blanks opens a string value, so these 10000 do not count although they
  // exceed the limit.
  EXPECT_FALSE(inside.observe(args("a", "{\"k\":\"" + std::string(10000, ' '))));
  // The string state outlives the fragment: the escaped quote at the start does not close the
  // string, so the next 10000 blanks are still inside it.
  EXPECT_FALSE(inside.observe(args("a", "\\\"" + std::string(10000, ' ') + "\"}")));

  ToolArgumentProgress spread;
  // Eight fragments of 1024 newlines add up to 8192, and the tab below is number 8193. Newlines,
  // tabs and spaces share one run.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(spread.observe(args("a", std::string(1024, '\n'))));
  EXPECT_TRUE(spread.observe(args("a", "\t")));

  ToolArgumentProgress reset;
  // There are 16000 blanks in total, but the digit between them ends the first run, and neither
  // run of 8000 passes the limit.
  EXPECT_FALSE(reset.observe(args("a", std::string(8000, ' ') + "1" + std::string(8000, ' '))));

  // Two calls keep their own runs; an end forgets only its own.
  ToolArgumentProgress two;
  EXPECT_FALSE(two.observe(args("a", std::string(5000, ' '))));
  EXPECT_FALSE(two.observe(args("b", std::string(5000, ' '))));
  // Without this end the next fragment would bring "b" to 10000. Call "a" keeps its 5000, so 4000
  // more make 9000 and trip it.
  EXPECT_FALSE(two.observe(pe::ToolCallEnd{"b"}));
  EXPECT_FALSE(two.observe(args("b", std::string(5000, ' '))));
  EXPECT_TRUE(two.observe(args("a", std::string(4000, ' '))));
  EXPECT_FALSE(two.observe(pe::TextDelta{"x"}));
}

TEST(ToolMetadataForCall, NormalisedNameFindsTheTool) {
  auto registry = ToolRegistry::from_builtin_and_extensions({}, {ToolSelection::All{}});
  // The lookup must drop the "functions." prefix and ignore case to reach the registry's key
  // "read".
  auto read = tool_metadata_for_call("functions.Read", registry);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, registry.metadata.at("read"));
  EXPECT_FALSE(tool_metadata_for_call("no_such_tool", registry));
}

TEST(ToolContextWithOutputForwarding, ChunksBecomeToolOutputEvents) {
  tools::ToolContext base;
  base.cwd = "/w";
  // A model is set here so that the check below proves the forwarding context drops it, rather
  // than finding it empty from the start.
  base.model = std::make_shared<provider::Model>();
  base.non_interactive = true;
  auto [tx, rx] = core::async::make_unbounded_channel<turn_runner::TurnEvent>();
  auto ctx = tool_context_with_output_forwarding(base, tx, "c1");
  EXPECT_EQ(ctx.cwd, "/w");
  EXPECT_FALSE(ctx.model);
  EXPECT_TRUE(ctx.non_interactive);
  ctx.progress("line\n");
  // No waiting is needed: progress() has already queued the event when it returns.
  auto event = rx.try_receive();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (turn_runner::TurnEvent{turn_runner::events::ToolOutput{"c1", "line\n"}}));
  { auto gone = std::move(rx); }
  ctx.progress("lost");  // no receiver: dropped without error
}

TEST(SchedulerPartialResult, SortedKeys) {
  // An empty path list still yields pathCount and paths, while the unknown scheduling below has
  // neither key. Comparing dumps works because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(
      scheduler_partial_result(tools::ToolScheduling::mutating_paths({}), "queued", "waiting").dump(),
      R"({"details":{"pathCount":0,"paths":[],"schedulerMessage":"waiting","schedulerState":"queued","scheduling":"mutating_paths"}})");
  EXPECT_EQ(scheduler_partial_result(tools::ToolScheduling::mutating_unknown(), "running", "running").dump(),
            R"({"details":{"schedulerMessage":"running","schedulerState":"running","scheduling":"mutating_unknown"}})");
  EXPECT_EQ(
      scheduler_partial_result(tools::ToolScheduling::mutating_paths({"/a", "/b"}), "queued", "m")["details"]["paths"],
      nlohmann::json::array({"/a", "/b"}));
}

TEST(ReflectionAdvisory, Table) {
  using tools::ToolLayer;
  const tools::ToolMetadata reflection{false, tools::ToolRiskLevel::Low, ToolLayer::Reflection};
  const tools::ToolMetadata observation{true, tools::ToolRiskLevel::ReadOnly, ToolLayer::Observation};
  const tools::ToolMetadata operator_tool{false, tools::ToolRiskLevel::Medium, ToolLayer::Operator};
  const std::string failure =
      "Consider using reflection to save a concise scoped lesson if this failure revealed a reusable correction.";
  const std::string outcome =
      "Consider using reflection to save a scoped lesson if this task outcome should influence future work.";
  struct Case {
    std::optional<tools::ToolMetadata> metadata;
    const char* name;
    bool error;
    nlohmann::json details;
    std::optional<std::string> advisory;
  };
  // Without metadata there is no advice, even on an error, and a tool named "reflection" gets none
  // whatever its layer. Other failures yield the failure text; a success yields the outcome text
  // only for the operator tool with status "completed" or "accepted".
  const Case cases[] = {
      {std::nullopt, "read", true, {}, std::nullopt},
      {reflection, "reflection", true, {}, std::nullopt},
      {operator_tool, "reflection", true, {}, std::nullopt},
      {observation, "read", true, {}, failure},
      {operator_tool, "task_operator", false, {{"status", "completed"}}, outcome},
      {operator_tool, "task_operator", false, {{"status", "accepted"}}, outcome},
      {operator_tool, "task_operator", false, {{"status", "running"}}, std::nullopt},
      {observation, "read", false, {{"status", "completed"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The row index is printed on a mismatch, since the rows carry no title of their own.
    EXPECT_EQ(evaluate_reflection_advisory(c.metadata, c.name, c.error, c.details), c.advisory) << i;
  }
}

}  // namespace
}  // namespace tamsu::runtime
