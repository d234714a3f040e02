// The chat completions path of the OpenAI-family provider against a fake
// server speaking the real wire format.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_test_support.hpp"
#include "tamsu/core/agent_session/transcript_validation.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/types/messages.hpp"
#include "tamsu/core/types/session_messages.hpp"
#include "tamsu/provider/openai/provider.hpp"
#include "tamsu/provider/transforms.hpp"

namespace tamsu::provider {
namespace {

using nlohmann::json;
using openai::OpenAiProvider;
using testing::FakeHttpServer;
using testing::FakeResponse;

// A recorded-style stream: reasoning, text with multi-byte characters, one
// tool call in pieces, a usage chunk followed by a trailing null usage.
constexpr std::string_view kRecorded =
    ": OPENROUTER PROCESSING\n\n"
    "data: "
    "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"reasoning_content\":\"Let me "
    "look.\"}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"H\xC3\xA9llo w\xC3\xB6rld "
    "\xE2\x9C\x93\"}}],\"usage\":null}\n\n"
    "data: "
    "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":"
    "\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"\"}}]}}],\"usage\":null}\n\n"
    "data: "
    "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{"
    "\\\"path\\\":\"}}]}}],\"usage\":null}\n\n"
    "data: "
    "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
    "\"\\\"a.txt\\\"}\"}}]}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":null}\n\n"
    "data: "
    "{\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":20,\"prompt_tokens_details\":"
    "{\"cached_tokens\":80}}}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":null}\n\n"
    "data: [DONE]\n\n";

// Input is prompt minus cached tokens, 100 - 80 = 20, and the 80 are reported as cache reads. The
// empty content and empty arguments of the first chunks give no events of their own. Tool calls
// are collected until the answer ends, so they come after the usage event although their pieces
// arrived before it, and the two argument pieces come out joined.
const std::vector<std::string> kRecordedEvents = {
    "thinking:Let me look.",
    "text:H\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93",
    "usage:20,20,80,0,official",
    "tool_start:call_1:read",
    "tool_args:call_1:{\"path\":\"a.txt\"}",
    "tool_end:call_1",
    "stop",
};

// The smallest useful request; token limit, thinking and tools keep their defaults so that each
// test sets just what it examines.
CompletionRequest simple_request(std::string model = "gpt-4o") {
  CompletionRequest r;
  r.model = std::move(model);
  r.system_prompt = "Be brief.";
  r.messages = {json{{"role", "user"}, {"content", "Hi"}}};
  return r;
}

// GoogleTest builds a new fixture for each test, so queued responses and recorded requests do not
// carry over. Members are destroyed in reverse order, so the provider goes away while the server
// still exists.
class ChatCompletionsTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  OpenAiProvider provider;
};

TEST_F(ChatCompletionsTest, RecordedStreamSplitAtEveryByteGivesTheSameEvents) {
  for (std::string body : {std::string(kRecorded), test::crlf(kRecorded)}) {
    // Starting at 1 and stopping before the size keeps both pieces non-empty. The cuts also fall
    // inside multi-byte characters, between CR and LF, and in the middle of the blank line that
    // ends an event, so the parser has to keep its state across reads.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      server.enqueue(test::sse_response(body, {cut}));
      auto run = test::run_stream(provider, simple_request(), test::options_for(server, "/v1"));
      // A false result means success throughout these tests; a true one holds the error of a
      // request that failed before streaming. ASSERT stops at the first bad cut instead of
      // reporting thousands of them.
      ASSERT_FALSE(run.result) << run.error_text();
      ASSERT_EQ(run.texts(), kRecordedEvents) << "cut at " << cut;
    }
  }
  // The trailing null usage keeps the counts already received.
  server.enqueue(test::sse_response(kRecorded));
  auto run = test::run_stream(provider, simple_request(), test::options_for(server));
  auto folded = CollectedResponse::from_events(run.events);
  EXPECT_EQ(folded.input, 20u);
  EXPECT_EQ(folded.cache_read, 80u);
  ASSERT_EQ(folded.tool_calls.size(), 1u);
  EXPECT_EQ(folded.tool_calls[0].arguments, "{\"path\":\"a.txt\"}");
}

TEST_F(ChatCompletionsTest, UsageCountsLeftOutOfALaterChunkKeepTheirValues) {
  // Servers that report usage on several chunks do not repeat every count.
  server.enqueue(
      test::sse_response("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":1,"
                         "\"prompt_tokens_details\":{\"cached_tokens\":80}}}\n\n"
                         "data: {\"choices\":[],\"usage\":{\"completion_tokens\":20}}\n\n"
                         "data: [DONE]\n\n"));
  auto run = test::run_stream(provider, simple_request(), test::options_for(server));
  ASSERT_FALSE(run.result) << run.error_text();
  // The second chunk carries just completion_tokens, yet its event repeats the full set: input 20
  // and cache read 80 are remembered, and output goes from 1 to 20.
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"usage:20,1,80,0,official", "usage:20,20,80,0,official", "stop"}));
  // Folding takes the latest usage event and does not add them up; a sum would give 40 input and
  // 21 output tokens.
  auto folded = CollectedResponse::from_events(run.events);
  EXPECT_EQ(folded.input, 20u);
  EXPECT_EQ(folded.cache_read, 80u);
  EXPECT_EQ(folded.output, 20u);
}

