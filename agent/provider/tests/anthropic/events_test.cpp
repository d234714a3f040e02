// The readers and the block state of the Anthropic stream events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_test_support.hpp"
#include "tamsu/provider/anthropic/events.hpp"

namespace tamsu::provider {
namespace {

using namespace anthropic;
using nlohmann::json;

std::vector<std::string> feed(AnthropicEventState& state, const std::vector<json>& events,
                              core::types::CacheMetricsSource source = core::types::CacheMetricsSource::Official) {
  auto [sender, receiver] = make_event_channel();
  for (const auto& e : events) state.process_sse_event(e, sender, source);
  { auto gone = std::move(sender); }
  return test::describe_all(receiver.drain());
}

TEST(AnthropicEvents, SseErrorMessage) {
  EXPECT_EQ(sse_error_message(
                json::parse(R"({"type":"error","error":{"type":"overloaded_error","message":" Overloaded "}})")),
            "overloaded_error: Overloaded");
  EXPECT_EQ(sse_error_message(json::parse(R"({"type":"error","error":{"message":"Overloaded"}})")), "Overloaded");
  EXPECT_EQ(sse_error_message(json::parse(R"({"type":"error","error_type":"x","message":"m"})")), "x: m");
  EXPECT_EQ(sse_error_message(json::parse(R"({"type":"error","error":{"type":"overloaded_error"}})")),
            R"({"error":{"type":"overloaded_error"},"type":"error"})");
  EXPECT_EQ(sse_error_message(json::parse(R"({"type":"message_stop","error":{"message":"m"}})")), std::nullopt);
}

TEST(AnthropicEvents, ServerToolResultName) {
  EXPECT_EQ(server_tool_result_name("web_search_tool_result"), "web_search");
  EXPECT_EQ(server_tool_result_name("code_execution_tool_result_tool_result"), "code_execution");
  EXPECT_EQ(server_tool_result_name("tool_result"), std::nullopt);
  EXPECT_EQ(server_tool_result_name("web_search"), std::nullopt);
}

TEST(AnthropicEvents, UsageCountsAreReadIndependently) {
  AnthropicEventState state;
  auto texts = feed(state,
                    {json::parse(R"({"type":"message_start","message":{"usage":{"input_tokens":12,
                              "cache_read_input_tokens":100,"cache_creation_input_tokens":-3,"output_tokens":1.5}}})"),
                     json::parse(R"({"type":"message_delta","usage":{"output_tokens":42}})"),
                     json::parse(R"({"type":"message_delta","delta":{}})")},
                    core::types::CacheMetricsSource::Estimated);
  EXPECT_EQ(texts, (std::vector<std::string>{"usage:12,0,100,0,estimated", "usage:12,42,100,0,estimated"}));
}

TEST(AnthropicEvents, LaterUsageReplacesOnlyTheCountsItCarries) {
  AnthropicEventState state;
  auto texts = feed(state, {json::parse(R"({"type":"message_start","message":{"usage":{"input_tokens":12,
                              "cache_read_input_tokens":100,"cache_creation_input_tokens":7,"output_tokens":1}}})"),
                            json::parse(R"({"type":"message_delta","usage":{"output_tokens":42}})"),
                            // Cumulative figures in the delta replace the earlier ones.
                            json::parse(R"({"type":"message_delta","usage":{"input_tokens":13,"output_tokens":50,
                              "cache_read_input_tokens":0}})"),
                            // A new message starts from nothing.
                            json::parse(R"({"type":"message_start","message":{"usage":{"output_tokens":2}}})")});
  EXPECT_EQ(texts, (std::vector<std::string>{"usage:12,1,100,7,official", "usage:12,42,100,7,official",
                                             "usage:13,50,0,7,official", "usage:0,2,0,0,official"}));
}

TEST(AnthropicEvents, BlocksAreTrackedByIndex) {
  AnthropicEventState state;
  auto texts = feed(
      state,
      {
          // No id: nothing, and its deltas and stop send nothing either.
          json::parse(
              R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"","name":"a"}})"),
          json::parse(
              R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})"),
          json::parse(R"({"type":"content_block_stop","index":0})"),
          json::parse(
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"a"}})"),
          // Restarting an index keeps the latest id and kind.
          json::parse(
              R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"s1","name":"web_search"}})"),
          json::parse(
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"}})"),
          json::parse(R"({"type":"content_block_stop","index":1})"),
          json::parse(R"({"type":"content_block_stop","index":1})"),
          // An error only inside the content does not mark the result as failed.
          json::parse(
              R"({"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result","source_tool_use_id":"s1",
                      "content":{"type":"web_search_tool_result_error","error_code":"unavailable"}}})"),
          json::parse(
              R"({"type":"content_block_start","index":3,"content_block":{"type":"web_search_tool_result","id":"r3","status":"error"}})"),
          json::parse(R"({"type":"content_block_start","index":4,"content_block":{"type":"web_search_tool_result"}})"),
      });
  EXPECT_EQ(texts, (std::vector<std::string>{"tool_start:t1:a", "server_start:s1:web_search",
                                             "server_args:s1:{\"q\":1}", "server_end:s1",
                                             "server_result:s1:web_search:ok", "server_result:r3:web_search:error"}));
  // message_start forgets every tracked block.
  feed(state,
       {json::parse(
           R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":"t5","name":"a"}})")});
  EXPECT_EQ(state.blocks().size(), 1u);
  feed(state, {json::parse(R"({"type":"message_start","message":{}})")});
  EXPECT_TRUE(state.blocks().empty());
}

}  // namespace
}  // namespace tamsu::provider
