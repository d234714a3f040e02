// Automatic compaction inside whole turns: before a round once the context
// reaches its threshold, and forced after a context overflow, against the
// fake provider server and a real session file.

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/runtime/turn_runner/compaction.hpp"
#include "tamsu/session/entry.hpp"
#include "turn_harness.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

using test::TurnHarness;
using test::TurnRun;

// The harness supplies the session `s`, the fake server, config() and run(). Tests that loop over
// cases build a fresh harness per case instead, so no entries or queued replies carry over.
struct TurnCompactionTest : ::testing::Test, TurnHarness {
  // Four older messages worth summarising, then the prompt of the turn.
  void fill() {
    // Each message repeats its own letter 2000 times, so a test can search a request body for one
    // particular message. Together they make a little over 8000 characters.
    s.user(std::string(2000, 'u') + " first question");
    s.assistant(std::string(2000, 'a') + " first answer");
    s.user(std::string(2000, 'v') + " second question");
    s.assistant(std::string(2000, 'b') + " second answer");
    s.user("latest question");
  }

  TurnConfig compacting_config(std::uint64_t context_window) {
    auto c = config();
    // The window decides which path a test takes: with 1000 the filled session is over the
    // threshold before the first round, with 200000 only an overflow reported by the provider
    // leads to compaction.
    c.model.context_window = context_window;
    c.compaction.reserve_tokens = 0;
    // Keeping as little as 10 recent tokens leaves the long older messages to be summarised.
    c.compaction.keep_recent_tokens = 10;
    return c;
  }

  // The compaction entries written, oldest first.
  std::vector<session::SessionEntry::Compaction> compactions() {
    std::vector<session::SessionEntry::Compaction> out;
    // Goes over all stored rows, not just the current path, so a compaction written anywhere in
    // the session would be counted.
    for (const auto& row : s.entries()) {
      auto entry = session::parse_entry(row);
      if (auto* c = entry.as<session::SessionEntry::Compaction>()) out.push_back(*c);
    }
    return out;
  }

  bool is_summary_request(std::size_t i) {
    // A summary request is told from a round by its system prompt, the first message of the body.
    // The index must be below the number of requests received.
    return request_body(i)["messages"][0]["content"] == std::string(kCompactionSystemPrompt);
  }

  // Rebuilds the notice from the stored entry, which ties the counts shown to the user to those in
  // the session file. at() throws if a count is missing from the details.
  static std::string notice_for(const session::SessionEntry::Compaction& c) {
    return fmt::format("Auto-compacted session: {} summarized, {} kept, {} tokens before",
                       c.details->at("summarizedCount").get<std::uint64_t>(),
                       c.details->at("keptCount").get<std::uint64_t>(), c.tokens_before);
  }
};

// The error arrives inside the event stream and not as an HTTP status, with the code that marks a
// context overflow.
const std::string kOverflow =
    test::sse_error_code("This model's maximum context length is 8192 tokens, your messages resulted in 9000 tokens",
                         "context_length_exceeded");

TEST_F(TurnCompactionTest, ContextAtItsThresholdIsCompactedBeforeTheRound) {
  fill();
  // Replies are served in the order they are queued, so the summary has to come before the answer
  // of the round.
  server.enqueue(test::text_answer("SUMMARY OF EARLIER WORK"));
  server.enqueue(test::text_answer("answered from the summary"));

  // About 2000 tokens of context against a threshold of 900.
  TurnRun run = this->run(compacting_config(1000));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(is_summary_request(0));
  EXPECT_FALSE(is_summary_request(1));
  auto written = compactions();
  // Asserted and not just expected, because written[0] is read right after.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].summary, "SUMMARY OF EARLIER WORK");
  auto notices = run.all<events::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, notice_for(written[0]));
  EXPECT_GT(written[0].details->at("summarizedCount").get<std::uint64_t>(), 0u);

  // CompactionStarted and the notice come before the round.
  ASSERT_GE(run.events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<events::CompactionStarted>(run.events[0]));
  EXPECT_TRUE(std::holds_alternative<events::Notice>(run.events[1]));
  EXPECT_TRUE(std::holds_alternative<events::RoundStart>(run.events[2]));

  // The round's request carries the summary instead of the old messages.
  const std::string round_body = server.requests().at(1).body;
  EXPECT_NE(round_body.find("SUMMARY OF EARLIER WORK"), std::string::npos);
  EXPECT_EQ(round_body.find(std::string(2000, 'u')), std::string::npos);
  EXPECT_NE(round_body.find("latest question"), std::string::npos);
  // One compaction is one step of the metrics' context epoch.
  EXPECT_EQ(run.config.request_metrics->tracker.context_epoch, 1u);
}