TEST_F(ChatCompletionsTest, SendsTheBodyAndHeadersToTheEndpoint) {
  server.enqueue(test::sse_response("data: [DONE]\n\n"));
  auto request = simple_request();
  request.tools = {test::tool("read", "Read a file", json{{"type", "object"}})};
  request.max_tokens = 4096;
  request.thinking = "high";
  // These schemas must not reach the chat completions body; the expected text below has just the
  // "read" tool.
  request.extra_tool_schemas = {json{{"type", "ignored"}}};
  // Trailing slashes of the base URL are trimmed before the path is appended; otherwise the target
  // would contain "//chat/completions".
  auto options = test::options_for(server, "/v1//");
  // Surrounding spaces and tabs are stripped from the key, as the exact Authorization value below
  // shows.
  options.api_key = "  sk-test-key \t";
  options.headers = {{"X-Extra", "one"}, {"Content-Type", "text/plain"}};
  auto run = test::run_stream(provider, request, options);
  ASSERT_FALSE(run.result) << run.error_text();
  // "[DONE]" alone is no answer.
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"error:The model's answer was cut off before it ended.", "stop"}));

  auto recorded = server.requests();
  // Everything below indexes the first request, so a wrong count has to end the test here.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/v1/chat/completions");
  // The body is compared byte for byte, which works because keys are written in sorted order. The
  // system prompt is sent as the first message, and a server other than the OpenAI API gets the
  // limit under "max_tokens".
  EXPECT_EQ(recorded[0].body,
            R"({"max_tokens":4096,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":"gpt-4o","reasoning_effort":"high","stream":true,"tools":[{"function":{"description":)"
            R"("Read a file","name":"read","parameters":{"type":"object"}},"type":"function"}]})");
  EXPECT_EQ(recorded[0].header("Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(recorded[0].header("X-Extra"), "one");
  // Extra headers are added beside the fixed ones, not in their place.
  EXPECT_EQ(recorded[0].header_values("Content-Type"), (std::vector<std::string>{"application/json", "text/plain"}));
}

TEST_F(ChatCompletionsTest, BlankKeySendsNoAuthorization) {
  server.enqueue(test::sse_response("data: [DONE]\n\n"));
  auto options = test::options_for(server);
  // A key that is empty after trimming leaves the header out altogether, so keyless local servers
  // do not receive a bare "Bearer".
  options.api_key = "   ";
  auto run = test::run_stream(provider, simple_request(), options);
  ASSERT_FALSE(run.result);
  EXPECT_FALSE(server.requests().at(0).header("Authorization"));
}

TEST(ChatCompletionsBody, TokenLimitKeyEffortAndCacheKeyFollowTheBaseUrl) {
  struct Case {
    std::string base_url;
    std::string expected;
  };
  auto request = simple_request("o3");
  // The builder takes the messages as a separate argument and does not add the system prompt
  // itself, which is why the bodies below show an empty list although simple_request sets a
  // prompt.
  request.messages.clear();
  request.max_tokens = 4096;
  request.thinking = "minimal";
  // Two separate tests of the URL are at work. The host api.openai.com alone selects
  // "max_completion_tokens", even over http, with an explicit port or under /v2. The cache key and
  // the Responses effort words need the stricter match seen in the first two rows: https, no port,
  // and a path of /v1 or nothing. Other hosts get "max_tokens", even when their path contains
  // "openai".
  const std::vector<Case> cases = {
      // The OpenAI API itself: the Responses effort words (minimal stays) and a cache key.
      {"https://api.openai.com/v1/",
       R"({"max_completion_tokens":4096,"messages":[],"model":"o3","prompt_cache_key":"tamsu:o3",)"
       R"("reasoning_effort":"minimal","stream":true})"},
      {"https://api.openai.com",
       R"({"max_completion_tokens":4096,"messages":[],"model":"o3","prompt_cache_key":"tamsu:o3",)"
       R"("reasoning_effort":"minimal","stream":true})"},
      {"https://api.openai.com:443/v1",
       R"({"max_completion_tokens":4096,"messages":[],"model":"o3","reasoning_effort":"low","stream":true})"},
      {"http://api.openai.com/v1",
       R"({"max_completion_tokens":4096,"messages":[],"model":"o3","reasoning_effort":"low","stream":true})"},
      {"https://api.openai.com/v2",
       R"({"max_completion_tokens":4096,"messages":[],"model":"o3","reasoning_effort":"low","stream":true})"},
      {"https://api.groq.com/openai/v1",
       R"({"max_tokens":4096,"messages":[],"model":"o3","reasoning_effort":"low","stream":true})"},
      {"http://localhost:1234/v1",
       R"({"max_tokens":4096,"messages":[],"model":"o3","reasoning_effort":"low","stream":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::to_text(openai::build_chat_completions_body(request, {}, c.base_url)), c.expected)
        << c.base_url;
  }
  // Without a limit and with "default" thinking, both keys vanish from the body instead of being
  // sent as null.
  request.max_tokens.reset();
  request.thinking = "default";
  EXPECT_EQ(core::json::to_text(openai::build_chat_completions_body(request, {}, "https://openrouter.ai/api/v1")),
            R"({"messages":[],"model":"o3","stream":true})");

  // The text the client sends is the body's text, messages and all.
  request.max_tokens = 10;
  request.tools = {json{{"type", "function"}, {"function", {{"name", "read"}}}}};
  // The strings cover what an escaping writer can get wrong: a quote, a backslash, a control
  // character, valid UTF-8 and the invalid byte \xff. The spaces after the hex escapes matter,
  // since such an escape swallows any hex digits that follow it.
  const std::vector<json> messages = {
      json{{"role", "system"}, {"content", "sys"}},
      json{{"role", "user"}, {"content", "quote \" back\\slash \x01 \xC3\xA9 \xff"}},
      json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({{{"id", "c1"}, {"x", 1.5}}})}}};
  // The two URLs take different branches for the limit, the effort word and the cache key, so the
  // text around the messages differs while both writers must still agree.
  for (const char* url : {"https://api.openai.com/v1", "http://localhost:1234/v1"}) {
    EXPECT_EQ(openai::chat_completions_body_text(request, messages, url),
              core::json::to_text(openai::build_chat_completions_body(request, messages, url)))
        << url;
  }
  // An empty list is a separate case because no message and no separating comma may be written.
  EXPECT_EQ(openai::chat_completions_body_text(request, {}, "http://localhost:1234/v1"),
            core::json::to_text(openai::build_chat_completions_body(request, {}, "http://localhost:1234/v1")));

  // Messages larger than the blocks the text is written in, and many small ones after them.
  std::vector<json> long_list = {json{{"role", "user"}, {"content", std::string(1'500'000, 'a')}},
                                 json{{"role", "assistant"}, {"content", std::string(900'000, 'b')}}};
  // After 2.4 million characters in two messages, 3000 short ones move the block boundaries across
  // many small pieces, separators included.
  for (int i = 0; i < 3000; ++i) long_list.push_back(json{{"role", "user"}, {"content", std::to_string(i)}});
  EXPECT_EQ(openai::chat_completions_body_text(request, long_list, "http://localhost:1234/v1"),
            core::json::to_text(openai::build_chat_completions_body(request, long_list, "http://localhost:1234/v1")));
}

// The body written from the block-form list converts each message as the
// list conversions do: the system prompt first, thinking made text, an
// assistant left with nothing dropped, tool results one tool message each.
TEST(ChatCompletionsBody, TheBlockFormListGivesTheBodyOfItsConvertedList) {
  auto request = simple_request("m");
  request.system_prompt = "be brief";
  // Thinking that is only white space leaves no text after the conversion, so this whole message
  // disappears from the chat list.
  const json thinking_only = {{"role", "assistant"},
                              {"content", json::array({{{"type", "thinking"}, {"thinking", " "}}})}};
  const std::vector<json> blocks = {
      json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "read it"}}})}},
      json{{"role", "assistant"},
           {"content",
            json::array({{{"type", "thinking"}, {"thinking", "first the file"}},
                         {{"type", "text"}, {"text", "reading"}},
                         {{"type", "tool_use"}, {"id", "c1"}, {"name", "read"}, {"input", {{"path", "a"}}}}})}},
      thinking_only,
      json{{"role", "user"},
           {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "one"}},
                                    {{"type", "tool_result"}, {"tool_use_id", "c2"}, {"content", "two"}}})}},
      json{{"role", "assistant"}, {"content", std::string(1'200'000, 'x')}},
      json{{"role", "user"}, {"content", "thanks"}}};
  // The conversions do not add the system prompt, so the expected list begins with it by hand;
  // chat_completions_body_from_blocks has to take it from the request.
  std::vector<json> chat = {json{{"role", "system"}, {"content", "be brief"}}};
  // Thinking is turned into text before the conversion to chat form, and the order counts: it
  // decides that "first the file" is kept and that the blank thinking leaves an empty message to
  // drop.
  for (auto& m : transforms::convert_messages_for_openai(transforms::thinking_to_text_for_openai(blocks))) {
    chat.push_back(std::move(m));
  }
  // Six block messages give seven: one system message is added, the blank assistant is dropped,
  // and the user message with two tool results splits into two tool messages (6 + 1 - 1 + 1).
  ASSERT_EQ(chat.size(), 7u);
  for (const char* url : {"https://api.openai.com/v1", "http://localhost:1234/v1"}) {
    EXPECT_EQ(openai::chat_completions_body_from_blocks(request, blocks, url),
              openai::chat_completions_body_text(request, chat, url))
        << url;
  }
}

