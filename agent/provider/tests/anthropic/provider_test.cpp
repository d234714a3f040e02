// The Anthropic Messages client against a fake server speaking its wire format.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_test_support.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/provider/anthropic/provider.hpp"

namespace tamsu::provider {
namespace {

using anthropic::AnthropicProvider;
using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr std::string_view kRecorded =
    "event: message_start\n"
    "data: "
    "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"content\":"
    "[],\"usage\":{\"input_tokens\":12,\"cache_read_input_tokens\":100,\"cache_creation_input_tokens\":0,\"output_"
    "tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
    "event: ping\n"
    "data: {\"type\": \"ping\"}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":"
    "\"Hmm\xE2\x80\xA6\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"c2ln\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"server_tool_use\",\"id\":\"srvtoolu_"
    "1\",\"name\":\"web_search\",\"input\":{}}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{"
    "\\\"query\\\":\\\"x\\\"}\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"web_search_tool_result\",\"tool_use_"
    "id\":\"srvtoolu_1\",\"content\":[{\"type\":\"web_search_result\",\"url\":\"https://"
    "e.example\",\"title\":\"E\"}]}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"Gr\xC3\xBC\xC3\x9F"
    "e\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":4,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\","
    "\"name\":\"read\",\"input\":{}}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{"
    "\\\"path\\\":\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":"
    "\"\\\"a\\\"}\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":4}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":42}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

std::vector<std::string> recorded_events(const std::string& source) {
  return {"usage:12,1,100,0," + source, "thinking:Hmm\xE2\x80\xA6", "server_start:srvtoolu_1:web_search",
          "server_args:srvtoolu_1:{\"query\":\"x\"}", "server_end:srvtoolu_1", "server_result:srvtoolu_1:web_search:ok",
          "text:Gr\xC3\xBC\xC3\x9F"
          "e",
          "tool_start:toolu_1:read", "tool_args:toolu_1:{\"path\":", "tool_args:toolu_1:\"a\"}", "tool_end:toolu_1",
          // message_delta carries only the output count; the rest stand.
          "usage:12,42,100,0," + source, "stop", "stop"};
}

class AnthropicTest : public ::testing::Test {
 protected:
  CompletionRequest request() const {
    CompletionRequest r;
    r.model = "claude-sonnet-4-5";
    r.system_prompt = "Sys";
    r.messages = {json{{"role", "user"}, {"content", "Hi"}}};
    return r;
  }
  RequestOptions options() const {
    auto o = test::options_for(server, "/");
    o.api_key = "sk-ant-test";
    return o;
  }

  FakeHttpServer server;
  AnthropicProvider provider;
};

TEST_F(AnthropicTest, RecordedStreamSplitAtEveryByteGivesTheSameEvents) {
  const auto expected = recorded_events("official");
  for (std::string body : {std::string(kRecorded), test::crlf(kRecorded)}) {
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      server.enqueue(test::sse_response(body, {cut}));
      auto run = test::run_stream(provider, request(), options());
      ASSERT_FALSE(run.result) << run.error_text();
      ASSERT_EQ(run.texts(), expected) << "cut at " << cut;
    }
  }
  EXPECT_EQ(server.requests().back().target, "/v1/messages");
}