TEST_F(TurnCompactionTest, BelowTheThresholdOrDisabledNothingIsCompacted) {
  struct Case {
    const char* name;
    std::uint64_t window;
    bool enabled;
  };
  // The second case has the small window that triggers compaction in the test above, so only the
  // switch holds it back; the first has compaction enabled but far too little context.
  for (const Case& tc : {Case{"large window", 200000, true}, Case{"disabled", 1000, false}}) {
    SCOPED_TRACE(tc.name);
    TurnHarness h;
    h.s.user(std::string(8000, 'u'));
    h.s.assistant("a");
    h.s.user("latest question");
    h.server.enqueue(test::text_answer("plain answer"));
    auto c = h.config();
    c.model.context_window = tc.window;
    c.compaction.enabled = tc.enabled;
    c.compaction.reserve_tokens = 0;

    TurnRun run = h.run(std::move(c));

    ASSERT_TRUE(run.result.ok()) << *run.result.error;
    // The one request is the round itself; a summary would have made it two.
    EXPECT_EQ(h.server.request_count(), 1u);
    EXPECT_EQ(run.count<events::CompactionStarted>(), 0u);
    EXPECT_EQ(run.count<events::Notice>(), 0u);
  }
}

TEST_F(TurnCompactionTest, OverflowForcesACompactionAndTheRoundRunsAgainWithItsNumber) {
  fill();
  // First the round overflows, then the summary is answered, then the same round is sent again.
  server.enqueue(test::sse(kOverflow));
  server.enqueue(test::text_answer("SUMMARY AFTER OVERFLOW"));
  server.enqueue(test::text_answer("fits now"));

  TurnRun run = this->run(compacting_config(200000));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_FALSE(is_summary_request(0));
  EXPECT_TRUE(is_summary_request(1));
  auto rounds = run.all<events::RoundStart>();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].round, 0u);
  // The repeated round keeps number 0, so a front end sees RoundStart twice with the same number
  // and must not count events to count rounds.
  EXPECT_EQ(rounds[1].round, 0u);
  // An overflow is not an error of the turn.
  EXPECT_EQ(run.count<events::Error>(), 0u);
  EXPECT_EQ(run.count<events::Warning>(), 0u);
  auto written = compactions();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(run.all<events::Notice>().at(0).message, notice_for(written[0]));
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "fits now");
  // The third request is the repeated round, and it must be built from the compacted session.
  EXPECT_NE(server.requests().at(2).body.find("SUMMARY AFTER OVERFLOW"), std::string::npos);
  EXPECT_EQ(run.config.request_metrics->tracker.context_epoch, 1u);
}

TEST_F(TurnCompactionTest, SecondOverflowInARowEndsTheTurnWithAWarning) {
  fill();
  server.enqueue(test::sse(kOverflow));
  server.enqueue(test::text_answer("SUMMARY"));
  // Even after the summary the round does not fit. A second compaction is not tried, so three
  // requests are the limit and the turn cannot loop.
  server.enqueue(test::sse(kOverflow));

  TurnRun run = this->run(compacting_config(200000));

  // The result is still ok: the overflow is reported as a warning carrying the provider's text,
  // and no Finished event follows.
  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  EXPECT_EQ(server.request_count(), 3u);
  auto warnings = run.all<events::Warning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("maximum context length is 8192 tokens"), std::string::npos);
  EXPECT_EQ(run.count<events::Finished>(), 0u);
  EXPECT_EQ(compactions().size(), 1u);
  // Nothing of the failed requests is stored: the path ends with the compaction.
  auto path = s.path();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.back()->try_entry()->as<session::SessionEntry::Compaction>(), nullptr);
}

TEST_F(TurnCompactionTest, OverflowWithNothingToCompactWarnsWithoutANotice) {
  // A lone question leaves no older message to summarise.
  s.user("latest question");
  server.enqueue(test::sse(kOverflow));

  TurnRun run = this->run(compacting_config(200000));

  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  EXPECT_EQ(server.request_count(), 1u);  // no summary request
  // CompactionStarted is sent before it is known whether there is anything to compact, so a front
  // end cannot count on a notice following it.
  EXPECT_EQ(run.count<events::CompactionStarted>(), 1u);
  EXPECT_EQ(run.count<events::Notice>(), 0u);
  EXPECT_EQ(run.count<events::Warning>(), 1u);
}

