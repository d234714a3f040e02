// The controller driving real turns: the turn runner streaming from the fake
// chat-completions server, the session in a real SQLite file, and the
// commands the UI would receive.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "controller_harness.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/provider_config.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
using ::tamsu::tui::events::TuiApprovalChoice;

std::size_t count_text(const std::vector<std::string>& texts, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& t : texts) n += t.find(needle) != std::string::npos;
  return n;
}

// "go", then Esc as soon as the answer starts; done once the turn was aborted.
void press_esc_on_first_words(ControllerHarness& h) {
  h.react = [&h, cancelled = false](const TuiCommand& c) mutable {
    if (!cancelled && std::holds_alternative<cmd::TextDelta>(c)) {
      cancelled = true;
      h.send(sub::Cancel{});
    }
  };
  h.send(sub::Text{"go"});
  h.done_when = [&h] { return !h.all<cmd::TurnAborted>().empty() && h.idle(); };
}

TEST(ControllerTurns, TwoToolRoundsThenTheAnswer) {
  ControllerHarness h;
  std::ofstream(h.work / "a.txt") << "alpha\n";
  h.server.enqueue(tool_answer({sse_tool_call(0, "c1", "read", R"({"path":"a.txt"})")}));
  h.server.enqueue(tool_answer({sse_tool_call(0, "c2", "read", R"({"path":"a.txt"})")}));
  h.server.enqueue(text_answer("done reading"));
  h.send(sub::Text{"  read a.txt twice  "});
  h.done_when = [&] { return h.server.request_count() >= 3 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_FALSE(h.run_error);

  std::vector<std::uint32_t> rounds;
  for (const auto& s : h.all<cmd::TurnStarted>()) rounds.push_back(s.turn_index);
  EXPECT_EQ(rounds, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(h.all<cmd::TurnCompleted>().size(), 3u);
  EXPECT_EQ(h.all<cmd::ToolResult>().size(), 2u);
  EXPECT_TRUE(h.all<cmd::TurnAborted>().empty());
  std::string answer;
  for (const auto& d : h.all<cmd::TextDelta>()) answer += d.text;
  EXPECT_EQ(answer, "done reading");

  // The trimmed prompt was stored first, then the turn's own messages; the
  // footer followed the turn.
  auto messages = h.stored_messages();
  ASSERT_GE(messages.size(), 6u);
  const auto* user = std::get_if<core::types::UserMessage>(&messages[0].value);
  ASSERT_TRUE(user);
  EXPECT_EQ(text_from_blocks(user->content, ""), "read a.txt twice");
  EXPECT_FALSE(h.all<cmd::SetFooter>().empty());
  // The registry came back: the first round's request offered the tools and so did the last.
  auto last = nlohmann::json::parse(h.server.requests().back().body);
  EXPECT_TRUE(last.contains("tools"));
}

TEST(ControllerTurns, PromptsQueuedDuringATurnRunInOrderAfterIt) {
  ControllerHarness h;
  // The first turn ends once the prompts sent during it are queued.
  auto both_queued = std::make_shared<::tamsu::testing::Gate>();
  h.server.enqueue(gated_answer(both_queued));
  h.server.enqueue(text_answer("second answer"));
  h.server.enqueue(text_answer("third answer"));
  bool queued = false;
  h.react = [&](const TuiCommand& c) {
    if (h.controller && h.controller->queued_prompts.size() == 2) both_queued->open();
    if (!queued && std::holds_alternative<cmd::TextDelta>(c)) {
      queued = true;
      h.send(sub::Text{"  second\nline  "});
      h.send(sub::Text{"/"});
      h.send(sub::Text{"   "});
      h.send(sub::Text{"third"});
    }
  };
  h.send(sub::Text{"first"});
  h.done_when = [&] { return h.server.request_count() >= 3 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.server.request_count(), 3u);
  auto statuses = h.statuses();
  EXPECT_EQ(count_text(statuses, "Steering: second ⏎ line"), 1u);
  EXPECT_GE(count_text(statuses, "Steering: third"), 1u);
  // Stored in order: each prompt before its answer.
  std::vector<std::string> prompts;
  for (const auto& m : h.stored_messages()) {
    if (const auto* u = std::get_if<core::types::UserMessage>(&m.value))
      prompts.push_back(text_from_blocks(u->content, ""));
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"first", "second\nline", "third"}));
  EXPECT_TRUE(h.all<cmd::TurnAborted>().empty());
}