TEST_F(ChatCompletionsTest, RetriesRetryableStatusesThenStreams) {
  server.enqueue(FakeResponse::json(503, R"({"error":{"message":"down"}})"));
  // The header asks for a wait of 5 ms, which keeps the test fast and gives a delay that can be
  // checked exactly.
  server.enqueue(FakeResponse::json(429, R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})",
                                    {{"retry-after-ms", "5"}}));
  server.enqueue(test::sse_response("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n"));
  auto options = test::options_for(server);
  options.max_attempts = 3;
  std::vector<ProviderRetryEvent> retries;
  // The callback stores into a local vector by reference, so the vector must outlive the stream
  // run.
  options.on_retry = [&](ProviderRetryEvent e) { retries.push_back(std::move(e)); };
  auto run = test::run_stream(provider, simple_request(), options);
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"text:ok", "stop"}));
  EXPECT_EQ(server.request_count(), 3u);
  // Two failed attempts give two Retrying events, and one Finished event closes the sequence.
  // std::get throws if an entry holds the other kind, so the order is checked along with the
  // values.
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(std::get<retry_events::Retrying>(retries[1]).delay_ms, 5u);
  EXPECT_TRUE(std::get<retry_events::Finished>(retries[2]).succeeded);
  // Every attempt sends the same body.
  auto recorded = server.requests();
  // The first and third bodies are compared to show that a retry does not alter or use up the
  // request.
  EXPECT_EQ(recorded[0].body, recorded[2].body);
}

