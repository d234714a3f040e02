// Whole turns that fail, retry, crash or are cancelled, against the fake
// provider server with the real OpenAI-family client and a real session file.

#include <gtest/gtest.h>

#include "tamsu/runtime/local_inference_lock.hpp"
#include "tamsu/runtime/turn_runner/request.hpp"
#include "tamsu/runtime/turn_runner/stream_collection.hpp"
#include "turn_harness.hpp"
#include "turn_test_tools.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using core::types::StopReason;
using test::TurnHarness;
using test::TurnRun;

// Joins the fixture with a harness, so a test body reaches the session, the server and the config
// directly. Table tests build their own harness for each case instead, because request counts and
// stored messages would otherwise carry over from one case to the next.
struct TurnFailureTest : ::testing::Test, TurnHarness {
  // The assistant messages stored, oldest first.
  std::vector<core::types::AssistantMessage> answers() {
    std::vector<core::types::AssistantMessage> out;
    for (const auto& m : stored_messages()) {
      if (const auto* a = test::as_assistant(m)) out.push_back(*a);
    }
    return out;
  }
  // Tool results in the order they were stored, which the tests compare with the order of the
  // calls.
  std::vector<core::types::ToolResultMessage> tool_results() {
    std::vector<core::types::ToolResultMessage> out;
    for (const auto& m : stored_messages()) {
      if (const auto* r = test::as_tool_result(m)) out.push_back(*r);
    }
    return out;
  }
  // Joins only the text blocks. Thinking and tool calls are passed over, so a caller that cares
  // about them has to check the number of blocks as well.
  static std::string text_of(const core::types::AssistantMessage& m) {
    std::string out;
    for (const auto& block : m.content) {
      if (const auto* t = std::get_if<core::types::AssistantContent::Text>(&block.value)) out += t->text;
    }
    return out;
  }
};

TEST_F(TurnFailureTest, RetryableStreamErrorIsSentAgainWithItsNotices) {
  s.user("hello");
  // The failure arrives as an event inside the stream, not as an HTTP status, so the turn's own
  // retry has to deal with it.
  server.enqueue(test::sse(test::sse_error_code("upstream overloaded", "server_error")));
  server.enqueue(test::text_answer("second time lucky"));
  auto c = config();
  c.retry.enabled = true;
  c.retry.max_retries = 3;
  // Keeps the test quick and fixes the expected notice: the first retry waits the base delay
  // undoubled, hence 5 below.
  c.retry.base_delay_ms = 5;

  TurnRun run = this->run(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests().at(1).body, server.requests().at(0).body) << "the retry sends the same request";
  auto retrying = run.all<events::Retrying>();
  ASSERT_EQ(retrying.size(), 1u);
  // Attempts are numbered from one in the notice, while the maximum is the total number of
  // requests allowed.
  EXPECT_EQ(retrying[0].attempt, 1u);
  EXPECT_EQ(retrying[0].max_attempts, 3u);
  EXPECT_EQ(retrying[0].delay_ms, 5u);
  EXPECT_NE(retrying[0].message.find("upstream overloaded"), std::string::npos);
  // The notice has to be withdrawn once the retry is under way, or a front end would go on showing
  // it beside the answer.
  EXPECT_EQ(run.count<events::RetryCleared>(), 1u);
  EXPECT_EQ(run.count<events::Error>(), 0u);
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "second time lucky");
  auto stored = answers();
  ASSERT_EQ(stored.size(), 1u);  // the failed attempt leaves nothing behind
  EXPECT_EQ(stored[0].stop_reason, StopReason::Stop);
}