TEST(ControllerTurns, EscMidStreamAbortsTheTurn) {
  ControllerHarness h;
  h.server.enqueue(slow_answer(3000ms));
  press_esc_on_first_words(h);
  const auto started = std::chrono::steady_clock::now();
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.all<cmd::TurnAborted>().size(), 1u);
  // The stalled stream was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
  EXPECT_TRUE(h.notes(TuiNoteKind::Error).empty());
  // Aborted last, then the idle status line.
  EXPECT_EQ(h.statuses().back(), "");
}

// The answer's first words go to the UI from the stream's thread, in order,
// also while the controller's own thread is held (here by the UI's handling
// of the turn's start, on the same thread).
TEST(ControllerTurns, TheFirstWordsReachTheUiWhileTheControllersThreadIsHeld) {
  ControllerHarness h;
  // As the client runs them: turns on workers of their own.
  asio::thread_pool workers(2);
  h.controller->turn_executor = asio::make_strand(workers.get_executor());
  h.server.enqueue(slow_answer(300ms));
  bool words_while_held = false;
  h.react = [&h, &words_while_held, held = false](const TuiCommand& c) mutable {
    if (held || !std::holds_alternative<cmd::TurnStarted>(c)) return;
    held = true;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!words_while_held && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      h.drain();
      words_while_held = !h.all<cmd::TextDelta>().empty();
    }
  };
  h.send(sub::Text{"go"});
  h.done_when = [&h] { return h.server.request_count() >= 1 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(words_while_held);
  std::string answer;
  for (const auto& d : h.all<cmd::TextDelta>()) answer += d.text;
  EXPECT_EQ(answer, "partial rest");
  EXPECT_LT(h.first_index<cmd::TurnStarted>(), h.first_index<cmd::TextDelta>());
  EXPECT_LT(h.first_index<cmd::TextDelta>(), h.first_index<cmd::TurnCompleted>());
  workers.join();
}

TEST(ControllerTurns, ARunnerOutlivingTheWaitIsAwaitedAfterAWarning) {
  ControllerHarness h;
  h.controller->turn_join_limit = 0ms;
  h.server.enqueue(slow_answer(3000ms));
  press_esc_on_first_words(h);
  h.run();
  ASSERT_TRUE(h.finished);
  auto warnings = h.notes(TuiNoteKind::Warning);
  ASSERT_EQ(count_text(warnings, "Timed out waiting for the turn runner to finish"), 1u);
  // The warning came first; the turn was still finalized.
  EXPECT_EQ(h.all<cmd::TurnAborted>().size(), 1u);
  EXPECT_FALSE(h.controller);
}