TEST_F(ChatCompletionsTest, RefusedRequestEndsWithRedactedErrorAndNoEvents) {
  server.enqueue(FakeResponse::json(
      401, R"({"error":{"message":"Incorrect API key provided: sk-secret-123","code":"invalid_api_key"}})",
      {{"x-request-id", "req_42"}}));
  auto options = test::options_for(server);
  options.max_attempts = 3;
  // The same key appears in the server's message; the error text must drop it while keeping the
  // words around it.
  options.api_key = "sk-secret-123";
  auto run = test::run_stream(provider, simple_request(), options);
  ASSERT_TRUE(run.result);
  // A refusal before streaming starts is returned as the result, so the consumer sees no events,
  // not even "stop".
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(server.request_count(), 1u);  // not retryable
  std::string text = run.error_text();
  EXPECT_EQ(text.find("sk-secret-123"), std::string::npos) << text;
  EXPECT_NE(text.find("unexpected status 401 Unauthorized: Incorrect API key provided"), std::string::npos) << text;
  EXPECT_NE(text.find("request id: req_42"), std::string::npos) << text;
}

TEST_F(ChatCompletionsTest, HtmlErrorPageIsNotRead) {
  // The page's own text is replaced by "Unknown error" because markup is of no use in an error
  // line. The cf-ray header is still kept, at the very end, so the failure can be traced.
  server.enqueue(FakeResponse::text(403, "<!DOCTYPE html><html><body>blocked</body></html>",
                                    {{"Content-Type", "text/html; charset=utf-8"}, {"cf-ray", "8a1b2c3d4e5f-AMS"}}));
  auto run = test::run_stream(provider, simple_request(), test::options_for(server));
  ASSERT_TRUE(run.result);
  std::string text = run.error_text();
  EXPECT_NE(text.find("unexpected status 403 Forbidden: Unknown error"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(", cf-ray: 8a1b2c3d4e5f-AMS")) << text;
}

TEST_F(ChatCompletionsTest, GithubCopilotErrorsCarryHints) {
  struct Case {
    std::string path;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    std::string hint;  // empty: none
  };
  // Two signs select the hints: the organization header with exactly "github-copilot", or the
  // /api/copilot path. The last row shows that the header value is case-sensitive, while the
  // "model not supported" message is matched in any case. The row before it has that message
  // without either sign and gets no hint.
  const std::vector<Case> cases = {
      {"",
       {{"OpenAI-Organization", "github-copilot"}},
       403,
       R"({"error":{"message":"no"}})",
       ". Confirm that this GitHub Copilot account and plan can use the selected model."},
      {"/api/copilot", {}, 401, R"({"error":{"message":"expired"}})", ". Sign in to GitHub Copilot again and retry."},
      {"/api/copilot",
       {},
       400,
       R"({"error":{"message":"The requested MODEL NOT SUPPORTED"}})",
       ". Enable `gpt-4o` in GitHub Copilot or select another model."},
      {"", {}, 400, R"({"error":{"message":"The requested MODEL NOT SUPPORTED"}})", ""},
      {"", {{"OpenAI-Organization", "GitHub-Copilot"}}, 403, R"({"error":{"message":"no"}})", ""},
  };
  for (const auto& c : cases) {
    server.enqueue(FakeResponse::json(c.status, c.body));
    auto options = test::options_for(server, c.path);
    options.headers = c.headers;
    auto run = test::run_stream(provider, simple_request(), options);
    ASSERT_TRUE(run.result);
    std::string text = run.error_text();
    if (c.hint.empty()) {
      // With no hint the message ends in the request URL, so any text appended by mistake makes
      // this fail.
      EXPECT_TRUE(text.ends_with("/chat/completions")) << text;
    } else {
      EXPECT_TRUE(text.ends_with(c.hint)) << text;
    }
  }
}

TEST_F(ChatCompletionsTest, StreamFailuresBecomeErrorEvents) {
  struct Case {
    std::string body;
    std::vector<std::string> events;
  };
  const std::string kCutOff = "error:The model's answer was cut off before it ended.";
  // These bodies arrive after a successful status, so failures show up as error events inside the
  // stream and the result stays empty. Every expected list ends in "stop", after an error too, so
  // a consumer can rely on it as the last event.
  const std::vector<Case> cases = {
      // An error event name wins even over a chunk that reads as text.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "event: error\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}],\"error\":{\"code\":\"server_error\"}}\n\n",
       {"text:a", "error:Unknown error", "stop"}},
      {"data: {\"message\":\"upstream exploded\"}\n\ndata: [DONE]\n\n", {"error:upstream exploded", "stop"}},
      {"event: error\ndata: not json\n\n", {"error:Unknown error", "stop"}},
      // The event name ends at a blank line: later text is ordinary.
      {"event: error\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\ndata: [DONE]\n\n", {"text:c", "stop"}},
      // Pending tool calls are not flushed on a failure.
      {"data: "
       "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t\",\"function\":{\"name\":\"x\"}}]}}]}\n\n"
       "data: {\"error\":{\"message\":\"quota\",\"type\":\"insufficient_quota\"}}\n\n",
       {"error:quota", "stop"}},
      // Data after the end marker is never read.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n",
       {"text:a", "stop"}},
      // A whole answer ends with a finish reason or "[DONE]" after a chunk; an
      // empty body, "[DONE]" alone or a body that just stops was cut off.
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\n\n", {"text:a", "stop"}},
      {"", {kCutOff, "stop"}},
      {"data: [DONE]\n\n", {kCutOff, "stop"}},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n\n", {"text:a", kCutOff, "stop"}},
  };
  for (const auto& c : cases) {
    server.enqueue(test::sse_response(c.body));
    auto run = test::run_stream(provider, simple_request(), test::options_for(server));
    // Even the "error" rows must leave the result empty; a filled one would report the same
    // failure twice.
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.texts(), c.events) << c.body;
  }
}