// A request made from the stored conversation, its messages written into the body one by one, carries the
// bytes the same conversation's list gives (images moved out of tool results, a synthetic result for an
// unanswered call), and its retry sends them all again.
TEST_F(TurnFailureTest, ARetriedRequestFromTheStoredHistorySendsTheBytesOfItsListEachTime) {
  using core::types::ContentBlock;
  const std::string png = "iVBORw0KGgo=";
  core::types::UserMessage look;
  look.content = {ContentBlock::Text{"look"}, ContentBlock::Image{png, "image/png"}};
  s.append(core::types::AgentMessage(std::move(look)));
  // Two calls but only one stored result: call b stays unanswered, so the request needs a
  // synthetic result for it. Call a's result holds an image, which has to travel in a later user
  // message.
  s.assistant("", {core::types::AssistantContent::ToolCall{"a", "read", nlohmann::json{{"path", "x"}}},
                   core::types::AssistantContent::ToolCall{"b", "read", nlohmann::json{{"path", "y"}}}});
  core::types::ToolResultMessage shot;
  shot.tool_call_id = "a";
  shot.tool_name = "read";
  shot.content = {ContentBlock::Text{"seen"}, ContentBlock::Image{png, "image/png"}};
  s.append(core::types::AgentMessage(std::move(shot)));
  server.enqueue(test::sse(test::sse_error_code("upstream overloaded", "server_error")));
  server.enqueue(test::text_answer("done"));
  // Taken by the direct provider call further down, which is the third request to reach the
  // server. The turn itself uses only the first two answers.
  server.enqueue(test::text_answer("unused"));
  auto c = config();
  c.retry.enabled = true;
  c.retry.max_retries = 3;
  // Built before the turn runs, because the turn appends its answer to the session and a context
  // read afterwards would be one message longer.
  const provider::CompletionRequest listed =
      build_request_from_context(c, c.system_prompt, session::build_context(s.conn, s.id).messages);

  TurnRun run = this->run(c);

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  ASSERT_EQ(server.request_count(), 2u);
  provider::RequestOptions options;
  options.provider = "openai";
  options.base_url = server.base_url();
  // Sends the listed request through the same client to the same server, so both bodies are
  // recorded on the wire and can be compared byte for byte. Index zero is the first alternative of
  // the result, and any other one fails the test here.
  ASSERT_FALSE(provider::openai::OpenAiProvider().complete(listed, options).index()) << "the list's request";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, requests[2].body);
  EXPECT_EQ(requests[1].body, requests[0].body) << "the retry sends the same request";
  const auto sent = nlohmann::json::parse(requests[1].body)["messages"];
  // The four stored messages grow to six: the system prompt comes first, the synthetic result for
  // call b follows a's result, and the image comes last. Both tool results stay directly behind
  // the calls they answer.
  ASSERT_EQ(sent.size(), 6u) << sent;  // system, user, calls, result, synthetic result, the result's image
  EXPECT_EQ(sent[3]["content"], "Visual tool output for call a follows after this batch of tool results.");
  EXPECT_EQ(sent[4]["tool_call_id"], "b");
  EXPECT_EQ(sent[5]["role"], "user");
  EXPECT_EQ(sent[5]["content"].size(), 3u) << "the note, the text and the image";
}

TEST_F(TurnFailureTest, ProvidersOwnRetriesOfAnHttpFailureReachTheFrontEnd) {
  s.user("hello");
  // Here the failure is an HTTP status, before any stream has begun. The front end must still get
  // the same kind of notice as for an error inside a stream.
  server.enqueue(testing::FakeResponse::json(503, R"({"error":{"message":"busy right now"}})"));
  server.enqueue(test::text_answer("there you are"));
  auto c = config();
  c.retry.max_retries = 3;
  c.retry.base_delay_ms = 5;

  TurnRun run = this->run(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  EXPECT_EQ(server.request_count(), 2u);
  auto retrying = run.all<events::Retrying>();
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0].attempt, 1u);
  EXPECT_EQ(retrying[0].max_attempts, 3u);
  EXPECT_NE(retrying[0].message.find("busy right now"), std::string::npos) << retrying[0].message;
  // Only a lower bound: the test leaves open whether the notice is cleared more than once.
  EXPECT_GE(run.count<events::RetryCleared>(), 1u);
  EXPECT_EQ(run.count<events::Error>(), 0u);
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "there you are");
}

