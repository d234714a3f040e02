#include "tamsu/desktop/chat/message_execution.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "chat/chat_home.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::desktop::chat {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using testing::FakeResponse;

// A stream whose answer comes in two parts, the second after `delay`.
FakeResponse slow_answer(std::string first, std::string second, std::chrono::milliseconds delay) {
  return FakeResponse::event_stream(
      {{test::sse_text(first), 0ms},
       {test::sse_text(second) + test::sse_chunk(nlohmann::json::object(), "stop") + test::sse_done(), delay}});
}

// A stream that starts and then sends nothing more.
FakeResponse stalled_answer() {
  auto r = FakeResponse::event_stream({{test::sse_text("partial"), 0ms}});
  r.ending = testing::Ending::Stall;
  return r;
}

class MessageTurns : public ::testing::Test {
 protected:
  MessageTurns() : clock_(std::make_shared<testing::FakeClock>(wall_now())), manager_(config()) {}

  static core::time::Instant wall_now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000U};
  }

  ChatManagerConfig config() {
    ChatManagerConfig c = default_chat_manager_config();
    c.clock = clock_;
    c.lease_period = 5ms;
    return c;
  }

  DesktopChatTurnSnapshot start(std::string session_id, std::string text,
                                std::optional<std::int64_t> lease = std::nullopt) {
    StartMessageInput input;
    input.session_id = std::move(session_id);
    input.text = std::move(text);
    input.execution_lease_deadline_ms = lease;
    return rt_.run(start_message(manager_, std::move(input)));
  }

  DesktopChatTurnSnapshot poll(const std::string& turn_id) { return rt_.run(turn_state(manager_, turn_id)); }

  DesktopChatTurnSnapshot until_completed(const std::string& turn_id) { return until_completed_in(manager_, turn_id); }
  DesktopChatTurnSnapshot until_completed_in(DesktopChatManager& manager, const std::string& turn_id) {
    for (int i = 0; i < 500; ++i) {
      auto s = rt_.run(turn_state(manager, turn_id));
      if (s.completed) return s;
      std::this_thread::sleep_for(5ms);
    }
    return rt_.run(turn_state(manager, turn_id));
  }

  rd::DesktopChatSessionDetail detail_of(const std::string& session_id) {
    return rt_.run([this, session_id]() -> asio::awaitable<rd::DesktopChatSessionDetail> {
      auto slot = co_await find_loaded_session(manager_, session_id);
      auto session = co_await slot->lock();
      co_return session->detail();
    }());
  }

  test::ChatHome home_;
  std::shared_ptr<testing::FakeClock> clock_;
  DesktopChatManager manager_;
  test::ChatRuntime rt_;
};

TEST_F(MessageTurns, AMessageIsPolledToItsAnswerAndEntryId) {
  home_.provider.enqueue(test::text_answer("Hello there"));
  const auto first = start("chat-1", "  hi  ");
  EXPECT_EQ(first.status, "starting");
  EXPECT_EQ(first.prompt, "hi");
  EXPECT_EQ(first.session_id, "chat-1");
  const auto done = until_completed(first.id);
  EXPECT_EQ(done.status, "succeeded") << done.message << " " << done.error.value_or("");
  EXPECT_EQ(done.message, "Response complete");
  EXPECT_EQ(done.assistant_text, "Hello there");
  ASSERT_TRUE(done.transcript_entry_id);
  const auto detail = detail_of("chat-1");
  ASSERT_FALSE(detail.messages.empty());
  EXPECT_EQ(detail.messages.back().role, "assistant");
  EXPECT_EQ(detail.messages.back().entry_id, done.transcript_entry_id);
  EXPECT_FALSE(rt_.run(session_has_running_turn(manager_, "chat-1")));
}

TEST_F(MessageTurns, ASecondMessageQueuesBehindTheFirst) {
  home_.provider.enqueue(slow_answer("one ", "two", 300ms));
  home_.provider.enqueue(test::text_answer("second answer"));
  const auto a = start("chat-q", "first");
  const auto b = start("chat-q", "second");
  EXPECT_EQ(b.status, "queued");
  EXPECT_EQ(b.message, "Queued next");
  const auto a_done = until_completed(a.id);
  const auto b_done = until_completed(b.id);
  EXPECT_EQ(a_done.assistant_text, "one two");
  EXPECT_EQ(b_done.status, "succeeded");
  // B began preparing only after A had ended.
  EXPECT_GE(b_done.started_at_ms, *a_done.completed_at_ms);
}

