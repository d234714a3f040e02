// The Responses API path and the ChatGPT subscription back end against a
// fake server speaking their wire format.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_test_support.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/provider/openai/codex.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/provider/openai/responses.hpp"

namespace tamsu::provider {
namespace {

using nlohmann::json;
using openai::OpenAiEndpoints;
using openai::OpenAiProvider;
using testing::FakeHttpServer;
using testing::FakeResponse;

// One successful answer with a reasoning summary, text, a tool call and usage. The ellipsis and
// the accented letter take several UTF-8 bytes each, so a split body can also be cut inside a
// character. The compiler joins adjacent literals, which is why "call_" and "7" arrive as one id.
// Cached tokens (1200) exceed input tokens (1000) to exercise the lower bound of the subtraction.
constexpr std::string_view kResponsesRecorded =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
    "event: response.reasoning_summary_text.delta\n"
    "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"Thinking\xE2\x80\xA6\"}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"H\xC3\xA9\"}\n\n"
    "event: response.output_item.added\n"
    "data: "
    "{\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_9\",\"call_id\":\"call_"
    "7\",\"name\":\"read\",\"arguments\":\"\"}}\n\n"
    "event: response.function_call_arguments.delta\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{\\\"p\\\"\"}\n\n"
    "event: response.output_item.done\n"
    "data: "
    "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_9\",\"call_id\":\"call_"
    "7\",\"name\":\"read\",\"arguments\":\"{\\\"p\\\":1}\"}}\n\n"
    "event: response.completed\n"
    "data: "
    "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":1000,\"input_tokens_details\":{"
    "\"cached_tokens\":1200},\"output_tokens\":7}}}\n\n";

// What the recorded stream must turn into. A tool id is the call id and the item id joined by a
// bar. The partial argument delta produces no event of its own; the arguments appear once,
// complete, from the done item. Usage starts with the input that was not cached: 1000 - 1200 would
// be negative, so it is 0, followed by 7 output and 1200 cached tokens.
const std::vector<std::string> kResponsesEvents = {
    "thinking:Thinking\xE2\x80\xA6",
    "text:H\xC3\xA9",
    "tool_start:call_7|fc_9:read",
    "tool_args:call_7|fc_9:{\"p\":1}",
    "tool_end:call_7|fc_9",
    "usage:0,7,1200,0,official",
    "stop",
};

// GoogleTest builds a new fixture for each test, so the recorded requests start empty and at(0) is
// the first request of that test. Within one test the server and provider are shared by all loop
// rounds.
class ResponsesTest : public ::testing::Test {
 protected:
  // Both origins point at the fake server. The API origin makes its address count as the one where
  // the Responses API may be chosen; the back-end origin catches requests that name no base URL.
  OpenAiEndpoints endpoints() const {
    OpenAiEndpoints e;
    e.openai_api_origin = server.base_url();
    e.chatgpt_backend_origin = server.base_url();
    return e;
  }
  // The default model is one that selects the Responses API on the API origin. Passing "gpt-4o"
  // instead leads to chat completions, which the back-end choice test relies on.
  CompletionRequest request(std::string model = "gpt-5-mini") const {
    CompletionRequest r;
    r.model = std::move(model);
    r.system_prompt = "Sys";
    r.messages = {json{{"role", "user"}, {"content", "Hi"}}};
    return r;
  }

