// The Gemini client against a fake server speaking its wire format.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client_test_support.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/provider/google/provider.hpp"

namespace tamsu::provider {
namespace {

using google::GoogleProvider;
using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Gemini separates its events with CRLF pairs; the calls of one response
// name the same function twice.
constexpr std::string_view kRecorded =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xC3\x9C"
    "ber \"}],\"role\":\"model\"},\"index\":0}],"
    "\"usageMetadata\":{\"promptTokenCount\":10,\"totalTokenCount\":10},\"modelVersion\":\"gemini-2.5-flash\"}\r\n\r\n"
    "data: "
    "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"all\",\"functionCall\":{\"name\":\"read\",\"args\":{"
    "\"path\":\"a\"}}},"
    "{\"functionCall\":{\"name\":\"read\",\"args\":{\"path\":\"b\"}}},{\"functionCall\":{\"name\":\"ls\"}}],\"role\":"
    "\"model\"},"
    "\"finishReason\":\"STOP\",\"index\":0}],"
    "\"usageMetadata\":{\"promptTokenCount\":120,\"candidatesTokenCount\":30,\"cachedContentTokenCount\":100}}\r\n\r\n";

// The usage of a chunk comes before its text. Cached tokens are taken out of the input: the second
// chunk reports 120 prompt tokens with 100 cached, which gives 20. The recording has no call ids,
// so they are built from the function name, with "_2" for the second read. The call of ls has no
// args and still gets "{}", so each call has a start, an argument and an end event.
const std::vector<std::string> kRecordedEvents = {
    "usage:10,0,0,0,official",
    "text:\xC3\x9C"
    "ber ",
    "usage:20,30,100,0,official",
    "text:all",
    "tool_start:call_read:read",
    "tool_args:call_read:{\"path\":\"a\"}",
    "tool_end:call_read",
    "tool_start:call_read_2:read",
    "tool_args:call_read_2:{\"path\":\"b\"}",
    "tool_end:call_read_2",
    "tool_start:call_ls:ls",
    "tool_args:call_ls:{}",
    "tool_end:call_ls",
    "stop",
};

// Gives the recording with bare newlines, so that both line endings are tested. Each "\r" is
// dropped wherever it stands; in kRecorded they occur only in the separators between events.
std::string lf_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// GoogleTest creates a new fixture for each test, so no queued response or recorded request
// carries over. Within a test, responses are queued before the request that is to receive them.
class GoogleTest : public ::testing::Test {
 protected:
  CompletionRequest request() const {
    CompletionRequest r;
    r.model = "gemini-2.5-flash";
    r.messages = {json{{"role", "user"}, {"content", "Hi"}}};
    return r;
  }
  RequestOptions options() const {
    // The extra slashes show that the end of the base URL is trimmed: the path recorded by the
    // server starts with a single one.
    auto o = test::options_for(server, "//");
    o.api_key = "AIza-test-key";
    return o;
  }

  FakeHttpServer server;
  GoogleProvider provider;
};

TEST_F(GoogleTest, RecordedStreamSplitAtEveryByteGivesTheSameEvents) {
  for (std::string body : {std::string(kRecorded), lf_only(kRecorded)}) {
    // The cut runs from 1 to size - 1, so neither part is empty. Some cuts fall inside the
    // two-byte character at the start of the text or between "\r" and "\n", where a reader that
    // treated each part by itself would lose or garble data.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      server.enqueue(test::sse_response(body, {cut}));
      auto run = test::run_stream(provider, request(), options());
      ASSERT_FALSE(run.result) << run.error_text();
      ASSERT_EQ(run.texts(), kRecordedEvents) << "cut at " << cut;
    }
  }
  // A body of n bytes has n - 1 inner offsets, and each takes one request. A higher count would
  // reveal a repeated request.
  EXPECT_EQ(server.request_count(), kRecorded.size() - 1 + lf_only(kRecorded).size() - 1);
  // Calls of the same function stay apart when the events are folded.
  server.enqueue(test::sse_response(kRecorded));
  auto folded = CollectedResponse::from_events(test::run_stream(provider, request(), options()).events);
  // An ASSERT, because the lines below index into the list and must not run if it is shorter.
  ASSERT_EQ(folded.tool_calls.size(), 3u);
  EXPECT_EQ(folded.tool_calls[0].arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(folded.tool_calls[1].arguments, "{\"path\":\"b\"}");
}

TEST_F(GoogleTest, UsageCountsLeftOutOfALaterChunkKeepTheirValues) {
  server.enqueue(
      test::sse_response("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}],"
                         "\"usageMetadata\":{\"promptTokenCount\":120,\"cachedContentTokenCount\":100}}\r\n\r\n"
                         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]},"
                         "\"finishReason\":\"STOP\"}],\"usageMetadata\":{\"candidatesTokenCount\":30}}\r\n\r\n"));
  auto run = test::run_stream(provider, request(), options());
  ASSERT_FALSE(run.result) << run.error_text();
  // The second chunk reports nothing but 30 output tokens. The counts from the first are carried
  // over, so its usage still shows 120 - 100 = 20 input and 100 cached.
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"usage:20,0,100,0,official", "text:a", "usage:20,30,100,0,official",
                                                   "text:b", "stop"}));
  auto folded = CollectedResponse::from_events(run.events);
  // Usage events hold running totals and folding must not add them up: sums would give 40 input
  // and 200 cached tokens.
  EXPECT_EQ(folded.input, 20u);
  EXPECT_EQ(folded.cache_read, 100u);
  EXPECT_EQ(folded.output, 30u);
}

