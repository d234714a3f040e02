/*
 * Runs whole turns that succeed and compares three views of each: the events sent out, the
 * messages stored in the session and the bodies the fake server received. A test stores the user's
 * message and queues one answer per expected request before it starts the turn, since the turn
 * takes the answers in order. Tool calls in an answer lead to another round, whose request has to
 * carry their results. The remaining cases cover request metrics, calls that run side by side, an
 * empty answer and a listener that has gone away.
 */
#include <fstream>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/core/agent_session/provider.hpp"
#include "tamsu/core/text/digest.hpp"
#include "tamsu/monitor/canonical.hpp"
#include "turn_harness.hpp"
#include "turn_test_tools.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using namespace std::chrono_literals;
using test::TurnHarness;
using test::TurnRun;

struct TurnTest : ::testing::Test, TurnHarness {};

TEST_F(TurnTest, TextAnswerIsStoredAndFinishesTheTurn) {
  s.user("hello");
  server.enqueue(test::text_answer("Hi there"));

  TurnRun run = this->run(config());

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  ASSERT_EQ(run.count<events::RoundStart>(), 1u);
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "Hi there");
  // The order matters to a front end: nothing comes before the start of the round and nothing
  // after the finish.
  EXPECT_TRUE(std::holds_alternative<events::RoundStart>(run.events.front()));
  EXPECT_TRUE(std::holds_alternative<events::Finished>(run.events.back()));
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto* answer = test::as_assistant(messages[1]);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->stop_reason, core::types::StopReason::Stop);

  auto body = request_body(0);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"][0]["content"], "You are a test.");
  EXPECT_EQ(body["messages"].back()["content"], "hello");
  // The configuration comes back with what was moved in.
  EXPECT_EQ(run.config.session_id, s.id);
  EXPECT_EQ(run.config.tool_registry.tools.size(), 1u);
}

TEST_F(TurnTest, ToolRoundsStoreEachResultBeforeTheNextRequest) {
  { std::ofstream(s.dir.path() / "note.txt") << "the note's text\n"; }
  s.user("read the note");
  // The path is relative and is found in the session's directory, where the note was just written.
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_1", "read", R"({"path":"note.txt"})")}));
  server.enqueue(test::text_answer("It says hello"));

  TurnRun run = this->run(config());

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  auto rounds = run.all<events::RoundStart>();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].round, 0u);
  EXPECT_EQ(rounds[1].round, 1u);
  EXPECT_EQ(run.count<events::ToolRunning>(), 1u);
  auto results = run.all<events::ToolResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_error);
  EXPECT_NE(test::first_text(results[0].content).find("the note's text"), std::string::npos);

  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 4u);  // user, tool-use answer, tool result, final answer
  EXPECT_EQ(test::as_assistant(messages[1])->stop_reason, core::types::StopReason::ToolUse);
  const auto* stored = test::as_tool_result(messages[2]);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->tool_call_id, "call_1");
  // Timing and layer are added to the stored result's details by the turn, beside what the tool
  // returned.
  EXPECT_TRUE((*stored->details).contains("durationMs"));
  EXPECT_EQ((*stored->details)["toolLayer"], "observation");

  // The second request carries the tool result.
  auto body = request_body(1);
  const auto& last = body["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "call_1");
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "It says hello");
}

// Each request's record measures the repaired messages the turn sent (here with a synthetic result for a call
// the history left unanswered), and the second is compared with the first.
TEST_F(TurnTest, MetricsMeasureEachRequestAsSent) {
  { std::ofstream(s.dir.path() / "note.txt") << "the note's text\n"; }
  s.user("first");
  // This call never gets a stored result, so the repaired request is one message longer than the
  // history.
  s.assistant("", {core::types::AssistantContent::ToolCall{"old_1", "read", nlohmann::json{{"path", "gone.txt"}}}});
  s.user("read the note");
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_1", "read", R"({"path":"note.txt"})")}));
  server.enqueue(test::text_answer("It says hello"));
  const auto path = s.dir.path() / "metrics.jsonl";
  auto c = config();
  c.request_metrics_path = path;

  TurnRun run = this->run(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  const auto records = test::metrics_records(path);
  // One record per request, not per turn.
  ASSERT_EQ(records.size(), 2u);
  const auto stored = stored_messages();
  ASSERT_EQ(stored.size(), 6u);
  // What each request carried: the history as it stood, repaired.
  for (std::size_t i = 0; i < 2; ++i) {
    // The first request saw the three messages stored above. The second also saw the tool-use
    // answer and its result, which makes five. The sixth stored message is the final answer, which
    // no request carried.
    const std::span<const core::types::AgentMessage> history(stored.data(), i == 0 ? 3 : 5);
    const auto sent = core::agent_session::messages_to_provider(history);
    EXPECT_EQ(records[i]["message_count"], sent.size()) << i;
    // The hash is worked out again here from the stored history, so a record made from the
    // unrepaired messages would not match.
    EXPECT_EQ(records[i]["provider_messages_hash"],
              core::text::sha256_hex(monitor::canonical_json_from_serializable(sent)))
        << i;
  }
  EXPECT_EQ(records[0]["message_count"], 4);  // with the synthetic result
  EXPECT_TRUE(records[0]["first_divergence_byte"].is_null());
  // Links the records into a chain, which depends on the first request's state being kept until
  // the second is measured.
  EXPECT_EQ(records[1]["previous_request_hash"], records[0]["full_request_hash"]);
  // The second prompt goes on with a comma where the first one's messages closed.
  EXPECT_EQ(records[1]["first_divergence_byte"], records[0]["prompt_bytes"].get<std::uint64_t>() - 3);
  // The offset counts from zero, so it is also the length of the shared beginning. If the first
  // prompt had 1000 bytes, the prompts would part at byte 997 and 997 bytes would count as reused.
  EXPECT_EQ(records[1]["reused_prefix_bytes_estimate"], records[1]["first_divergence_byte"]);
  // The tracker comes back with the config and holds the latest prompt, so a later turn can go on
  // comparing from there.
  const auto& kept = run.config.request_metrics->tracker.previous_cacheable_prompt;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size(), records[1]["prompt_bytes"]);
}

