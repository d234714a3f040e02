// read_calendar and its cloud HTTP runtime, against a loopback server.

#include <gtest/gtest.h>

#include <thread>

#include "host_callbacks.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/tools/calendar/http_runtime.hpp"
#include "tamsu/tools/calendar/read_calendar.hpp"
#include "tool_test_support.hpp"

using namespace std::chrono_literals;
using namespace tamsu::tools;
using tamsu::testing::FakeHttpServer;
using tamsu::testing::FakeResponse;
using tamsu::tools::calendar::ReadCalendarRequest;
using tamsu::tools::testing::error_of;
using tamsu::tools::testing::hanging_callback;
using tamsu::tools::testing::host_callback;
using tamsu::tools::testing::run_sync;
using tamsu::tools::testing::run_tool;
using tamsu::tools::testing::text_of;

namespace {

// Expected both from the tool, when it has no calendar to ask, and from the HTTP runtime for its
// failures. It spells out that a failed read is not an empty calendar, so the two cannot be
// mistaken for each other.
const std::string kUnreadable =
    "Tool error: Could not read the saved Tamsu calendar for this request. This is not an empty calendar. Do not "
    "substitute chat proposals for saved events or claim that no events exist.";

// A null callback is allowed and gives a runtime that is present but has no calendar, a case apart
// from a context with no runtime at all.
ToolContext with_calendar(HostCallback<ReadCalendarRequest, nlohmann::json> callback) {
  auto runtime = std::make_shared<SessionObservationRuntime>();
  runtime->read_calendar = std::move(callback);
  ToolContext ctx;
  ctx.session_observation_runtime = runtime;
  return ctx;
}

std::string call_error(const ToolContext& ctx, nlohmann::json args) {
  ReadCalendarTool tool;
  return error_of([&] { run_tool(tool, std::move(args), ctx); });
}

// Calls the callback directly, without the tool's own argument checks, so it shows what the
// runtime itself reports. The callback is dereferenced and must not be null.
std::string runtime_error(const HostCallback<ReadCalendarRequest, nlohmann::json>& cb, ReadCalendarRequest request) {
  return error_of([&] { run_sync((*cb)(std::move(request))); });
}

}  // namespace

// The callback records each request that gets through, so its count at the end tells whether a
// refused call reached the calendar.
TEST(ReadCalendarTool, ArgumentsAndRefusals) {
  std::vector<ReadCalendarRequest> seen;
  auto ctx = with_calendar(host_callback<ReadCalendarRequest, nlohmann::json>([&](ReadCalendarRequest r) {
    seen.push_back(r);
    return nlohmann::json::object();
  }));
  ReadCalendarTool tool;
  run_tool(tool, nlohmann::json::object(), ctx);
  EXPECT_EQ(seen.back(), ReadCalendarRequest{});
  // 1000 is the largest offset accepted. A null time means the same as leaving it out.
  run_tool(tool,
           {{"offset", 1000}, {"startAt", "2026-01-01T00:00:00Z"}, {"endAt", nullptr}, {"shareInConversation", true}},
           ctx);
  EXPECT_EQ(seen.back(), (ReadCalendarRequest{1000, "2026-01-01T00:00:00Z", std::nullopt, true}));
  // An array is read by position as offset, start and end; sharing is not among the three and
  // stays off.
  run_tool(tool, nlohmann::json::array({3, nullptr, "2026-02-01T00:00:00Z"}), ctx);
  EXPECT_EQ(seen.back().offset, 3u);
  EXPECT_FALSE(seen.back().share_in_conversation);

  EXPECT_EQ(call_error(ctx, {{"offset", 1001}}), "Tool error: Calendar offset must be at most 1000");
  // Null is refused for the offset and the share flag although the two times accept it. Unknown
  // keys, an array of two and a bare string are refused as well, all with one general sentence.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"offset", -1}}, nlohmann::json{{"offset", 2.5}}, nlohmann::json{{"offset", nullptr}},
        nlohmann::json{{"shareInConversation", nullptr}}, nlohmann::json{{"calendar", "work"}},
        nlohmann::json::array({1, nullptr}), nlohmann::json("x")}) {
    EXPECT_EQ(call_error(ctx, bad), "Tool error: Invalid calendar arguments") << bad.dump();
  }
  // Still the three accepted calls from above: none of the refused ones reached the callback.
  EXPECT_EQ(seen.size(), 3u);

  // The offset here is invalid too, so getting the policy's message shows that a shared request is
  // turned away before its arguments are read.
  ToolContext shared = ctx;
  shared.execution_policy = ToolExecutionPolicy::Shared;
  EXPECT_EQ(call_error(shared, {{"offset", "unreadable"}}),
            "Tool error: Tool read_calendar is unavailable for a non-owner shared request. The owner's local files, "
            "commands and private capabilities are not authorized.");
  // First no runtime at all, then a runtime without a calendar callback: both give the same
  // answer.
  EXPECT_EQ(call_error(ToolContext{}, nlohmann::json::object()), kUnreadable);
  EXPECT_EQ(call_error(with_calendar(nullptr), nlohmann::json::object()), kUnreadable);
}

