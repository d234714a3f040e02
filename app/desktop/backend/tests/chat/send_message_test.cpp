// A whole turn sent in one command, through the real dispatcher over real
// runtime sessions, both stores on real SQLite and the fake provider: it
// queues behind a started turn, a turn started meanwhile queues behind it,
// and its refusals and failures answer one sentence each.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "chat_session_fixture.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/message_execution.hpp"
#include "tamsu/desktop/chat/session_commands.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"

namespace tamsu::desktop::chat {
namespace {

using namespace std::chrono_literals;
using desktop::testing::CommandHarness;
using desktop::testing::err;
using nlohmann::json;

// The shared turn runner behind a gate: run k (from 0) starts only once more
// than k runs are let through.
struct GatedRuns {
  // Also the source of run numbers: each run takes the old value as its k. It is atomic because
  // the test thread polls it while runs advance elsewhere.
  std::atomic<int> entered{0};
  // A running total, not a permit that is used up: 1 lets only run 0 through, 3 lets runs 0 to 2
  // through.
  std::atomic<int> allowed{0};
  // When set, each run reports this warning before it asks the model.
  std::string warning;

  // The returned runner captures this object by pointer, so the object must outlive every manager
  // that holds the runner.
  rd::TurnTaskRunner runner() {
    return [this](runtime::turn_runner::TurnConfig config, runtime::turn_runner::TurnEventSender events,
                  std::string prompt)
               -> asio::awaitable<std::pair<runtime::turn_runner::TurnConfig, runtime::turn_runner::TurnResult>> {
      const int k = entered++;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Waits on a timer instead of blocking, which leaves the executor's thread free for other
      // coroutines. With allowed at 1, run 0 passes (1 <= 0 is false) and run 1 keeps waiting (1
      // <= 1).
      while (allowed.load() <= k) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Must come before the next statement, which moves events away. The warning is a plain
      // string, so tests change it only while no run is under way.
      if (!warning.empty()) events.send(runtime::turn_runner::events::Warning{warning});
      co_return co_await runtime::turn_runner::run_turn(std::move(config), std::move(events), std::move(prompt));
    };
  }
  // True once `n` runs have started waiting at the gate (at most 2 s).
  bool reached(int n) const {
    for (int i = 0; i < 1000 && entered.load() < n; ++i) std::this_thread::sleep_for(2ms);
    // Reads the counter once more, so a run that arrived during the last sleep still counts.
    return entered.load() >= n;
  }
};

class SendMessage : public test::ChatSessionTest {
 protected:
  // The harness gets a copy of gated_. Both reach the same turn and session tables through
  // pointers, so a turn started directly and a send through the dispatcher meet in one queue.
  SendMessage() : gated_(config()) { harness_.state.manage(std::make_shared<DesktopChatManager>(gated_)); }

  ChatManagerConfig config() {
    ChatManagerConfig c = default_chat_manager_config();
    c.turn_runner = runs_.runner();
    return c;
  }

  // Returns while the command is still running; harness_.wait collects its outcome later. The call
  // helper below returns the outcome itself.
  CommandHarness::Sent send(const std::string& session_id, const std::string& text) {
    return harness_.send("desktop_chat_send_message", json{{"sessionId", session_id}, {"text", text}}.dump());
  }
  shell::CommandOutcome call(const json& args) { return harness_.invoke("desktop_chat_send_message", args.dump()); }

  // Bypasses the dispatcher and comes back with a snapshot of the turn while its run may still be
  // held at the gate.
  DesktopChatTurnSnapshot start(const std::string& session_id, const std::string& text) {
    StartMessageInput input;
    input.session_id = session_id;
    input.text = text;
    return run(start_message(gated_, std::move(input)));
  }
  // Polls for about 2 s (500 times 4 ms). On timeout it returns the unfinished snapshot, so the
  // caller's status check fails instead of the test hanging.
  DesktopChatTurnSnapshot until_completed(const std::string& turn_id) {
    for (int i = 0; i < 500; ++i) {
      auto s = run(turn_state(gated_, turn_id));
      if (s.completed) return s;
      std::this_thread::sleep_for(4ms);
    }
    return run(turn_state(gated_, turn_id));
  }
  std::size_t turn_records() {
    // The manager is a by-value parameter and the lambda captures nothing, so the coroutine owns
    // all it needs. The size is read under the table's lock.
    auto count = [](DesktopChatManager m) -> asio::awaitable<std::size_t> {
      auto table = co_await m.turns->lock();
      co_return table->size();
    };
    return run(count(gated_));
  }