TEST_F(GoogleTest, SendsTheBodyWithTheKeyInAHeader) {
  server.enqueue(test::sse_response(""));
  auto r = request();
  r.system_prompt = "Sys";
  // Zero is a real limit and is sent as maxOutputTokens 0. Leaving the limit unset gives 16384
  // instead, as the GoogleBody test shows.
  r.max_tokens = 0;
  r.thinking = "high";  // no effect on this client
  // Three calls go in and two come out. Arguments that are not JSON are wrapped as "_raw" so that
  // the call is kept, and the call with an empty name is dropped.
  r.messages.push_back(
      json{{"role", "assistant"},
           {"tool_calls", json::array({json{{"function", {{"name", "read"}, {"arguments", "{\"path\":\"a\"}"}}}},
                                       json{{"function", {{"name", "bad"}, {"arguments", "nope"}}}},
                                       json{{"function", {{"name", ""}}}}})}});
  // The message has no name, so the function response is named after the call id: "call_read", not
  // "read".
  r.messages.push_back(json{{"role", "tool"}, {"tool_call_id", "call_read"}, {"content", "file body"}});
  // Of this message and the next, neither of which has any text, just one appears in the expected
  // body, as a part with an empty text.
  r.messages.push_back(json{{"role", "user"}, {"content", json::array()}});
  r.messages.push_back(json{{"role", "user"}, {"content", nullptr}});
  // The developer role is sent as user. A part that is not text is sent as its JSON, with the keys
  // sorted, and the empty text part is left out.
  r.messages.push_back(
      json{{"role", "developer"},
           {"content", json::array({json{{"type", "note"}, {"n", 1}}, json{{"type", "text"}, {"text", ""}}})}});
  // Names are trimmed before use. "web_search" then becomes the built-in google_search entry,
  // while "read" becomes an ordinary function declaration.
  r.tools = {test::tool(" web_search "),
             test::tool(" read ", "Read", json::parse(R"({"type":"object","properties":{"path":{"type":"string"},
                                    "list":{"type":"array","items":{"type":"string"}},
                                    "any":{"anyOf":[{"type":"string","items":{"type":"x"}}]}},"required":["path"]})"))};
  auto run = test::run_stream(provider, r, options());
  ASSERT_FALSE(run.result) << run.error_text();
  // An empty body carries no finish reason: the answer was cut off.
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"error:The model's answer was cut off before it ended.", "stop"}));

  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
  // Comparing the whole query also shows that the key is not in it.
  EXPECT_EQ(recorded.query, "alt=sse");
  EXPECT_EQ(recorded.header("x-goog-api-key"), "AIza-test-key");
  EXPECT_EQ(recorded.header("content-type"), "application/json");
  // Schema types are put in upper case at the root, under properties and in items, but the content
  // of anyOf passes through unchanged, so "string" and "x" stay as they are. Keys are written in
  // alphabetical order, which lets the test compare the body as one string.
  EXPECT_EQ(
      recorded.body,
      R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"},{"parts":[{"functionCall":{"args":{"path":"a"},)"
      R"("name":"read"}},{"functionCall":{"args":{"_raw":"nope"},"name":"bad"}}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"call_read","response":{"content":"file body"}}}],"role":"user"},)"
      R"({"parts":[{"text":""}],"role":"user"},{"parts":[{"text":"{\"n\":1,\"type\":\"note\"}"}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":0},"systemInstruction":{"parts":[{"text":"Sys"}]},)"
      R"("tools":[{"google_search":{}},{"functionDeclarations":[{"description":"Read","name":"read",)"
      R"("parameters":{"properties":{"any":{"anyOf":[{"items":{"type":"x"},"type":"string"}]},)"
      R"("list":{"items":{"type":"STRING"},"type":"ARRAY"},"path":{"type":"STRING"}},"required":["path"],)"
      R"("type":"OBJECT"}}]}]})");
}