TEST_F(MessageTurns, EmptyMessagesAndLateLeasesAreRefused) {
  EXPECT_EQ(error_of([&] { start("chat-e", "   "); }), "Message is empty");
  EXPECT_EQ(error_of([&] { start("chat-e", "hi", manager_.now_ms()); }), "Execution lease expired");
  // The refused turn is completed as failed and blocks nothing.
  home_.provider.enqueue(test::text_answer("fine"));
  const auto next = start("chat-e", "again");
  EXPECT_EQ(next.status, "starting");
  EXPECT_EQ(until_completed(next.id).status, "succeeded");
}

TEST_F(MessageTurns, ALapsedLeaseStopsTheTurn) {
  home_.provider.enqueue(stalled_answer());
  const auto turn = start("chat-l", "hi", manager_.now_ms() + 3'600'000);
  for (int i = 0; i < 400 && poll(turn.id).assistant_text.empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(poll(turn.id).status, "writing");
  clock_->advance(29s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(poll(turn.id).completed);
  clock_->advance(2s);
  const auto done = until_completed(turn.id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message, "Response stopped");
}

TEST(SharedRequestIds, TheRuntimeSessionOfARequest) {
  EXPECT_EQ(shared_request_runtime_session_id(" cloud-agent:run-7 ", " r1 "), "cloud-agent:run-7:request:r1");
  EXPECT_EQ(shared_request_runtime_session_id("cloud-agent:run-7:request:r1", "r1"), "cloud-agent:run-7:request:r1");
  for (auto [session, request] : std::vector<std::pair<std::string, std::string>>{
           {"session:abc", "r1"}, {"cloud-agent:run-7", "   "}, {"Cloud-agent:x", "r1"}}) {
    EXPECT_EQ(error_of([&] { shared_request_runtime_session_id(session, request); }),
              "Shared requests require a runtime session and request ID");
  }
}

TEST_F(MessageTurns, ASharedRequestStartsOnceAndARefusedOneCanBeDeliveredAgain) {
  StartMessageInput input;
  input.session_id = " cloud-agent:run-7 ";
  input.text = "   ";
  EXPECT_EQ(error_of([&] { rt_.run(start_shared_message(manager_, " r1 ", input)); }), "Message is empty");
  input.text = "hello";
  const auto turn = rt_.run(start_shared_message(manager_, " r1 ", input));
  EXPECT_EQ(turn.session_id, "cloud-agent:run-7:request:r1");
  EXPECT_EQ(error_of([&] { rt_.run(start_shared_message(manager_, "r1", input)); }), "shared_request_already_started");
  const auto done = until_completed(turn.id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "Shared requests require authenticated runtime identity");
  input.session_id = "session:abc";
  EXPECT_EQ(error_of([&] { rt_.run(start_shared_message(manager_, "r2", input)); }),
            "Shared requests require a runtime session and request ID");
}

// The shared turn runner, except that the first run's task breaks before it
// can hand the configuration back.
rd::TurnTaskRunner breaking_once() {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return
      [calls](runtime::turn_runner::TurnConfig config, runtime::turn_runner::TurnEventSender events, std::string prompt)
          -> asio::awaitable<std::pair<runtime::turn_runner::TurnConfig, runtime::turn_runner::TurnResult>> {
        if ((*calls)++ == 0) throw std::runtime_error("the task broke");
        co_return co_await runtime::turn_runner::run_turn(std::move(config), std::move(events), std::move(prompt));
      };
}

TEST_F(MessageTurns, ARunTaskThatNeverHandsItsConfigurationBackLetsTheNextMessageResumeTheSession) {
  ChatManagerConfig c = config();
  c.turn_runner = breaking_once();
  DesktopChatManager manager(c);
  StartMessageInput input;
  input.session_id = "chat-crash";
  input.text = "first";
  const auto broken = until_completed_in(manager, rt_.run(start_message(manager, input)).id);
  EXPECT_EQ(broken.status, "failed");
  EXPECT_EQ(broken.message, "Chat request failed");
  EXPECT_EQ(broken.error, "turn task failed: the task broke");
  EXPECT_FALSE(rt_.run(find_loaded_session(manager, "chat-crash")));

  home_.provider.enqueue(test::text_answer("back with my tools"));
  input.text = "again";
  const auto resumed = until_completed_in(manager, rt_.run(start_message(manager, input)).id);
  EXPECT_EQ(resumed.status, "succeeded") << resumed.error.value_or("");
  EXPECT_EQ(resumed.assistant_text, "back with my tools");
}

}  // namespace
}  // namespace tamsu::desktop::chat