  // Must stay declared before the provider: members are initialised in declaration order, and the
  // provider's initialiser calls endpoints(), which reads this server's base URL.
  FakeHttpServer server;
  OpenAiProvider provider{endpoints()};
};

// The parser must not depend on how the network chops up the body. Each cut delivers the same
// bytes in two pieces, so lines, escapes, blank-line separators and multi-byte characters are all
// broken somewhere.
TEST_F(ResponsesTest, RecordedStreamSplitAtEveryByteGivesTheSameEvents) {
  // The second body has CRLF line endings, so cuts also fall between the carriage return and the
  // line feed of one line end.
  for (std::string body : {std::string(kResponsesRecorded), test::crlf(kResponsesRecorded)}) {
    // Starts at 1 and stops before size() so that neither piece is empty.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      server.enqueue(test::sse_response(body, {cut}));
      auto run = test::run_stream(provider, request(), test::options_for(server, "/v1/"));
      // A result that converts to true means failure, here and in the other tests. ASSERT leaves
      // at the first bad cut instead of reporting the same fault for every later one.
      ASSERT_FALSE(run.result) << run.error_text();
      ASSERT_EQ(run.texts(), kResponsesEvents) << "cut at " << cut;
    }
  }
  // The base path was given as "/v1/"; its trailing slash must not produce a double slash in the
  // target.
  EXPECT_EQ(server.requests().back().target, "/v1/responses");
}

TEST_F(ResponsesTest, SendsTheResponsesBody) {
  server.enqueue(test::sse_response("data: [DONE]\n\n"));
  auto r = request();
  // The padded name must be trimmed before it is compared: "web_search" becomes a built-in tool
  // entry holding only its type, and its description is dropped. "read" becomes an ordinary
  // function with a parameter schema.
  r.tools = {test::tool("  web_search ", "Search"), test::tool("read", "Read")};
  r.thinking = "high";
  r.max_tokens = 1000;
  auto options = test::options_for(server, "/v1");
  options.api_key = "sk-1";
  auto run = test::run_stream(provider, r, options);
  // The HTTP exchange itself succeeded, so the result is clean and the cut-off is reported as an
  // event in the stream instead.
  ASSERT_FALSE(run.result) << run.error_text();
  // "[DONE]" before "response.completed" ends no answer.
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"error:The model's answer was cut off before it ended.", "stop"}));
  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.target, "/v1/responses");
  // Compared as exact text, which works because nlohmann::json keeps object keys sorted; a new
  // field belongs at its alphabetical place. The system prompt travels as the first input item,
  // and max_tokens is sent as max_output_tokens.
  EXPECT_EQ(recorded.body,
            R"({"input":[{"content":[{"text":"Sys","type":"input_text"}],"role":"system"},)"
            R"({"content":[{"text":"Hi","type":"input_text"}],"role":"user"}],"max_output_tokens":1000,)"
            R"("model":"gpt-5-mini","parallel_tool_calls":false,"prompt_cache_key":"tamsu:gpt-5-mini",)"
            R"("reasoning":{"effort":"high","summary":"auto"},"store":false,"stream":true,)"
            R"("text":{"verbosity":"medium"},"tool_choice":"auto","tools":[{"type":"web_search"},)"
            R"({"description":"Read","name":"read","parameters":{"type":"object"},"type":"function"}]})");
  EXPECT_EQ(recorded.header("accept"), "text/event-stream");
  EXPECT_EQ(recorded.header("Authorization"), "Bearer sk-1");
}

// Calls the decision function directly, so real host names can be used without sending a request.
TEST(ResponsesChoice, OnlyNewModelsOnTheOpenAiApiOrigin) {
  struct Case {
    std::string model;
    std::string base_url;
    bool responses;
  };
  // Model and origin must both fit. The path does not matter, as the case without "/v1" shows, but
  // another port or an upper-case host is already a different origin. A "-preview" suffix also
  // rules a model out.
  const std::vector<Case> cases = {
      {"gpt-5-mini", "https://api.openai.com/v1/", true},
      {"gpt-5", "https://api.openai.com", true},
      {"gpt-6-astra", "https://api.openai.com/v1", true},
      {"gpt-6-astra-preview", "https://api.openai.com/v1", false},
      {"gpt-4o", "https://api.openai.com/v1", false},
      {"gpt-5-mini", "https://openrouter.ai/api/v1", false},
      {"gpt-5-mini", "https://api.openai.com:8443/v1", false},
      {"gpt-5-mini", "https://API.openai.com/v1", false},
  };
  for (const auto& c : cases) {
    CompletionRequest r;
    r.model = c.model;
    RequestOptions o;
    o.base_url = c.base_url;
    EXPECT_EQ(openai::responses::should_use_responses_api(r, o), c.responses) << c.model << " " << c.base_url;
  }
}