TEST_F(TurnFailureTest, StreamErrorsThatAreNotSentAgainEndTheTurnStored) {
  struct Case {
    const char* name;
    std::vector<std::string> bodies;  // one answer per request
    std::uint32_t max_retries;
    std::size_t requests;
    std::size_t retry_notices;
    std::string partial;  // what streamed before the error, kept as the answer's text
  };
  // Three ways to give up: an error that is not retryable, a retryable one after text the user has
  // already seen, and a retryable one on the last allowed request. Sending again after visible
  // text would show the beginning of an answer twice.
  const std::vector<Case> cases = {
      {"permanent error", {test::sse_error_code("bad request body", "invalid_request_error")}, 3, 1, 0, ""},
      {"retryable after visible text",
       {test::sse_chunk({{"reasoning_content", "hmm"}}) + test::sse_text("partial ") +
        test::sse_error_code("upstream overloaded", "server_error")},
       3,
       1,
       0,
       "partial "},
      {"attempts used up",
       {test::sse_error_code("upstream overloaded", "server_error"),
        test::sse_error_code("upstream overloaded again", "server_error")},
       2,
       2,
       1,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TurnHarness h;
    h.s.user("hello");
    for (const auto& body : tc.bodies) h.server.enqueue(test::sse(body));
    auto c = h.config();
    // Counts requests, not extra ones, so the value 2 in the last case gives two requests and a
    // single notice between them.
    c.retry.max_retries = tc.max_retries;

    TurnRun run = h.run(std::move(c));

    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(h.server.request_count(), tc.requests);
    EXPECT_EQ(run.count<events::Retrying>(), tc.retry_notices);
    // Each notice is cleared even when the retry it announced fails too, so none is left standing
    // beside the final error.
    EXPECT_EQ(run.count<events::RetryCleared>(), tc.retry_notices);
    auto errors = run.all<events::Error>();
    ASSERT_EQ(errors.size(), 1u);
    // The event, the returned result and the stored answer carry the same text. In the used-up
    // case this is a single error, although two attempts failed.
    EXPECT_EQ(errors[0].message, *run.result.error);
    EXPECT_EQ(run.count<events::Finished>(), 0u);
    // The error is in the session as the round's answer, after what streamed
    // before it (thinking included), which the error's stop reason marks partial.
    std::vector<core::types::AssistantMessage> stored;
    for (const auto& m : h.stored_messages()) {
      if (const auto* a = test::as_assistant(m)) stored.push_back(*a);
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].stop_reason, StopReason::Error);
    EXPECT_EQ(stored[0].error_message, *run.result.error);
    // With nothing streamed, the error text itself becomes the content, so the stored answer is
    // never empty. With partial text, the content keeps only what streamed and the error stays in
    // its own field.
    EXPECT_EQ(text_of(stored[0]), tc.partial.empty() ? *run.result.error : tc.partial);
    // Two blocks in the partial case: the thinking "hmm" and the text "partial ".
    EXPECT_EQ(stored[0].content.size(), tc.partial.empty() ? 1u : 2u);
  }
}