// The text is the answer written again without spaces and with its keys in sorted order, which is
// how nlohmann's default object type stores them, so "at" comes before "title" although the source
// has it after.
TEST(ReadCalendarTool, AnswerPassesThroughAsCompactText) {
  auto ctx = with_calendar(host_callback<ReadCalendarRequest, nlohmann::json>([](ReadCalendarRequest) {
    return nlohmann::json::parse(
        R"({"hasMore": true, "events": [{"title": "Dentist", "at": "09:00"}], "nextOffset": 20})");
  }));
  ReadCalendarTool tool;
  std::string progress;
  ctx.progress = [&](std::string_view c) { progress += c; };
  auto result = run_tool(tool, nlohmann::json::object(), ctx);
  EXPECT_EQ(text_of(result), R"({"events":[{"at":"09:00","title":"Dentist"}],"hasMore":true,"nextOffset":20})");
  EXPECT_EQ((*result.details)["nextOffset"], 20);
  EXPECT_EQ(progress, "");
}

// The callback does not finish by itself, so only the token can end the call. The flag is shared
// with the callback, which lets the test see that the pending operation was stopped.
TEST(ReadCalendarTool, CancellationEndsTheWait) {
  auto stopped = std::make_shared<bool>(false);
  auto ctx = with_calendar(hanging_callback<ReadCalendarRequest, nlohmann::json>(stopped));
  tamsu::core::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  ReadCalendarTool tool;
  EXPECT_EQ(error_of([&] { run_tool(tool, nlohmann::json::object(), ctx, cancel); }),
            "Tool error: Calendar read cancelled");
  canceller.join();
  // The pending host operation was told to stop, not left waiting.
  EXPECT_TRUE(*stopped);
}

// The base address ends in extra slashes, which must not show up in the path. The body is compared
// as text, so key order matters and the missing end time has to be written as null. Without a
// shared conversation there are no session fields.
TEST(CalendarHttpRuntime, PostsTheRequestWithTheBearerToken) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::json(200, R"({"events":[],"hasMore":false})"));
  auto cb = calendar::http_runtime(server.base_url() + "//", "tok-123", std::nullopt);
  auto value = run_sync((*cb)(ReadCalendarRequest{5, "2026-01-01T00:00:00Z", std::nullopt, true}));
  EXPECT_EQ(value, nlohmann::json::parse(R"({"events":[],"hasMore":false})"));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/cloud/calendar/read");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"offset":5,"startAt":"2026-01-01T00:00:00Z","endAt":null,"shareInConversation":true})");
}