  // Declared before gated_ because members are built in this order: config() takes the runner from
  // runs_ while gated_ is being built. Destruction in reverse also keeps runs_ alive longer than
  // gated_.
  GatedRuns runs_;
  DesktopChatManager gated_;
  CommandHarness harness_{[](shell::CommandRegistry& registry) { register_session_commands(registry); }};
};

TEST_F(SendMessage, ASendWaitsForTheTurnBeforeItAndTheTurnAfterItWaitsForTheSend) {
  // Answers are scripted in the order the turns should reach the provider, so an answer in the
  // wrong turn would reveal a wrong order.
  provider_.answer("first answer");
  provider_.answer("sent answer");
  provider_.answer("last answer");
  const auto before = start("chat-q", "first");
  // The first run has to be at the gate before the send goes out; otherwise the send might not
  // find a turn ahead of it.
  ASSERT_TRUE(runs_.reached(1));

  auto sent = send("chat-q", "  sent  ");
  // Gives a send that failed to queue time to show itself: it would raise entered to 2.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs_.entered.load(), 1) << "the send began while the turn before it ran";

  // Frees run 0 only. The send then becomes run 1 and is held at the gate, which keeps it in
  // progress while the last turn is started behind it.
  runs_.allowed = 1;
  EXPECT_EQ(until_completed(before.id).status, "succeeded");
  ASSERT_TRUE(runs_.reached(2)) << "the send runs once the turn before it has ended";
  const auto after = start("chat-q", "last");
  EXPECT_EQ(after.status, "queued") << "a turn started during the send waits for it";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(run(turn_state(gated_, after.id)).status, "queued");

  // Opens the gate for runs 1 and 2 together, so from here only the queue keeps them in order.
  runs_.allowed = 3;
  const auto outcome = harness_.wait(sent);
  ASSERT_TRUE(outcome.ok) << outcome.body;
  const auto state = json::parse(outcome.body);
  EXPECT_EQ(state["activeSessionId"], "chat-q");
  const auto& messages = state["activeSession"]["messages"];
  ASSERT_GE(messages.size(), 2u) << messages.dump();
  // The text was sent as "  sent  " and is stored trimmed.
  EXPECT_EQ(messages[messages.size() - 2]["text"], "sent");
  EXPECT_EQ(messages.back()["text"], "sent answer");

  const auto last = until_completed(after.id);
  EXPECT_EQ(last.status, "succeeded") << last.error.value_or("");
  EXPECT_EQ(last.assistant_text, "last answer");
  // The two records belong to the turns made by start, before and after.
  EXPECT_EQ(turn_records(), 2u) << "the send leaves no turn record";
  EXPECT_EQ(provider_.completions(), 3u);
}

TEST_F(SendMessage, RefusalsAndFailuresAnswerOneSentenceAndReleaseTheQueue) {
  // Far above the number of runs in this test, so the gate never holds one back.
  runs_.allowed = 100;
  EXPECT_EQ(call({{"sessionId", "chat-x"}, {"text", " \t\n"}}), err("Message is empty"));
  EXPECT_FALSE(session_exists_globally("chat-x")) << "refused before any session was loaded or created";
  const auto missing = call({{"sessionId", "chat-x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.body.find("missing required key text") != std::string::npos) << missing.body;

  // No scripted answer: the provider fails the request.
  const auto failed = call({{"sessionId", "chat-x"}, {"text", "hi"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.body.starts_with("unexpected status 500")) << failed.body;
  // The failed request is counted too, and a count of one shows that it was not tried again.
  EXPECT_EQ(provider_.completions(), 1u);

  provider_.answer("recovered");
  const auto again = call({{"sessionId", "chat-x"}, {"text", "again"}});
  ASSERT_TRUE(again.ok) << "a failed send frees its place in the queue: " << again.body;
  EXPECT_EQ(json::parse(again.body)["activeSession"]["messages"].back()["text"], "recovered");

  // A local model server that does not answer: the readiness sentence, and
  // no request reaches any model.
  write_settings({{"default_provider", "ollama"}, {"default_model", "llama3"}});
  const auto stopped = call({{"sessionId", "chat-local"}, {"text", "hi"}});
  EXPECT_FALSE(stopped.ok);
  EXPECT_TRUE(stopped.body.find("Ollama selected, but its local server is not running.") != std::string::npos)
      << stopped.body;
  // Still the two requests from "hi" and "again" on chat-x; the Ollama send ended before asking a
  // model.
  EXPECT_EQ(provider_.completions(), 2u);
}

// A builder session's message runs as it is: no preparation adds the session
// context a chat's system prompt carries.
TEST_F(SendMessage, ABuilderSessionRunsItsTurnWithoutPreparation) {
  runs_.allowed = 100;
  constexpr std::string_view kPrepared = "Use this session ID when retrieving earlier messages";
  provider_.answer("a chat answer");
  const auto chat = call({{"sessionId", "chat-b"}, {"text", "hello"}});
  ASSERT_TRUE(chat.ok) << chat.body;
  // Without this check the later search for the same phrase could pass simply because the phrase
  // had changed.
  EXPECT_NE(provider_.last_completion_body().find(kPrepared), std::string::npos) << "the fixture shows preparation";

  const std::string builder = "session:agent-builder:67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Puts a ready runtime session into the manager's table under the builder id, so the send below
  // finds it there. The lambda object lives until run returns, which keeps its by-reference
  // captures valid across each co_await.
  run([&]() -> asio::awaitable<void> {
    auto creating = rd::DesktopRuntimeSession::create_with_id(work(), builder);
    rd::DesktopRuntimeSession created = co_await std::move(creating);
    auto runtime = share_runtime_session(std::move(created));
    auto table = co_await gated_.sessions->lock();
    table->emplace(builder, std::move(runtime));
  }());
  provider_.answer("a builder answer");
  const auto sent = call({{"sessionId", builder}, {"text", "shape it"}});
  ASSERT_TRUE(sent.ok) << sent.body;
  const auto state = json::parse(sent.body);
  EXPECT_EQ(state["activeSessionId"], builder);
  EXPECT_EQ(state["activeSession"]["messages"].back()["text"], "a builder answer");
  const std::string body = provider_.last_completion_body();
  // Shows that the body searched next really is the builder's request and not the earlier chat's.
  EXPECT_NE(body.find("shape it"), std::string::npos);
  EXPECT_EQ(body.find(kPrepared), std::string::npos) << "a builder turn was prepared like a chat";
}

// The run ended and its answer is stored, but a warning during it is the
// command's answer.
TEST_F(SendMessage, ARunThatOnlyWarnedAnswersTheWarning) {
  runs_.allowed = 100;
  runs_.warning = "context window nearly full";
  provider_.answer("answered anyway");
  EXPECT_EQ(call({{"sessionId", "chat-w"}, {"text", "hi"}}), err("context window nearly full"));
  // The runner reads the warning afresh on each run, so clearing it lets the next send answer with
  // the chat state.
  runs_.warning.clear();
  provider_.answer("and again");
  const auto again = call({{"sessionId", "chat-w"}, {"text", "once more"}});
  ASSERT_TRUE(again.ok) << again.body;
  const json state = json::parse(again.body);
  std::vector<std::string> texts;
  for (const auto& m : state["activeSession"]["messages"]) texts.push_back(m["text"].get<std::string>());
  // The whole list is compared to show that the warned turn kept both its message and its answer,
  // once each and ahead of the later turn.
  EXPECT_EQ(texts, (std::vector<std::string>{"hi", "answered anyway", "once more", "and again"}));
}

}  // namespace
}  // namespace tamsu::desktop::chat