TEST_F(ChatCompletionsTest, StreamEndingWithAFinishReasonAloneStillFlushesToolCalls) {
  // Entries that only name index 1 leave an empty entry at index 0, flushed too.
  const std::string calls =
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"ls\",\"arguments\":"
      "\"{}\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\" \"}}]}}]}\n\n";
  // The finish reason completes the answer without "[DONE]". The pieces for index 1 join to "{}"
  // plus " ", so the trailing space stays in the arguments, and the filler at index 0 gives events
  // with an empty id and name.
  server.enqueue(
      test::sse_response(calls + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"));
  auto run = test::run_stream(provider, simple_request(), test::options_for(server));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"tool_start::", "tool_args::", "tool_end:", "tool_start:b:ls",
                                                   "tool_args:b:{} ", "tool_end:b", "stop"}));

  // Without it the calls, their arguments perhaps half sent, are dropped.
  server.enqueue(test::sse_response(calls));
  run = test::run_stream(provider, simple_request(), test::options_for(server));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"error:The model's answer was cut off before it ended.", "stop"}));
}

TEST_F(ChatCompletionsTest, ServerChosenToolIndexCannotExhaustMemory) {
  // Filling the list up to index 4000000000, as is done for the gap below index 1 in the test
  // above, would need billions of entries. The oversized entry is left out without an error, and
  // the ordinary call at index 0 still comes through.
  server.enqueue(
      test::sse_response("data: "
                         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":4000000000,\"id\":\"huge\",\"function\":"
                         "{\"name\":\"x\"}}]}}]}\n\n"
                         "data: "
                         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":"
                         "\"ls\",\"arguments\":\"{}\"}}]}}]}\n\n"
                         "data: [DONE]\n\n"));
  auto run = test::run_stream(provider, simple_request(), test::options_for(server));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"tool_start:a:ls", "tool_args:a:{}", "tool_end:a", "stop"}));
}