// Inside a shared conversation the share flag decides. Without it the call fails before anything
// is sent, hence the count of 0; with it the body also names the session and the message that
// asked.
TEST(CalendarHttpRuntime, SharedConversationNeedsExplicitDisclosure) {
  FakeHttpServer server;
  server.set_fallback(FakeResponse::json(200, "{}"));
  auto cb = calendar::http_runtime(server.base_url(), "t", calendar::SharedConversation{"sess-1", "msg-9"});
  EXPECT_EQ(runtime_error(cb, ReadCalendarRequest{}),
            "Tool error: Calendar disclosure requires the owner to ask explicitly in this shared conversation. Use a "
            "private chat otherwise; do not infer an empty calendar.");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(run_sync((*cb)(ReadCalendarRequest{0, std::nullopt, std::nullopt, true})), nlohmann::json::object());
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["sessionId"], "sess-1");
  EXPECT_EQ(body["requestMessageId"], "msg-9");
}

TEST(CalendarHttpRuntime, EveryFailureIsTheUnreadableSentence) {
  FakeHttpServer server;
  auto cb = calendar::http_runtime(server.base_url(), "t", std::nullopt);
  server.enqueue(FakeResponse::json(404, R"({"error":"nope"})"));
  EXPECT_EQ(runtime_error(cb, {}), kUnreadable);
  server.enqueue(FakeResponse::json(500, "{}"));
  EXPECT_EQ(runtime_error(cb, {}), kUnreadable);
  // An empty body with status 200 is a failure as well, and must not pass for a calendar without
  // events.
  server.enqueue(FakeResponse::json(200, ""));
  EXPECT_EQ(runtime_error(cb, {}), kUnreadable);
  server.enqueue(FakeResponse::json(200, "not json"));
  EXPECT_EQ(runtime_error(cb, {}), kUnreadable);
  // A redirect is not followed: the token stays with the origin.
  server.enqueue(FakeResponse::text(307, "").with_header("Location", "/elsewhere"));
  EXPECT_EQ(runtime_error(cb, {}), kUnreadable);
  // One request for each of the five queued responses; following the redirect would have made a
  // sixth.
  EXPECT_EQ(server.request_count(), 5u);
  // A token that cannot travel in a header.
  auto bad_token = calendar::http_runtime(server.base_url(), "t\r\nX-Injected: 1", std::nullopt);
  EXPECT_EQ(runtime_error(bad_token, {}), kUnreadable);
  // The count has not moved, so the token with line breaks was refused before a request went out.
  EXPECT_EQ(server.request_count(), 5u);
  // Plain http is for this machine only.
  auto remote_http = calendar::http_runtime("http://calendar.example", "t", std::nullopt);
  EXPECT_EQ(runtime_error(remote_http, {}), kUnreadable);
  auto unreachable = calendar::http_runtime("http://127.0.0.1:1", "t", std::nullopt);
  EXPECT_EQ(runtime_error(unreachable, {}), kUnreadable);
}

TEST(CalendarHttpRuntime, TimeLimitIsTwentySeconds) { EXPECT_EQ(calendar::kCalendarReadTimeLimit, 20s); }

// The 300 ms limit stands in for the default of 20 s. The lower bound rules out an early failure
// for some other reason, the upper one shows that the given limit was used.
TEST(CalendarHttpRuntime, AStalledServerIsUnreadableAtTheTimeLimit) {
  FakeHttpServer server;
  FakeResponse stall;
  stall.stall_before_head = true;
  server.enqueue(stall);
  auto cb = calendar::http_runtime(server.base_url(), "t", std::nullopt, 300ms);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime_error(cb, {}), kUnreadable);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
}

// Joins the two halves tested apart above: the tool's request goes through the HTTP runtime, and
// the server's answer comes back as the tool's text.
TEST(CalendarHttpRuntime, ThroughTheTool) {
  FakeHttpServer server;
  server.enqueue(FakeResponse::json(200, R"({"events":[{"title":"Standup"}]})"));
  auto ctx = with_calendar(calendar::http_runtime(server.base_url(), "t", std::nullopt));
  ReadCalendarTool tool;
  auto result = run_tool(tool, {{"offset", 0}}, ctx);
  EXPECT_EQ(text_of(result), R"({"events":[{"title":"Standup"}]})");
}