TEST(ResponsesConversion, DropsOrphanedToolResultsAndNumbersItems) {
  // Ids are matched on the part before the bar, so "a" answers the call "a|x". The second result
  // for "a" and the late one for "b" answer no open call and are dropped.
  std::vector<json> messages = {
      json{{"role", "user"},
           {"content",
            json::array({json{{"type", "text"}, {"text", "look"}}, json{{"type", "thinking"}, {"thinking", "x"}}})}},
      json{{"role", "assistant"},
           {"content", ""},
           {"tool_calls", json::array({json{{"id", "a|x"}, {"function", {{"name", "f"}, {"arguments", "{\"q\":1}"}}}},
                                       json{{"id", "b|y"}, {"function", {{"name", "g"}}}}})}},
      json{{"role", "tool"}, {"tool_call_id", "b|y"}, {"content", "B"}},
      json{{"role", "tool"},
           {"tool_call_id", "a"},
           {"content", json::array({json{{"type", "text"}, {"text", "A1"}}, json{{"type", "text"}, {"text", "A2"}}})}},
      json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "again"}},
      json{{"role", "user"}, {"content", "next"}},
      json{{"role", "tool"}, {"tool_call_id", "b"}, {"content", "late"}},
      json{{"role", "assistant"}, {"content", "done"}},
  };
  // Numbers count messages after the dropped results are gone: "done" sits at index 7 of the list
  // but becomes msg_5. fc_1_0 is message 1, call 0. The thinking part and the empty assistant text
  // yield no item, missing arguments become "{}", and two text parts are joined by a newline.
  EXPECT_EQ(core::json::to_text(openai::responses::convert_messages_for_responses(messages)),
            R"([{"content":[{"text":"look","type":"input_text"}],"role":"user"},)"
            R"({"arguments":"{\"q\":1}","call_id":"a","id":"fc_1_0","name":"f","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"b","id":"fc_1_1","name":"g","type":"function_call"},)"
            R"({"call_id":"b","output":"B","type":"function_call_output"},)"
            R"({"call_id":"a","output":"A1\nA2","type":"function_call_output"},)"
            R"({"content":[{"text":"next","type":"input_text"}],"role":"user"},)"
            R"({"content":[{"text":"done","type":"output_text"}],"id":"msg_5","role":"assistant",)"
            R"("status":"completed","type":"message"}])");
}