TEST_F(TurnFailureTest, GuardsThatStopARequestBeforeOrWhileItStreams) {
  struct Case {
    const char* name;
    std::string base_url;  // empty: the fake server
    std::string provider;
    std::string body;
    std::string expected;
    std::size_t requests;
  };
  // An object that opens and then continues with blanks, never reaching a key or a closing brace.
  // The stream is stopped for it with the runaway error instead of a tool being run.
  const std::string blank_args = "{" + std::string(8193, ' ');
  const std::vector<Case> cases = {
      // Never contacted: the check comes first.
      {"missing credential", "http://192.0.2.1:9", "groq", "",
       "No credentials are available for provider 'groq'. Configure credentials before sending a message.", 0},
      {"runaway blank arguments", "", "openai", test::sse_tool_call(0, "call_1", "read", blank_args),
       std::string(kRunawayToolArguments), 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TurnHarness h;
    h.s.user("hello");
    // An empty body means no request is expected, so no answer is queued for it.
    if (!tc.body.empty()) h.server.enqueue(test::tool_answer({tc.body}));
    auto c = h.config();
    // Blanks count as no credential for groq, which stops before any contact. The same blank value
    // does not stop the openai case on the fake server, whose request goes out and fails only
    // through its arguments.
    c.credential = "   ";
    c.model.provider = tc.provider;
    if (!tc.base_url.empty()) c.base_url = tc.base_url;

    TurnRun run = h.run(std::move(c));

    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(*run.result.error, tc.expected);
    EXPECT_EQ(h.server.request_count(), tc.requests);
    auto errors = run.all<events::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, tc.expected);
    auto messages = h.stored_messages();
    // The user's message and the error answer. A turn that never reached the server still leaves
    // its failure in the session.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(test::as_assistant(messages[1])->error_message, tc.expected);
  }
}

TEST_F(TurnFailureTest, CrashesOfTheStreamAndOfTheTurnBecomeTheirTexts) {
  struct Case {
    const char* name;
    // Chooses where the provider throws: false while streaming, true when it is asked for its
    // name. The two places are caught at different levels, which is why the expected prefixes
    // differ.
    bool name_throws;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stream", false, "provider stream panicked: the stream broke"},
      {"turn", true, "turn runner panicked: no name today"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TurnHarness h;
    h.s.user("hello");
    auto c = h.config();
    // Replaces the real client, so these cases need no queued answer.
    c.provider = std::make_shared<test::ThrowingProvider>(tc.name_throws);

    TurnRun run = h.run(std::move(c));

    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(*run.result.error, tc.expected);
    auto errors = run.all<events::Error>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, tc.expected);
    // The configuration comes back even from a crash.
    EXPECT_EQ(run.config.session_id, h.s.id);
    EXPECT_EQ(run.count<events::Finished>(), 0u);
  }
}

TEST_F(TurnFailureTest, CrashingToolsBecomeErrorResultsAndTheTurnGoesOn) {
  s.user("break things");
  server.enqueue(test::tool_answer(
      {test::sse_tool_call(0, "call_1", "boom", "{}"), test::sse_tool_call(1, "call_2", "odd", "{}")}));
  server.enqueue(test::text_answer("both broke"));
  // The flag on the second tool makes it fail in a way that yields no message, and the result then
  // says "unknown panic payload". Both kinds of failure have to be caught per tool, or one broken
  // tool would end the whole turn.
  std::vector<RegisteredTool> tools = {std::make_shared<test::ThrowingTool>("boom", false),
                                       std::make_shared<test::ThrowingTool>("odd", true)};

  TurnRun run = this->run(config(std::move(tools)));

  // A broken tool is reported to the model as an error result. The turn itself succeeds and goes
  // on to its second request.
  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(test::first_text(results[0].content), "Error: Tool error: Tool boom panicked: the tool broke");
  EXPECT_EQ(test::first_text(results[1].content), "Error: Tool error: Tool odd panicked: unknown panic payload");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_TRUE(results[1].is_error);
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "both broke");
}

TEST_F(TurnFailureTest, CancelledBeforeTheRequestStoresACancelledAnswer) {
  s.user("hello");
  auto c = config();
  // Cancelled before the turn starts. No answer is queued, as the turn must stop ahead of its
  // first request.
  c.cancel.cancel();

  TurnRun run = this->run(std::move(c));

  // Cancellation is not a failure: the result is ok and the turn finishes with empty text, but an
  // aborted answer with no content is still stored.
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(server.request_count(), 0u);
  auto finished = run.all<events::Finished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].text, "");
  auto stored = answers();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].stop_reason, StopReason::Aborted);
  EXPECT_TRUE(stored[0].content.empty());
}