TEST_F(TurnTest, CallsOfOneAnswerRunTogetherAndAreStoredInTheirOrder) {
  s.user("meet");
  server.enqueue(test::tool_answer(
      {test::sse_tool_call(0, "call_1", "slow", "{}"), test::sse_tool_call(1, "call_2", "quick", "{}")}));
  server.enqueue(test::text_answer("met"));
  // Both tools share this room and wait in it for two callers. Calls run one after the other could
  // not both report "together".
  auto room = std::make_shared<test::MeetingTool::Room>();
  // The first call lingers 100 ms after the second, so results taken in order of completion would
  // come out reversed.
  auto c = config({std::make_shared<test::MeetingTool>("slow", room, 2, 100ms),
                   std::make_shared<test::MeetingTool>("quick", room, 2, 0ms)});

  TurnRun run = this->run(std::move(c));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  auto results = run.all<events::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  // Stored in response order although the second call ended first.
  EXPECT_EQ(results[0].tool_call_id, "call_1");
  EXPECT_EQ(results[1].tool_call_id, "call_2");
  EXPECT_EQ(test::first_text(results[0].content), "together");
  EXPECT_EQ(test::first_text(results[1].content), "together");
  // No result goes out before every call of the batch is running.
  std::size_t running = 0;
  for (const auto& e : run.events) {
    if (std::holds_alternative<events::ToolRunning>(e)) ++running;
    if (std::holds_alternative<events::ToolResult>(e)) {
      EXPECT_EQ(running, 2u);
    }
  }
}

TEST_F(TurnTest, EmptyAnswerStoresNothingAndStillFinishes) {
  s.user("say nothing");
  // A stop reason without any text, thinking or calls. Storing it would put an empty answer into
  // the history.
  server.enqueue(test::sse(test::sse_chunk(nlohmann::json::object(), "stop") + test::sse_done()));

  TurnRun run = this->run(config());

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  EXPECT_EQ(stored_messages().size(), 1u);  // only the user's message
  // The round still ends and the turn still finishes, so a front end is not left waiting.
  EXPECT_EQ(run.count<events::RoundEnd>(), 1u);
  auto finished = run.all<events::Finished>();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].text, "");
}

TEST_F(TurnTest, FrontEndThatStoppedListeningNeverStopsTheTurn) {
  { std::ofstream(s.dir.path() / "note.txt") << "the note's text\n"; }
  s.user("read the note");
  server.enqueue(test::tool_answer({test::sse_tool_call(0, "call_1", "read", R"({"path":"note.txt"})")}));
  server.enqueue(test::text_answer("It says hello"));
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  { auto gone = std::move(rx); }

  // Calls run_turn directly, with a sender whose receiver is already destroyed. Every event sent
  // then goes nowhere, so only the result, the server and the session can show what happened.
  auto [config_back, result] = testing::run_sync(run_turn(config(), std::move(tx), "read the note"));

  ASSERT_TRUE(result.ok()) << *result.error;
  // Both rounds took place, so a failed send neither ended the turn early nor skipped the tool.
  EXPECT_EQ(server.request_count(), 2u);
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 4u);  // user, tool-use answer, tool result, final answer
  EXPECT_NE(test::as_tool_result(messages[2]), nullptr);
  EXPECT_EQ(test::as_assistant(messages[3])->stop_reason, core::types::StopReason::Stop);
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