TEST_F(ResponsesTest, StreamEndingsAndFailures) {
  struct Case {
    std::string body;
    std::vector<std::string> events;
  };
  const std::string kCutOff = "error:The model's answer was cut off before it ended.";
  // The error text falls back step by step: a given message, else the reason from
  // incomplete_details, else a fixed sentence. Data that is not JSON is skipped without ending the
  // stream. A call without an item id gets "item" as its second half, and one without arguments
  // gets "{}".
  const std::vector<Case> cases = {
      // Only a completing (or failing) event ends an answer: a body that just
      // stops was cut off, also after "response.incomplete" or with "[DONE]".
      {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n", {"text:a", kCutOff, "stop"}},
      {"", {kCutOff, "stop"}},
      {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n"
       "data: {\"type\":\"response.completed\",\"response\":{}}\n\n",
       {"text:a", "stop"}},
      {"data: "
       "{\"type\":\"response.failed\",\"response\":{\"incomplete_details\":{\"reason\":\"max_output_tokens\"}}}\n\n",
       {"error:max_output_tokens", "stop"}},
      {"data: {\"type\":\"error\"}\n\n", {"error:OpenAI response failed", "stop"}},
      {"data: {\"type\":\"error\",\"error\":{\"message\":\"busy\",\"code\":\"server_error\"}}\n\n",
       {"error:busy", "stop"}},
      // Without usage only Stop; a trailing null never wipes counts.
      {"data: {\"type\":\"response.completed\",\"response\":{\"usage\":null}}\n\n", {"stop"}},
      {"data: not json\n\ndata: {\"type\":\"response.incomplete\"}\n\ndata: [DONE]\n\n", {kCutOff, "stop"}},
      // Two done events for one call: one start, two argument events, one end.
      {"data: "
       "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"call_id\":\"c\",\"name\":\"n\"}}"
       "\n\n"
       "data: "
       "{\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"call_id\":\"c\",\"name\":\"n\"}}"
       "\n\n"
       "data: {\"type\":\"response.completed\"}\n\n",
       {"tool_start:c|item:n", "tool_args:c|item:{}", "tool_end:c|item", "tool_args:c|item:{}", "stop"}},
  };
  for (const auto& c : cases) {
    // One response is queued per request, in step with the run below; leaving one unused would
    // shift the answers of later cases.
    server.enqueue(test::sse_response(c.body));
    auto run = test::run_stream(provider, request(), test::options_for(server, "/v1"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.texts(), c.events) << c.body;
  }
  // The error event is retryable by its code.
  server.enqueue(
      test::sse_response("data: {\"type\":\"error\",\"error\":{\"message\":\"busy\",\"code\":\"server_error\"}}\n\n"));
  auto run = test::run_stream(provider, request(), test::options_for(server, "/v1"));
  // Guards the index below: with no events, reading run.events[0] would be undefined behaviour.
  // Error comes first, then Stop.
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_TRUE(std::get<events::Error>(run.events[0]).error.is_retryable());
}

TEST_F(ResponsesTest, CancellingMidBodyEndsWithStopOnly) {
  FakeResponse response = test::sse_response("data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n");
  // A body that ended normally here would give the cut-off error. Stalling leaves the stream
  // unfinished, so the cancellation is what ends it.
  response.ending = testing::Ending::Stall;
  server.enqueue(response);
  StreamResult result;
  auto events = test::cancel_mid_body(provider, request(), test::options_for(server, "/v1"), result);
  // Cancelling counts as a normal end: no error in the result and no Error event, only the text
  // received so far and Stop.
  EXPECT_FALSE(result);
  EXPECT_EQ(test::describe_all(events), (std::vector<std::string>{"text:x", "stop"}));
}

// The subscription back end.

class CodexTest : public ResponsesTest {
 protected:
  // An empty path also clears the base URL, so the provider falls back to its configured back-end
  // origin. A non-empty path keeps an explicit URL on the fake server. OAuth and the account id
  // are both set because the back end is chosen only when both are present.
  RequestOptions oauth_options(std::string base_path = "") const {
    auto o = test::options_for(server, base_path);
    if (base_path.empty()) o.base_url = "";
    o.oauth = true;
    o.account_id = "acct_123";
    o.api_key = "tok-abc";
    return o;
  }
};

TEST_F(CodexTest, SendsTheBackEndRequest) {
  server.enqueue(test::sse_response("data: [DONE]\n\n"));
  CompletionRequest r;
  r.model = "gpt-5.5";
  r.system_prompt = "Sys";
  r.thinking = "minimal";
  // Four roles with different fates: the system message is left out, user text becomes input_text,
  // the developer's blocks pass through unchanged, and the assistant contributes its tool call.
  r.messages = {
      json{{"role", "system"}, {"content", "not sent"}},
      json{{"role", "user"}, {"content", "Hi"}},
      json{{"role", "developer"}, {"content", json::array({json{{"type", "text"}, {"text", "d"}}})}},
      json{{"role", "assistant"},
           {"content", json::array({json{{"type", "text"}, {"text", "blocks"}}})},
           {"tool_calls", json::array({json{{"id", "c1|item"}, {"function", {{"name", "ls"}, {"arguments", "{}"}}}}})}},
  };
  auto options = oauth_options();
  options.headers = {{"X-Extra", "1"}};
  auto run = test::run_stream(provider, r, options);
  ASSERT_FALSE(run.result) << run.error_text();
  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.target, "/backend-api/codex/responses");
  // Unlike the public API body, the system prompt goes into "instructions" and not into the input.
  // "minimal" thinking is sent as effort "low". The call is fc_3_0 because the unsent system
  // message still counts as message 0.
  EXPECT_EQ(recorded.body,
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"Hi","type":"input_text"}],)"
            R"("role":"user"},{"content":[{"text":"d","type":"text"}],"role":"developer"},)"
            R"({"arguments":"{}","call_id":"c1","id":"fc_3_0","name":"ls","type":"function_call"}],)"
            R"("instructions":"Sys","model":"gpt-5.5","parallel_tool_calls":false,"prompt_cache_key":"tamsu:gpt-5.5",)"
            R"("reasoning":{"effort":"low","summary":"auto"},"store":false,"stream":true,)"
            R"("text":{"verbosity":"medium"},"tool_choice":"auto"})");
  std::vector<std::pair<std::string, std::string>> ours;
  // The HTTP client may add headers of its own, so only these are compared. The lookup is
  // case-sensitive: a header spelled differently is filtered out and then missed in the
  // comparison, which also checks order and duplicates.
  const std::set<std::string> names = {"Authorization", "chatgpt-account-id", "OpenAI-Beta", "accept",
                                       "content-type",  "originator",         "User-Agent",  "X-Extra"};
  for (const auto& h : recorded.headers) {
    if (names.contains(h.first)) ours.push_back(h);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-abc"},
                                                                    {"chatgpt-account-id", "acct_123"},
                                                                    {"OpenAI-Beta", "responses=experimental"},
                                                                    {"accept", "text/event-stream"},
                                                                    {"content-type", "application/json"},
                                                                    {"originator", "tamsu"},
                                                                    {"User-Agent", "tamsu"},
                                                                    {"X-Extra", "1"}}));
}