TEST_F(TurnFailureTest, CancellationWhileTheAnswerStreamsKeepsWhatArrived) {
  // The stalled text answer can only end by the cancellation; the answer with
  // tool calls is whole (this client hands tool calls over at its end), and
  // the cancellation comes as they arrive, before their tools run.
  struct Case {
    const char* name;
    testing::FakeResponse answer;
    StopReason stop;
    std::size_t cancelled_results;
  };
  auto stalled = test::sse(test::sse_text("Hel"));
  // The connection stays open after "Hel", so a cancellation that went unnoticed could not pass as
  // a normal end of the stream.
  stalled.ending = testing::Ending::Stall;
  const std::vector<Case> cases = {
      {"text only", stalled, StopReason::Aborted, 0},
      {"with tool calls",
       test::tool_answer({test::sse_text("Hel"), test::sse_tool_call(0, "call_1", "read", R"({"path":"a"})"),
                          test::sse_tool_call(1, "call_2", "read", R"({"path":"b"})")}),
       StopReason::ToolUse, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TurnHarness h;
    h.s.user("hello");
    h.server.enqueue(tc.answer);
    auto c = h.config();
    // Copied before the config is moved into the run. The copy shares its state with the turn's
    // token, so cancelling it from the event handler reaches the running turn.
    const core::CancellationToken token = c.cancel;
    // With tool calls, once the last one has arrived: what is drained after
    // a cancellation depends on what had come by then.
    const bool wait_for_calls = tc.cancelled_results > 0;
    auto on_event = [&](const TurnEvent& e) {
      const auto* args = std::get_if<events::ToolCallArgsDelta>(&e);
      // The condition picks one of two triggers: the arguments of call_2 when tool calls are
      // expected, otherwise the first piece of text.
      if (wait_for_calls ? args && args->id == "call_2" : std::holds_alternative<events::TextDelta>(e)) {
        token.cancel();
      }
    };

    TurnRun run = h.run_watching(std::move(c), on_event);

    ASSERT_TRUE(run.result.ok()) << *run.result.error;
    EXPECT_EQ(run.all<events::Finished>().at(0).text, "Hel");
    EXPECT_EQ(run.count<events::ToolRunning>(), 0u);
    EXPECT_EQ(run.count<events::Error>(), 0u);
    std::vector<core::types::AssistantMessage> stored;
    std::vector<core::types::ToolResultMessage> results;
    for (const auto& m : h.stored_messages()) {
      if (const auto* a = test::as_assistant(m)) stored.push_back(*a);
      if (const auto* r = test::as_tool_result(m)) results.push_back(*r);
    }
    ASSERT_EQ(stored.size(), 1u);
    // The answer with calls had arrived whole and keeps its ToolUse reason; only the cut-off text
    // is marked as aborted.
    EXPECT_EQ(stored[0].stop_reason, tc.stop);
    EXPECT_EQ(text_of(stored[0]), "Hel");
    // Each call that will not run still gets a stored result, so the history holds no unanswered
    // calls when the conversation goes on.
    ASSERT_EQ(results.size(), tc.cancelled_results);
    for (const auto& r : results) {
      EXPECT_EQ(test::first_text(r.content), "Error: tool execution cancelled before start");
      EXPECT_EQ(*r.details, (nlohmann::json{{"cancelled", true}, {"durationMs", 0}}));
      EXPECT_TRUE(r.is_error);
    }
  }
}

TEST_F(TurnFailureTest, CancellationWhileAToolRunsReachesItAndEndsTheTurn) {
  s.user("wait");
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_1", "wait_cancel", "{}")}));
  auto started = std::make_shared<test::WaitForCancelTool::Started>();
  auto c = config({std::make_shared<test::WaitForCancelTool>(started)});
  const core::CancellationToken token = c.cancel;
  auto on_event = [&](const TurnEvent& e) {
    // Waits for the tool to be announced as running. Cancelling earlier would give the "cancelled
    // before start" result instead of letting the tool react.
    if (std::holds_alternative<events::ToolRunning>(e)) token.cancel();
  };

  TurnRun run = run_watching(std::move(c), on_event);

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  EXPECT_EQ(server.request_count(), 1u);  // no request after the cancelled batch
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  // The tool's own words, so the cancellation reached it and its result was kept rather than
  // replaced.
  EXPECT_EQ(test::first_text(results[0].content), "stopped early");
  // The next round stops before its request, as a cancelled turn does.
  auto stored = answers();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].stop_reason, StopReason::ToolUse);
  EXPECT_EQ(stored[1].stop_reason, StopReason::Aborted);
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "");
  // A round is announced before cancellation is checked, so two rounds start although only one
  // request is sent.
  EXPECT_EQ(run.count<events::RoundStart>(), 2u);
}