TEST(ControllerTurns, RetryShowsItsSecondsThenAFailedTurnShowsTheError) {
  ControllerHarness h;
  auto unavailable = testing::FakeResponse::json(503, R"({"error":{"message":"busy"}})");
  unavailable.head_delay = 20ms;
  h.server.enqueue(unavailable);
  h.server.enqueue(text_answer("after retry"));
  h.server.enqueue(testing::FakeResponse::json(400, R"({"error":{"message":"bad request here"}})"));
  h.send(sub::Text{"one"});
  h.done_when = [&] { return h.server.request_count() >= 3 && h.idle(); };
  bool second = false;
  h.react = [&](const TuiCommand& c) {
    if (!second && std::holds_alternative<cmd::TurnCompleted>(c)) {
      second = true;
      h.send(sub::Text{"two"});
    }
  };
  h.run();
  ASSERT_TRUE(h.finished);
  auto statuses = h.statuses();
  EXPECT_EQ(count_text(statuses, "Retrying (1/"), 1u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(count_text(statuses, "in 1s... "), 1u);
  EXPECT_EQ(h.all<cmd::TurnFailed>().size(), 1u);
  auto errors = h.notes(TuiNoteKind::Error);
  EXPECT_GE(count_text(errors, "bad request here"), 1u);
  // TurnFailed comes right before its note.
  auto failed = h.first_index<cmd::TurnFailed>();
  ASSERT_LT(failed + 1, h.seen.size());
  EXPECT_TRUE(std::holds_alternative<cmd::Note>(h.seen[failed + 1]));
}

TEST(ControllerTurns, MissingCredentialStoresNothing) {
  ControllerHarness h;
  h.controller->setup.credential = "  ";
  // A hosted address: a local server on loopback needs no key.
  h.controller->setup.base_url = "https://api.openai.example/v1";
  h.send(sub::Text{"hello"});
  h.done_when = [&] { return !h.notes(TuiNoteKind::Error).empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_EQ(count_text(h.notes(TuiNoteKind::Error), "No credentials configured for provider 'openai'"), 1u);
  EXPECT_TRUE(h.stored_messages().empty());
}

// A provider id nobody configured: the client the shared resolution gives it
// refuses the request, and the turn fails with that sentence where a turn's
// error shows.
TEST(ControllerTurns, AnUnknownProviderFailsTheTurnBeforeAnyRequest) {
  ControllerHarness h;
  auto& setup = h.controller->setup;
  setup.model.provider = "nosuch";
  setup.provider = runtime::resolve_runtime_config_with_settings(setup.model, core::settings::Settings{}).provider;
  h.send(sub::Text{"hello"});
  h.done_when = [&] { return !h.notes(TuiNoteKind::Error).empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.server.request_count(), 0u);
  EXPECT_EQ(h.all<cmd::TurnFailed>().size(), 1u);
  EXPECT_GE(count_text(h.notes(TuiNoteKind::Error), "Unknown provider \"nosuch\". Known providers: anthropic, "), 1u);
}

// A shell command in safety mode: approved once, then for the session (a
// later command with the same prefix runs unasked), then denied with
// guidance, which ends the turn and becomes the next prompt.
TEST(ControllerTurns, ShellApprovalsOnceForTheSessionAndDeniedWithGuidance) {
  ControllerHarness h;
  h.server.enqueue(tool_answer({bash_call("b1", "touch one.txt")}));
  h.server.enqueue(tool_answer({bash_call("b2", "touch two.txt")}));
  h.server.enqueue(tool_answer({bash_call("b3", "touch three.txt")}));
  h.server.enqueue(tool_answer({bash_call("b4", "rm one.txt")}));
  h.server.enqueue(text_answer("understood"));
  int dialogs = 0;
  h.react = [&](const TuiCommand& c) {
    if (!std::holds_alternative<cmd::OpenApprovalDialog>(c)) return;
    ++dialogs;
    if (dialogs == 1) h.send(sub::ApprovalDecision{TuiApprovalChoice::ApproveOnce, {}});
    if (dialogs == 2) h.send(sub::ApprovalDecision{TuiApprovalChoice::ApproveForSession, {}});
    if (dialogs == 3) h.send(sub::ApprovalDecision{TuiApprovalChoice::Deny, std::string("  keep the file  ")});
  };
  h.send(sub::Text{"make files"});
  h.done_when = [&] { return h.server.request_count() >= 5 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(dialogs, 3);
  EXPECT_TRUE(std::filesystem::exists(h.work / "one.txt"));
  EXPECT_TRUE(std::filesystem::exists(h.work / "two.txt"));
  EXPECT_TRUE(std::filesystem::exists(h.work / "three.txt"));
  auto statuses = h.statuses();
  EXPECT_EQ(count_text(statuses, "Approved bash command from session permission"), 1u);
  EXPECT_EQ(count_text(statuses, "Denied bash command with guidance for Tamsu"), 1u);
  auto dialog = h.all<cmd::OpenApprovalDialog>().at(1).dialog;
  EXPECT_EQ(dialog.session_scope, "commands that start with `touch`");
  // The guidance ended the turn and was sent as the next prompt.
  EXPECT_EQ(h.all<cmd::TurnAborted>().size(), 1u);
  auto last = h.server.requests().back().body;
  EXPECT_NE(last.find("keep the file"), std::string::npos);
  EXPECT_TRUE(h.controller == nullptr);
}

}  // namespace
}  // namespace tamsu::cli::client::test