TEST_F(AnthropicTest, FoldedAnswerKeepsInputAndCacheCountsOfMessageStart) {
  server.enqueue(test::sse_response(kRecorded));
  auto run = test::run_stream(provider, request(), options());
  ASSERT_FALSE(run.result) << run.error_text();
  const auto folded = CollectedResponse::from_events(run.events);
  EXPECT_EQ(folded.input, 12u);
  EXPECT_EQ(folded.cache_read, 100u);
  EXPECT_EQ(folded.cache_write, 0u);
  EXPECT_EQ(folded.output, 42u);
  EXPECT_EQ(folded.cache_metrics_source, core::types::CacheMetricsSource::Official);
  EXPECT_EQ(folded.text,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
}

TEST_F(AnthropicTest, SendsTheMessagesBodyWithApiKey) {
  server.enqueue(test::sse_response("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
  auto r = request();
  r.thinking = "high";
  r.messages.push_back(
      json{{"role", "assistant"},
           {"content", "Let me check"},
           {"tool_calls",
            json::array({json{{"id", "call:1/x"}, {"function", {{"name", "read"}, {"arguments", "not json"}}}}})}});
  r.messages.push_back(json{{"role", "tool"}, {"tool_call_id", "call:1/x"}, {"content", "file body"}});
  r.messages.push_back(json{{"role", "system"}, {"content", "dropped"}});
  r.tools = {test::tool(" web_search ", "Search"), test::tool("read", "Read")};
  r.extra_tool_schemas = {json{{"type", "bash_20250124"}, {"name", "bash"}}};
  auto o = options();
  o.headers = {{"anthropic-version", "2099-01-01"}};
  auto run = test::run_stream(provider, r, o);
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"stop", "stop"}));

  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.body,
            R"({"max_tokens":20480,"messages":[{"content":"Hi","role":"user"},{"content":[{"text":"Let me check",)"
            R"("type":"text"},{"id":"call_1_x","input":{},"name":"read","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"content":"file body","is_error":false,)"
            R"("tool_use_id":"call_1_x","type":"tool_result"}],"role":"user"}],"model":"claude-sonnet-4-5",)"
            R"("stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Sys","type":"text"}],)"
            R"("thinking":{"budget_tokens":16384,"type":"enabled"},"tools":[{"max_uses":5,"name":"web_search",)"
            R"("type":"web_search_20250305"},{"description":"Read","input_schema":{"type":"object"},"name":"read"},)"
            R"({"name":"bash","type":"bash_20250124"}]})");
  EXPECT_EQ(recorded.header("x-api-key"), "sk-ant-test");
  EXPECT_FALSE(recorded.header("Authorization"));
  EXPECT_EQ(recorded.header("anthropic-beta"), "fine-grained-tool-streaming-2025-05-14,web-search-2025-03-05");
  EXPECT_EQ(recorded.header_values("anthropic-version"), (std::vector<std::string>{"2023-06-01", "2099-01-01"}));
  EXPECT_EQ(recorded.header("anthropic-dangerous-direct-browser-access"), "true");
  EXPECT_EQ(recorded.header("accept"), "application/json");
}