TEST_F(TurnFailureTest, LocalServerLockIsHeldForTheAttemptAndFreedWhenSilenceEndsIt) {
  // The fake server is a local model server (loopback): its lock is taken for
  // the attempt. The stream sends one piece and then stays silent.
  auto stalled = test::sse(test::sse_text("thinking about it"));
  stalled.ending = testing::Ending::Stall;
  server.enqueue(std::move(stalled));
  auto c = config();
  // The test keeps both ends itself, because the attempt is driven without a whole turn around it.
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  std::optional<std::string> busy_while_streaming;
  auto probe = [&](const TurnEvent& e) {
    // Probes once, at the first piece of text. That is the moment when the attempt is sure to be
    // in the middle of its stream.
    if (!std::holds_alternative<events::TextDelta>(e) || busy_while_streaming) return;
    try {
      acquire_local_inference_lock(c);
      // An empty string records that the lock could be taken. It differs from never having probed,
      // and it fails the prefix check at the end.
      busy_while_streaming = "";
    } catch (const LocalInferenceLockError& err) {
      busy_while_streaming = err.what();
    }
  };
  auto attempt = [&]() -> asio::awaitable<StreamOutcome> {
    auto request = build_request(c, c.system_prompt, {});
    // The silence limit is 300 ms to keep the test short. The message gives whole seconds and
    // reports it as 1, not 0.
    auto collect = collect_stream_events_with_retry(c, tx, request, std::chrono::milliseconds(300));
    auto outcome = co_await std::move(collect);
    tx.send(events::Notice{"attempt over"});  // wakes the watcher should nothing have streamed
    co_return outcome;
  };
  // Reads the events while the attempt runs, so the probe sees the stream live.
  auto watch = [&]() -> asio::awaitable<void> {
    // The sender outlives both coroutines, so the channel does not close by itself. The notice
    // sent after the attempt is what ends this loop.
    while (auto e = co_await rx.receive()) {
      if (std::holds_alternative<events::Notice>(*e)) break;
      probe(*e);
    }
  };
  auto both = [&]() -> asio::awaitable<StreamOutcome> {
    using namespace asio::experimental::awaitable_operators;
    auto run = attempt();
    auto w = watch();
    // Runs both at once and waits for both. The watcher returns nothing, so the combined result is
    // just the attempt's outcome. Awaiting them one after the other would probe only after the
    // lock had been released.
    co_return co_await (std::move(run) && std::move(w));
  };

  // Blocks until both are done, which keeps the lambdas and the locals they capture by reference
  // alive for as long as the coroutines use them.
  StreamOutcome outcome = testing::run_sync(both());

  const auto* failure = std::get_if<TurnFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(failure->message.find("Local model overloaded or unresponsive: OpenAI `test-model` did not produce "
                                  "response data for 1 seconds"),
            std::string::npos)
      << failure->message;
  ASSERT_TRUE(busy_while_streaming);
  EXPECT_EQ(busy_while_streaming->rfind("Local model is busy: ", 0), 0u) << *busy_while_streaming;
  // Released on the way out: the next request may go.
  EXPECT_TRUE(acquire_local_inference_lock(c).has_value());
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