TEST_F(CodexTest, BackEndIsChosenOnlyWithOAuthAndAccountId) {
  // Variant 0 keeps both conditions, 1 removes the account id, 2 turns OAuth off.
  for (int variant = 0; variant < 3; ++variant) {
    server.enqueue(test::sse_response("data: [DONE]\n\n"));
    auto options = oauth_options("/v1");
    if (variant == 1) options.account_id.reset();
    if (variant == 2) options.oauth = false;
    // This model does not qualify for the Responses API, so a request that misses the back end
    // lands on chat completions and the two routes have clearly different targets.
    auto run = test::run_stream(provider, request("gpt-4o"), options);
    ASSERT_FALSE(run.result) << run.error_text();
    EXPECT_EQ(server.requests().back().target, variant == 0 ? "/v1/codex/responses" : "/v1/chat/completions");
  }
}

TEST_F(CodexTest, EventsUseEstimatedUsageAndBackEndDefaults) {
  struct Case {
    std::string body;
    std::vector<std::string> events;
  };
  // Here "response.incomplete" and "response.done" do end an answer, whereas the public API path
  // treats a stream ending in "response.incomplete" as cut off. Uncached input is 50 - 20 = 30,
  // and the usage is marked estimated.
  const std::vector<Case> cases = {
      {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
       "data: "
       "{\"type\":\"response.incomplete\",\"response\":{\"usage\":{\"input_tokens\":50,\"input_tokens_details\":{"
       "\"cached_tokens\":20},\"output_tokens\":3}}}\n\n",
       {"text:hi", "usage:30,3,20,0,estimated", "stop"}},
      {"data: {\"type\":\"response.done\"}\n\n", {"stop"}},
      {"data: {\"type\":\"error\"}\n\n", {"error:Codex stream error", "stop"}},
      {"data: {\"type\":\"response.failed\"}\n\n", {"error:Codex response failed", "stop"}},
  };
  for (const auto& c : cases) {
    server.enqueue(test::sse_response(c.body));
    auto run = test::run_stream(provider, request(), oauth_options());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.texts(), c.events) << c.body;
  }
}

TEST_F(CodexTest, RefusedRequestHidesTheTokenAndAccount) {
  // The server's message repeats both the token and the account id, so passing it on unchanged
  // would leak them into the error text.
  server.enqueue(FakeResponse::json(401, R"({"error":{"message":"token tok-abc of acct_123 expired"}})"));
  auto run = test::run_stream(provider, request(), oauth_options());
  ASSERT_TRUE(run.result);
  // A request refused before streaming reports through the result alone; not even Stop is emitted.
  EXPECT_TRUE(run.events.empty());
  std::string text = run.error_text();
  // Checked first so that the two absence checks below cannot pass merely because the error text
  // is empty.
  EXPECT_NE(text.find("unexpected status 401 Unauthorized"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("acct_123"), std::string::npos) << text;
}

TEST(CodexUrl, ResolvesTheEndpoint) {
  using openai::codex::request::resolve_codex_url;
  // A blank base URL or the public API's address selects the default back end. Any other base is
  // kept and completed with only what it lacks: "/codex" gains "/responses", a full endpoint just
  // loses its trailing slash, and "/base" gains "/codex/responses".
  EXPECT_EQ(resolve_codex_url(""), "https://chatgpt.com/backend-api/codex/responses");
  EXPECT_EQ(resolve_codex_url("  "), "https://chatgpt.com/backend-api/codex/responses");
  EXPECT_EQ(resolve_codex_url("https://api.openai.com/v1"), "https://chatgpt.com/backend-api/codex/responses");
  EXPECT_EQ(resolve_codex_url("https://proxy.example/codex/"), "https://proxy.example/codex/responses");
  EXPECT_EQ(resolve_codex_url("https://proxy.example/codex/responses/"), "https://proxy.example/codex/responses");
  EXPECT_EQ(resolve_codex_url("https://proxy.example/base"), "https://proxy.example/base/codex/responses");
}

}  // namespace
}  // namespace tamsu::provider