TEST_F(AnthropicTest, SubscriptionRequestCarriesIdentityAndEstimatedUsage) {
  server.enqueue(test::sse_response(kRecorded));
  auto r = request();
  r.system_prompt = "";
  auto o = options();
  o.oauth = true;
  o.api_key = "oauth-token";
  auto run = test::run_stream(provider, r, o);
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(run.texts(), recorded_events("estimated"));
  auto recorded = server.requests().at(0);
  EXPECT_EQ(
      recorded.body,
      R"({"max_tokens":16384,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"Hi",)"
      R"("type":"text"}],"role":"user"}],"model":"claude-sonnet-4-5","stream":true,"system":[{"cache_control":)"
      R"({"type":"ephemeral"},"text":"You are Claude Code, Anthropic's official CLI for Claude.","type":"text"}]})");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer oauth-token");
  EXPECT_FALSE(recorded.header("x-api-key"));
  EXPECT_EQ(recorded.header("anthropic-beta"),
            "claude-code-20250219,oauth-2025-04-20,fine-grained-tool-streaming-2025-05-14");
  EXPECT_EQ(recorded.header("user-agent"), "claude-cli/2.1.75");
  EXPECT_EQ(recorded.header("x-app"), "cli");
}

TEST(AnthropicBody, ThinkingFollowsTheModelProfile) {
  struct Case {
    std::string model;
    std::optional<std::string> thinking;
    std::optional<std::uint32_t> max_tokens;
    std::string expected;  // max_tokens, output_config and thinking of the body
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-5", "high", std::nullopt, R"(20480 null {"budget_tokens":16384,"type":"enabled"})"},
      {"claude-sonnet-4-5", "medium", std::nullopt, R"(16384 null {"budget_tokens":8192,"type":"enabled"})"},
      {"claude-sonnet-4-5", "minimal", 1000, R"(5120 null {"budget_tokens":1024,"type":"enabled"})"},
      {"claude-sonnet-4-5", "not a level", 30000, R"(30000 null {"budget_tokens":8192,"type":"enabled"})"},
      {"claude-sonnet-4-5", "auto", std::nullopt, "16384 null null"},
      {"claude-sonnet-4-5", "default", std::nullopt, "16384 null null"},
      {"claude-sonnet-4-5", std::nullopt, std::nullopt, "16384 null null"},
      {"claude-sonnet-4-5", "xhigh", std::nullopt, R"(20480 null {"budget_tokens":16384,"type":"enabled"})"},
      {"claude-opus-4-6", "xhigh", std::nullopt,
       R"(16384 {"effort":"high"} {"display":"summarized","type":"adaptive"})"},
      {"claude-opus-4-6", "max", std::nullopt, R"(16384 {"effort":"max"} {"display":"summarized","type":"adaptive"})"},
      {"claude-opus-4-6", "off", std::nullopt, R"(16384 null {"type":"disabled"})"},
      {"claude-sonnet-4-5", "off", std::nullopt, R"(16384 null {"type":"disabled"})"},
      {"claude-fable-5", "off", std::nullopt, "16384 null null"},
      {"claude-fable-5", "minimal", std::nullopt,
       R"(16384 {"effort":"low"} {"display":"summarized","type":"adaptive"})"},
      {"some-new-model", "off", std::nullopt, "16384 null null"},
      {"some-new-model", "max", std::nullopt, R"(20480 null {"budget_tokens":16384,"type":"enabled"})"},
  };
  for (const auto& c : cases) {
    CompletionRequest r;
    r.model = c.model;
    r.thinking = c.thinking;
    r.max_tokens = c.max_tokens;
    json body = anthropic::build_anthropic_request_body(r, false);
    std::string got = core::json::to_text(body["max_tokens"]) + " " +
                      core::json::to_text(body.value("output_config", json())) + " " +
                      core::json::to_text(body.value("thinking", json()));
    EXPECT_EQ(got, c.expected) << c.model << " " << c.thinking.value_or("(none)");
  }
}

TEST(AnthropicBody, CacheBreakpointGoesOnTheLastUserMessageOnly) {
  auto marked = [](std::vector<json> messages) {
    anthropic::apply_cache_breakpoint(messages);
    return core::json::to_text(json(messages));
  };
  // The last user message's text becomes a marked block, even after an assistant reply.
  EXPECT_EQ(marked({json{{"role", "user"}, {"content", "a"}}, json{{"role", "user"}, {"content", "b"}},
                    json{{"role", "assistant"}, {"content", "c"}}}),
            R"([{"content":"a","role":"user"},{"content":[{"cache_control":{"type":"ephemeral"},"text":"b",)"
            R"("type":"text"}],"role":"user"},{"content":"c","role":"assistant"}])");
  // A list ending in a block of another kind gets no marker, and no earlier message gets one.
  EXPECT_EQ(marked({json{{"role", "user"}, {"content", "a"}},
                    json{{"role", "user"}, {"content", json::array({json{{"type", "document"}}})}}}),
            R"([{"content":"a","role":"user"},{"content":[{"type":"document"}],"role":"user"}])");
  // An image block at the end is marked, replacing an earlier marker.
  EXPECT_EQ(
      marked({json{{"role", "user"}, {"content", json::array({json{{"type", "image"}, {"cache_control", "old"}}})}}}),
      R"([{"content":[{"cache_control":{"type":"ephemeral"},"type":"image"}],"role":"user"}])");
}

TEST(AnthropicBody, MessageConversion) {
  std::vector<json> in = {
      json{{"role", "developer"}},
      json{{"role", "assistant"}, {"content", ""}},
      json{{"role", "assistant"},
           {"content", json::array({json{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}}})},
           {"tool_calls", json::array({json{{"function", {{"arguments", "[1]"}}}}})}},
      json{{"role", "tool"}, {"is_error", "true"}},
      json{{"role", 7}},
  };
  EXPECT_EQ(
      core::json::to_text(json(anthropic::convert_messages_for_anthropic(in))),
      R"([{"content":null,"role":"user"},{"content":[{"signature":"s","thinking":"t","type":"thinking"},)"
      R"({"id":"tool_0","input":[1],"name":null,"type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":null,"is_error":false,"tool_use_id":"tool_0","type":"tool_result"}],"role":"user"}])");
}

