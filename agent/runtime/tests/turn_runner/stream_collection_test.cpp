// What a round keeps of its streamed answer: the pieces as one event per run,
// while the front end still receives every piece as it arrives.

#include <gtest/gtest.h>

#include "tamsu/runtime/turn_runner/request.hpp"
#include "tamsu/runtime/turn_runner/stream_collection.hpp"
#include "tamsu/testing/run_sync.hpp"
#include "turn_harness.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

namespace pe = provider::events;

// Each test gets a newly built harness, with its own server and session.
struct StreamCollectionTest : ::testing::Test, test::TurnHarness {};

TEST_F(StreamCollectionTest, RunsOfPiecesAreKeptAsOneEventEachAndTheAnswerIsUnchanged) {
  // The first call's arguments arrive in three pieces, {"pa then th": then "a"}, which join to
  // {"path":"a"}. The second call's come in two, under index 1. The later pieces carry just the
  // index and no call id, so the index is what ties them to their call.
  std::string body = test::sse_text("Hel") + test::sse_text("lo, ") + test::sse_text("world") +
                     test::sse_tool_call(0, "call_1", "read", "{\"pa") +
                     test::sse_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "th\":"}}}}}}}) +
                     test::sse_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"a\"}"}}}}}}}) +
                     test::sse_tool_call(1, "call_2", "read", "{\"path\":") +
                     test::sse_chunk({{"tool_calls", {{{"index", 1}, {"function", {{"arguments", "\"b\"}"}}}}}}}) +
                     test::sse_chunk(nlohmann::json::object(), "tool_calls") + test::sse_done();
  server.enqueue(test::sse(std::move(body)));
  auto c = config();
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  auto request = build_request(c, c.system_prompt, {});

  // The collection has finished when this returns, so the checks below see the complete list of
  // kept events and everything that was forwarded.
  StreamOutcome outcome = testing::run_sync(collect_stream_events(c, tx, request, std::nullopt));

  const auto* collection = std::get_if<StreamCollection>(&outcome);
  ASSERT_NE(collection, nullptr);
  std::vector<std::string> texts, fragments;
  // Events of other kinds are passed over, so the checks say nothing about their number or place.
  for (const auto& event : collection->events) {
    if (const auto* text = std::get_if<pe::TextDelta>(&event)) texts.push_back(text->text);
    if (const auto* args = std::get_if<pe::ToolCallArgsDelta>(&event))
      fragments.push_back(args->id + " " + args->fragment);
  }
  EXPECT_EQ(texts, std::vector<std::string>{"Hello, world"});
  // One joined piece per call: the second call's pieces are not added to the first's.
  EXPECT_EQ(fragments, (std::vector<std::string>{"call_1 {\"path\":\"a\"}", "call_2 {\"path\":\"b\"}"}));

  // The response put together from the joined events must hold the same text and arguments as the
  // pieces did.
  const auto response = provider::CollectedResponse::from_events(collection->events);
  EXPECT_EQ(response.text, "Hello, world");
  ASSERT_EQ(response.tool_calls.size(), 2u);
  EXPECT_EQ(response.tool_calls[0].arguments, "{\"path\":\"a\"}");
  EXPECT_EQ(response.tool_calls[1].arguments, "{\"path\":\"b\"}");

  // Takes what is already queued without waiting. The sender is still held here, so a read that
  // waited for the channel to close would not end.
  std::size_t forwarded_text = 0;
  while (auto e = rx.try_receive()) forwarded_text += std::holds_alternative<events::TextDelta>(*e) ? 1 : 0;
  EXPECT_EQ(forwarded_text, 3u);
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