TEST_F(ChatCompletionsTest, BodyBreakingOffIsAReadFailure) {
  FakeResponse response = test::sse_response("data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n");
  // With an announced length the HTTP client can tell an early close from a regular end of the
  // body, so this is a read failure and not the "cut off" answer of a body that merely stops.
  response.framing = testing::Framing::ContentLength;
  response.ending = testing::Ending::CloseMidBody;
  server.enqueue(response);
  auto run = test::run_stream(provider, simple_request(), test::options_for(server));
  ASSERT_FALSE(run.result);
  auto texts = run.texts();
  // Text received before the break is kept, then comes the error, then "stop"; the count is
  // asserted because the lines below index into the list.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "text:par");
  // Only the start is compared, because the server's port follows and differs between runs.
  EXPECT_TRUE(texts[1].starts_with("error:provider response stream failed, url: http://127.0.0.1:")) << texts[1];
  EXPECT_EQ(texts[2], "stop");
}

TEST_F(ChatCompletionsTest, CancellingMidBodyEndsWithStopOnly) {
  FakeResponse response = test::sse_response("data: {\"choices\":[{\"delta\":{\"content\":\"first\"}}]}\n\n");
  // The server sends the first event and then goes quiet without closing, so cancelling is what
  // ends this stream.
  response.ending = testing::Ending::Stall;
  server.enqueue(response);
  StreamResult result;
  auto events = test::cancel_mid_body(provider, simple_request(), test::options_for(server), result);
  EXPECT_FALSE(result);
  // Cancelling after text has arrived counts as a normal end: no error event and no error result.
  // Cancelling before the response, tested at the end, gives an error instead.
  EXPECT_EQ(test::describe_all(events), (std::vector<std::string>{"text:first", "stop"}));
}

TEST_F(ChatCompletionsTest, ToolResultImagesMoveIntoAFollowingUserMessage) {
  server.enqueue(test::sse_response("data: [DONE]\n\n"));
  // Built without simple_request, so there is no system prompt and the message indexes below start
  // at the assistant.
  CompletionRequest request;
  request.model = "llava";
  request.messages = {
      json{{"role", "assistant"},
           {"content", ""},
           {"tool_calls",
            json::array(
                {json{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "shot"}, {"arguments", "{}"}}}}})}},
      json{{"role", "tool"},
           {"tool_call_id", "c1"},
           {"content", json::array({json{
                           {"type", "image"},
                           {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}})}},
  };
  auto run = test::run_stream(provider, request, test::options_for(server));
  ASSERT_FALSE(run.result) << run.error_text();
  auto body = json::parse(server.requests().at(0).body);
  // Two messages become three: the tool message keeps a placeholder text, and the image follows in
  // a user message of its own.
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1]["content"], "Visual tool output for call c1 follows after this batch of tool results.");
  EXPECT_EQ(body["messages"][2]["role"], "user");
}

TEST_F(ChatCompletionsTest, InvalidImageIsRefusedBeforeAnyRequest) {
  CompletionRequest request = simple_request();
  // The reported position is message 1 although a system prompt would be sent ahead of it, so
  // positions count the caller's messages and not the list on the wire.
  request.messages = {json{{"role", "user"}, {"content", json::array({json{{"type", "input_image"}}})}}};
  auto run = test::run_stream(provider, request, test::options_for(server));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.error_text(),
            "Cannot send image in message 1, content block 1: this image representation is unsupported on the "
            "selected route; attach a base64 image instead.");
  // No response is queued for this test, so a request slipping through would show up in this
  // count.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(run.events.empty());
}

// A request whose messages come one by one from a source is sent as the same
// bytes as the request holding them as a list, on each route of the provider:
// conversations as the turn runner's repair makes them (synthetic results,
// notes for failed answers, images in tool results, a run of images still
// waiting at the end) and block-form lists with tool results inside user
// messages; an image the route refuses is refused the same way, before any
// request.
namespace types = core::types;

// Holds one conversation in two forms, which have to describe the same messages for the comparison
// to mean anything.
struct SourceCase {
  std::string name;
  std::vector<json> list;
  MessageSource source;
};