TEST_F(AnthropicTest, StreamFailuresAndEndings) {
  struct Case {
    std::string body;
    std::vector<std::string> events;
  };
  const std::string kCutOff = "error:The model's answer was cut off before it ended.";
  const std::vector<Case> cases = {
      {"event: error\ndata: "
       "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       {"error:overloaded_error: Overloaded", "stop"}},
      {"event: error\ndata: oops\n\n", {"error:Unknown error", "stop"}},
      // An error payload without the event name is recognised by its type.
      {"data: {\"type\":\"error\",\"message\":\"broken\"}\n\n", {"error:broken", "stop"}},
      // The stream ends without message_stop: the answer was cut off; an
      // unclosed block is dropped.
      {"event: content_block_delta\ndata: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"lost\"}}\n",
       {"text:a", kCutOff, "stop"}},
      {"", {kCutOff, "stop"}},
      // "[DONE]" ends the reading, and is an end mark only after message_stop.
      {"data: [DONE]\n\ndata: {\"type\":\"message_stop\"}\n\n", {kCutOff, "stop"}},
      {"data: {\"type\":\"message_stop\"}\n\ndata: [DONE]\n\n", {"stop", "stop"}},
      // Deltas of a tool block that never started properly send nothing.
      {"data: "
       "{\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\"}}\n\n"
       "data: "
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}"
       "}\n\n"
       "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "data: {\"type\":\"message_stop\"}\n\n",
       {"stop", "stop"}},
  };
  for (const auto& c : cases) {
    server.enqueue(test::sse_response(c.body));
    auto run = test::run_stream(provider, request(), options());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.texts(), c.events) << c.body;
  }
}

// A payload nested a million levels deep, a few megabytes, counts as not JSON
// rather than taking the process down when the event or its text is copied.
TEST_F(AnthropicTest, DeeplyNestedPayloadsCountAsNotJson) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string text_delta =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"ok\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  server.enqueue(test::sse_response(
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"web_search_tool_result\","
      "\"tool_use_id\":\"s1\",\"content\":" +
      deep + "}}\n\n" + text_delta));
  auto run = test::run_stream(provider, request(), options());
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"text:ok", "stop", "stop"}));

  server.enqueue(test::sse_response("event: error\ndata: {\"type\":\"error\",\"detail\":" + deep + "}\n\n"));
  run = test::run_stream(provider, request(), options());
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"error:Unknown error", "stop"}));

  // 127 levels are still JSON.
  const std::string nested = std::string(125, '[') + std::string(125, ']');
  server.enqueue(test::sse_response(
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"web_search_tool_result\","
      "\"tool_use_id\":\"s1\",\"content\":" +
      nested + "}}\n\ndata: {\"type\":\"message_stop\"}\n\n"));
  run = test::run_stream(provider, request(), options());
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"server_result:s1:web_search:ok", "stop", "stop"}));
}

TEST_F(AnthropicTest, OverloadedIsRetriedAndBadRequestIsNot) {
  server.enqueue(
      FakeResponse::json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  server.enqueue(test::sse_response("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
  auto o = options();
  o.max_attempts = 3;
  auto run = test::run_stream(provider, request(), o);
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(server.request_count(), 2u);

  server.enqueue(FakeResponse::json(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too large"}})",
      {{"request-id", "req_011"}}));
  run = test::run_stream(provider, request(), o);
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(run.error_text(), "unexpected status 400 Bad Request: max_tokens: too large, url: " + server.base_url() +
                                  "/v1/messages, request id: req_011");
}

TEST_F(AnthropicTest, CancellingMidBodyEndsWithStopOnly) {
  FakeResponse response = test::sse_response(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n");
  response.ending = testing::Ending::Stall;
  server.enqueue(response);
  StreamResult result;
  auto events = test::cancel_mid_body(provider, request(), options(), result);
  EXPECT_FALSE(result);
  EXPECT_EQ(test::describe_all(events), (std::vector<std::string>{"text:x", "stop"}));
}

TEST_F(AnthropicTest, ImagesOnTheAnthropicRoute) {
  auto r = request();
  r.messages = {json{
      {"role", "user"},
      {"content", json::array({json{{"type", "text"}, {"text", "see"}},
                               json{{"type", "image_url"}, {"image_url", {{"url", "https://x.example/a.png"}}}}})}}};
  auto run = test::run_stream(provider, r, options());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.error_text(),
            "Cannot send image in message 1, content block 2: this image representation is unsupported on the "
            "selected route; attach a base64 image instead.");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::provider