TEST_F(TurnCompactionTest, FailedCompactionIsNoticedStoredAndEndsTheTurn) {
  struct Case {
    const char* name;
    testing::FakeResponse summary;
    std::string reason;  // what the failure text must hold
  };
  // The three ways a summary can fail: the request is refused, the answer is only whitespace, or
  // the stream breaks off after some text. In the last case the half summary must be thrown away,
  // not stored.
  const std::vector<Case> cases = {
      {"provider refuses", testing::FakeResponse::json(400, R"({"error":{"message":"summary refused"}})"),
       "summary refused"},
      {"blank summary", test::text_answer("   \n "), std::string(kEmptySummary)},
      {"summary cut by an error",
       test::sse(test::sse_text("half a summ") + test::sse_error_code("connection reset upstream", "server_error")),
       "connection reset upstream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TurnHarness h;
    // Two messages of 2000 letters are about 1000 tokens, just above the threshold of 900 that a
    // window of 1000 gives.
    h.s.user(std::string(2000, 'u') + " first question");
    h.s.assistant(std::string(2000, 'a'));
    h.s.user("latest question");
    h.server.enqueue(tc.summary);
    auto c = h.config();
    c.model.context_window = 1000;
    c.compaction.reserve_tokens = 0;
    c.compaction.keep_recent_tokens = 10;
    const auto entries_before = h.s.entries().size();

    TurnRun run = h.run(std::move(c));

    ASSERT_FALSE(run.result.ok());
    const std::string& text = *run.result.error;
    // rfind with position 0 can only match at the start, so this checks the prefix; the concrete
    // reason may stand anywhere after it.
    EXPECT_EQ(text.rfind("Auto-compaction failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(tc.reason), std::string::npos) << text;
    EXPECT_EQ(h.server.request_count(), 1u);  // no round after the failure
    auto notices = run.all<events::Notice>();
    ASSERT_EQ(notices.size(), 1u);
    // One text serves three places: the turn's error, the notice and the stored assistant message
    // checked at the end.
    EXPECT_EQ(notices[0].message, text);
    EXPECT_EQ(run.count<events::RoundStart>(), 0u);
    // Only the failure is added: no compaction entry replaces the history.
    auto rows = h.s.entries();
    // The size is asserted against the count taken before the run, since rows.back() is the
    // failure only if exactly one row was added.
    ASSERT_EQ(rows.size(), entries_before + 1);
    auto last = session::parse_entry(rows.back());
    const auto* m = last.as<session::SessionEntry::Message>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(test::as_assistant(m->message)->error_message, text);
  }
}

TEST_F(TurnCompactionTest, InterruptingTheTurnStopsAHungSummaryAndWritesNothing) {
  fill();
  testing::FakeResponse hung;
  hung.stall_before_head = true;  // the summary never comes
  server.enqueue(std::move(hung));
  auto c = compacting_config(1000);
  // The token is copied before the config is moved into run(). Cancelling the copy reaches the
  // turn because both share one state.
  const core::CancellationToken token = c.cancel;
  const auto entries_before = s.entries().size();
  // Cancelled once the summary request has reached the server and hangs there.
  std::thread canceller([&] {
    // run() blocks the test's own thread, so the cancel has to come from another. Waiting for the
    // request makes sure it hits the hanging summary and not the time before it.
    server.wait_for_requests(1, std::chrono::seconds(30));
    token.cancel();
  });

  TurnRun run = this->run(std::move(c));
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole test program.
  canceller.join();

  // Ended as a cancelled turn: no summary, no notice, no request of the round.
  ASSERT_TRUE(run.result.ok()) << *run.result.error;
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(run.count<events::Notice>(), 0u);
  EXPECT_TRUE(compactions().empty());
  // A cancelled turn still sends Finished, with empty text, so a front end gets its closing event.
  EXPECT_EQ(run.all<events::Finished>().at(0).text, "");
  auto rows = s.entries();
  ASSERT_EQ(rows.size(), entries_before + 1);  // the cancelled answer only
  auto last = session::parse_entry(rows.back());
  const auto* m = last.as<session::SessionEntry::Message>();
  ASSERT_NE(m, nullptr);
  // The one stored row is an assistant message marked as aborted, and the older history stays
  // uncompacted.
  EXPECT_EQ(test::as_assistant(m->message)->stop_reason, core::types::StopReason::Aborted);
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