// The history's messages as the repair lists them, and as it hands them over one by one.
SourceCase repaired(std::string name, const std::vector<types::AgentMessage>& history) {
  std::vector<core::agent_session::SharedMessage> shared;
  for (const auto& m : history) shared.push_back(std::make_shared<const types::AgentMessage>(m));
  auto list = core::agent_session::validate_and_repair_messages_for_provider(history).messages;
  // The source captures the shared pointers by value because it outlives this call and the history
  // argument. Each run starts again at the first message, so it can be used more than once.
  MessageSource source = [shared](const std::function<void(json)>& put) {
    core::agent_session::each_message_for_provider(shared, put);
  };
  return {std::move(name), std::move(list), std::move(source)};
}

SourceCase listed(std::string name, std::vector<json> list) {
  // The lambda copies the list before the return statement moves the original away; capturing by
  // reference would leave it pointing at a dead parameter.
  MessageSource source = [list](const std::function<void(json)>& put) {
    for (const json& m : list) put(m);
  };
  return {std::move(name), std::move(list), std::move(source)};
}

types::AgentMessage user_of(std::vector<types::ContentBlock> blocks) {
  return types::UserMessage{std::move(blocks), 1};
}
// Content and stop reason are what vary between the cases. An error message is set just for the
// Error stop reason, so ordinary answers do not look failed.
types::AgentMessage answer(std::vector<types::AssistantContent> content,
                           types::StopReason stop = types::StopReason::Stop) {
  types::AssistantMessage m;
  m.content = std::move(content);
  m.provider = "openai";
  m.model = "m";
  m.stop_reason = stop;
  if (stop == types::StopReason::Error) m.error_message = "upstream broke";
  return m;
}
// The tool name matches the one used by the call helper in source_cases; the id is what ties a
// result to its call.
types::AgentMessage result_of(std::string id, std::vector<types::ContentBlock> content) {
  types::ToolResultMessage m;
  m.tool_call_id = std::move(id);
  m.tool_name = "shot";
  m.content = std::move(content);
  return m;
}

std::vector<SourceCase> source_cases() {
  using types::AssistantContent;
  using types::ContentBlock;
  const std::string png = "iVBORw0KGgo=";
  auto call = [](std::string id) {
    return AssistantContent::ToolCall{std::move(id), "shot", json{{"z", 1}, {"a", 2}}};
  };
  std::vector<SourceCase> cases;
  // Call "b" never gets a result and one answer fails halfway, so this history makes the repair
  // add messages of its own, which both forms must place alike.
  cases.push_back(
      repaired("tool calls, an unanswered one, a failed answer and a summary",
               {user_of({ContentBlock::Text{"go"}}),
                answer({AssistantContent::Thinking{"plan"}, AssistantContent::Text{"on it"}, call("a"), call("b")}),
                result_of("a", {ContentBlock::Text{"done"}}), user_of({ContentBlock::Text{"next"}}),
                answer({AssistantContent::Text{"half"}}, types::StopReason::Error),
                types::CompactionSummaryMessage{"earlier work", 10, 5}, user_of({ContentBlock::Text{"again"}}),
                answer({AssistantContent::Text{"fine"}})}));
  // The first run of images is closed by the user message after it. The last one has nothing
  // behind it, so a source that releases waiting images only on the next message would lose them.
  cases.push_back(repaired(
      "images in tool results, the last run at the end",
      {user_of({ContentBlock::Text{"look"}, ContentBlock::Image{png, "image/png"}}), answer({call("a"), call("b")}),
       result_of("a", {ContentBlock::Text{"first"}, ContentBlock::Image{png, "image/png"}}),
       result_of("b", {ContentBlock::Image{png, "image/jpeg"}}), user_of({ContentBlock::Text{"and now"}}),
       answer({call("c")}), result_of("c", {ContentBlock::Image{png, "image/webp"}})}));
  const json image = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png}}}};
  // This case bypasses the repair and hands over block-form messages as they are. The assistant
  // with blank thinking sits between two user messages, so it tests that dropping a message works
  // the same when messages arrive singly.
  cases.push_back(listed(
      "block form: thinking, tool results inside a user message, images among them",
      {json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "read it"}}})}},
       json{{"role", "assistant"},
            {"content",
             json::array({{{"type", "thinking"}, {"thinking", "first the file"}},
                          {{"type", "tool_use"}, {"id", "c1"}, {"name", "read"}, {"input", {{"path", "a"}}}},
                          {{"type", "tool_use"}, {"id", "c2"}, {"name", "read"}, {"input", json::object()}}})}},
       json{{"role", "user"},
            {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "one"}},
                                     {{"type", "tool_result"},
                                      {"tool_use_id", "c2"},
                                      {"content", json::array({{{"type", "text"}, {"text", "two"}}, image})}}})}},
       json{{"role", "assistant"}, {"content", json::array({{{"type", "thinking"}, {"thinking", " "}}})}},
       json{{"role", "user"}, {"content", "thanks"}}}));
  // The beginning of this name is matched in the test below to choose the expected outcome, so the
  // two must change together.
  cases.push_back(listed("an image the route refuses, in the third message",
                         {json{{"role", "user"}, {"content", "hi"}}, json{{"role", "assistant"}, {"content", "yes"}},
                          json{{"role", "user"}, {"content", json::array({json{{"type", "input_image"}}})}}}));
  return cases;
}