TEST(GoogleBody, DefaultsAndToolResults) {
  CompletionRequest r;
  r.model = "m";
  r.tools = {test::tool("web_search")};
  // The first result has neither name nor id and is called "unknown"; its null content is sent as
  // the text "null". In the second, the name "shot" wins over the id "c", the two texts are joined
  // with a newline and the part of another type is skipped. The system message does not appear in
  // the contents at all.
  r.messages = {
      json{{"role", "tool"}, {"content", nullptr}},
      json{{"role", "tool"},
           {"name", "shot"},
           {"tool_call_id", "c"},
           {"content", json::array({json{{"type", "text"}, {"text", "a"}}, json{{"type", "other"}},
                                    json{{"type", "text"}, {"text", "b"}}})}},
      json{{"role", "system"}, {"content", "dropped"}},
  };
  EXPECT_EQ(
      core::json::to_text(google::build_google_request_body(r)),
      R"({"contents":[{"parts":[{"functionResponse":{"name":"unknown","response":{"content":"null"}}}],"role":"user"},)"
      R"({"parts":[{"functionResponse":{"name":"shot","response":{"content":"a\nb"}}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":16384},"tools":[{"google_search":{}}]})");
  EXPECT_EQ(google::google_stream_url("https://g.example//", "gemini-2.5-pro"),
            "https://g.example/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
}

TEST(GoogleCallIds, RepeatedFunctionsGetDistinctIds) {
  google::GoogleCallIds ids;
  EXPECT_EQ(ids.next("read"), "call_read");
  // The object remembers the ids it has given out, so the order of these calls matters: this one
  // takes "call_read_2" before the second "read" asks for it.
  EXPECT_EQ(ids.next("read_2"), "call_read_2");
  // The natural second id is taken by another function: the next free one is used.
  EXPECT_EQ(ids.next("read"), "call_read_3");
  EXPECT_EQ(ids.next("read"), "call_read_4");
  EXPECT_EQ(ids.next("ls"), "call_ls");
}

TEST_F(GoogleTest, ErrorChunkEndsTheStreamWithItsRetryDelay) {
  // The chunk after the error is there to prove that reading stops: its text "never" must not turn
  // up among the events.
  server.enqueue(test::sse_response(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\r\n\r\n"
      "data: {\"error\":{\"code\":429,\"message\":\"Resource has been exhausted\",\"status\":\"RESOURCE_EXHAUSTED\","
      "\"details\":[{\"@type\":\"type.googleapis.com/google.rpc.RetryInfo\",\"retryDelay\":\"17s\"}]}}\r\n\r\n"
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"never\"}]}}]}\r\n\r\n"));
  auto run = test::run_stream(provider, request(), options());
  // The response had already begun, so the call itself reports success and the failure arrives as
  // an event, followed by stop.
  ASSERT_FALSE(run.result);
  ASSERT_EQ(run.texts(), (std::vector<std::string>{"text:a", "error:Resource has been exhausted", "stop"}));
  // Refers into run.events, so it must not be used after run is assigned again below.
  const auto& error = std::get<events::Error>(run.events[1]).error;
  EXPECT_TRUE(error.is_retryable());
  EXPECT_EQ(error.retry_after_ms(), 17000u);
  ASSERT_TRUE(error.stream());
  // The status text is preferred to the numeric 429 that stands beside it.
  EXPECT_EQ(error.stream()->code, "RESOURCE_EXHAUSTED");

  // A numeric code stands when there is no status; lines without "data: " are skipped.
  server.enqueue(test::sse_response(": note\r\ndata:{\"x\":1}\r\n\r\ndata: {\"error\":{\"code\":500}}\r\n\r\n"));
  run = test::run_stream(provider, request(), options());
  ASSERT_EQ(run.texts(), (std::vector<std::string>{"error:Unknown error", "stop"}));
  EXPECT_EQ(std::get<events::Error>(run.events[0]).error.stream()->code, "500");
}

TEST_F(GoogleTest, RefusedRequestsAreRetriedByTheirBody) {
  server.enqueue(FakeResponse::json(
      429, R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED",)"
           R"("details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"0.005s"}]}})"));
  server.enqueue(test::sse_response(
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]},\"finishReason\":\"STOP\"}]}\r\n\r\n"));
  auto o = options();
  // The single attempt set by options_for would end the call at the 429.
  o.max_attempts = 2;
  o.base_delay_ms = 60000;  // the server's delay is used instead
  std::vector<ProviderRetryEvent> retries;
  // The options hold a reference to retries and are used for the second request as well, so the
  // vector has to stay in scope until then.
  o.on_retry = [&](ProviderRetryEvent e) { retries.push_back(std::move(e)); };
  auto run = test::run_stream(provider, request(), o);
  ASSERT_FALSE(run.result) << run.error_text();
  EXPECT_EQ(run.texts(), (std::vector<std::string>{"text:ok", "stop"}));
  ASSERT_FALSE(retries.empty());
  // The body asks for 0.005s, which is 5 ms; falling back on the base delay would wait about a
  // minute.
  EXPECT_EQ(std::get<retry_events::Retrying>(retries[0]).delay_ms, 5u);

  // Two attempts are allowed but one response is queued, so the text expected below depends on
  // this refusal not being repeated.
  server.enqueue(FakeResponse::json(
      400, R"({"error":{"code":400,"message":"API key not valid: AIza-test-key","status":"INVALID_ARGUMENT"}})"));
  run = test::run_stream(provider, request(), o);
  ASSERT_TRUE(run.result);
  // A request refused before the stream begins is reported through the result alone; not even a
  // stop event is sent.
  EXPECT_TRUE(run.events.empty());
  std::string text = run.error_text();
  // The server repeats the key in its message, so this passes only if the client hands its own key
  // to the redaction.
  EXPECT_EQ(text.find("AIza-test-key"), std::string::npos) << text;
  EXPECT_NE(text.find("unexpected status 400 Bad Request: API key not valid"), std::string::npos) << text;
}

TEST_F(GoogleTest, HtmlGatewayPageAndReadFailure) {
  server.enqueue(FakeResponse::text(502, "<html><body>Bad gateway</body></html>", {{"Content-Type", "text/html"}}));
  auto run = test::run_stream(provider, request(), options());
  ASSERT_TRUE(run.result);
  // Just the start is compared, since the URL that follows is the address of the local server. The
  // HTML is not quoted; "Unknown error" takes its place.
  EXPECT_TRUE(run.error_text().starts_with("unexpected status 502 Bad Gateway: Unknown error, url: "))
      << run.error_text();

  FakeResponse cut =
      test::sse_response("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\r\n\r\ndata: {\"cand");
  // With a declared length, a connection closed early is a failed read and cannot be mistaken for
  // the normal end of the body.
  cut.framing = testing::Framing::ContentLength;
  cut.ending = testing::Ending::CloseMidBody;
  server.enqueue(cut);
  run = test::run_stream(provider, request(), options());
  ASSERT_FALSE(run.result);
  auto texts = run.texts();
  // Text, error and stop: the half-sent second chunk produces no event of its own.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "text:a");
  EXPECT_TRUE(texts[1].starts_with("error:provider response stream failed")) << texts[1];
  // The key is not part of any URL, so no error text can carry it.
  EXPECT_EQ(texts[1].find("key"), std::string::npos) << texts[1];
}

TEST_F(GoogleTest, CancellingMidBodyEndsWithStopOnly) {
  FakeResponse response =
      test::sse_response("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"x\"}]}}]}\n\n");
  // The connection stays open after the first event and sends nothing more, so the call is still
  // waiting when the cancel comes.
  response.ending = testing::Ending::Stall;
  server.enqueue(response);
  StreamResult result;
  auto events = test::cancel_mid_body(provider, request(), options(), result);
  // Unlike the broken body above, a cancel is not reported as a failure: the result is empty and
  // no error event precedes the stop.
  EXPECT_FALSE(result);
  EXPECT_EQ(test::describe_all(events), (std::vector<std::string>{"text:x", "stop"}));
}

}  // namespace
}  // namespace tamsu::provider