TEST(ChatCompletionsSource, MessagesHandedOneByOneSendTheBytesOfTheirList) {
  // What one run leaves behind: the error text, and the body of each request the server received.
  struct Sent {
    std::string error;
    std::vector<std::string> bodies;
  };
  for (const bool responses : {false, true}) {
    for (const auto& c : source_cases()) {
      // A new server and provider per run keep the recorded requests of the two forms apart.
      auto send = [&](const CompletionRequest& request) {
        FakeHttpServer server;
        openai::OpenAiEndpoints endpoints;
        // The fake server also takes the place of the OpenAI API origin, so requests the provider
        // treats as meant for that API stay on this machine.
        endpoints.openai_api_origin = server.base_url();
        // The first attempt fails on purpose. The second has to send the same bytes, which for a
        // source means producing the messages again.
        server.enqueue(FakeResponse::json(503, R"({"error":{"message":"down"}})"));
        server.enqueue(test::sse_response("data: [DONE]\n\n"));
        OpenAiProvider provider(endpoints);
        auto options = test::options_for(server);
        options.max_attempts = 2;
        auto run = test::run_stream(provider, request, options);
        Sent sent{run.error_text(), {}};
        for (const auto& r : server.requests()) sent.bodies.push_back(r.body);
        return sent;
      };
      // The model name picks the route: "gpt-5-mini" goes to Responses and "llava" to chat
      // completions.
      CompletionRequest listed_request = simple_request(responses ? "gpt-5-mini" : "llava");
      listed_request.max_tokens = 64;
      listed_request.thinking = "high";
      listed_request.tools = {
          json{{"type", "function"}, {"function", {{"name", "shot"}, {"parameters", json::object()}}}}};
      listed_request.messages = c.list;
      // Copying the finished request leaves the way the messages are supplied as the one
      // difference. The list is cleared so that they can come from the source alone.
      CompletionRequest sourced = listed_request;
      sourced.messages.clear();
      sourced.message_source = c.source;

      const Sent from_list = send(listed_request);
      const Sent from_source = send(sourced);
      const std::string label = c.name + (responses ? " (responses)" : " (chat completions)");
      EXPECT_EQ(from_source.error, from_list.error) << label;
      // The loop below indexes both lists with one counter, so unequal lengths have to stop here.
      ASSERT_EQ(from_source.bodies.size(), from_list.bodies.size()) << label;
      for (std::size_t i = 0; i < from_list.bodies.size(); ++i) {
        EXPECT_EQ(from_source.bodies[i], from_list.bodies[i]) << label << ", attempt " << i + 1;
      }
      if (c.name.starts_with("an image the route refuses")) {
        // The image is in the third message, so a source could already have produced two good
        // ones; still, nothing may have been sent.
        EXPECT_TRUE(from_list.bodies.empty()) << label;
        EXPECT_NE(from_source.error.find("Cannot send image in message 3, content block 1"), std::string::npos)
            << label << ": " << from_source.error;
      } else {
        // Both forms failing in the same way would satisfy the comparisons above; requiring two
        // bodies proves that the first attempt and its retry really went out.
        EXPECT_EQ(from_list.bodies.size(), 2u) << label << ": " << from_list.error;
      }
    }
  }
}

}  // namespace
}  // namespace tamsu::provider

namespace tamsu::provider {
namespace {

TEST(ChatCompletionsCancel, CancellingBeforeTheResponseEndsWithTheCancelledError) {
  testing::FakeHttpServer server;
  testing::FakeResponse stalled;
  // The server accepts the request but holds back even the status line, so the client is still
  // waiting for the response when the cancel comes.
  stalled.stall_before_head = true;
  server.enqueue(stalled);
  openai::OpenAiProvider provider;
  auto options = test::options_for(server);
  options.max_attempts = 3;
  auto token = options.cancel;
  std::thread canceller([&] {
    // Waiting for the request to arrive puts the cancel inside the wait for the response and not
    // before the send. The five second limit keeps a failed connection from hanging the test.
    server.wait_for_requests(1, std::chrono::seconds(5));
    token.cancel();
  });
  CompletionRequest request;
  request.model = "gpt-4o";
  auto run = test::run_stream(provider, request, options);
  // The join comes before the assertions because ASSERT returns early, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.error_text(), "Request cancelled");
  EXPECT_TRUE(run.events.empty());
  // Three attempts are allowed, but a cancelled request is not retried.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace tamsu::provider
