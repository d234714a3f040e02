// What the screen shows of the controller's turns: a real UI state takes
// every command the controller sends, and prompts are typed into it, so the
// transcript's blocks and the status row are read as the user sees them.

#include <gtest/gtest.h>

#include <algorithm>

#include "ui_mirror.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
using ::tamsu::tui::events::TuiApprovalChoice;
using Blocks = std::vector<std::string>;

TEST(ControllerScreen, PromptsTypedDuringATurnAppearWhenTheirTurnStarts) {
  ControllerHarness h;
  UiMirror ui(h);
  // The first turn ends once both prompts typed during it are queued.
  auto queued = std::make_shared<::tamsu::testing::Gate>();
  h.server.enqueue(gated_answer(queued));
  h.server.enqueue(text_answer("second answer"));
  h.server.enqueue(text_answer("third answer"));
  Blocks while_first;
  std::deque<std::string> queue_area;
  bool typed = false;
  ui.then = [&](const TuiCommand& c) {
    if (h.controller && h.controller->queued_prompts.size() == 2) queued->open();
    if (typed || !std::holds_alternative<cmd::TextDelta>(c)) return;
    typed = true;
    ui.submit("second");
    ui.submit("third");
    while_first = ui.blocks();
    queue_area = ui.state.queued_previews;
  };
  ui.started = [&] { ui.submit("first"); };
  h.done_when = [&] { return h.server.request_count() >= 3 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(while_first, (Blocks{"prompt: first", "answer: partial "}));
  EXPECT_EQ(queue_area, (std::deque<std::string>{"second", "third"}));
  EXPECT_EQ(ui.blocks(), (Blocks{"prompt: first", "answer: partial rest", "prompt: second", "answer: second answer",
                                 "prompt: third", "answer: third answer"}));
}

// Prompts typed before the controller has taken the one just drawn wait too.
TEST(ControllerScreen, PromptsTypedBeforeTheFirstTurnStartsKeepTheirOrder) {
  ControllerHarness h;
  UiMirror ui(h);
  h.server.enqueue(text_answer("first answer"));
  h.server.enqueue(text_answer("second answer"));
  ui.started = [&] {
    ui.submit("first");
    ui.submit("second");
  };
  h.done_when = [&] { return h.server.request_count() >= 2 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(ui.blocks(), (Blocks{"prompt: first", "answer: first answer", "prompt: second", "answer: second answer"}));
}

TEST(ControllerScreen, GuidanceGivenWithADenialIsShownAsTheNextPrompt) {
  ControllerHarness h;
  UiMirror ui(h);
  h.server.enqueue(tool_answer({bash_call("b1", "rm -rf build")}));
  h.server.enqueue(text_answer("understood"));
  ui.then = [&](const TuiCommand& c) {
    if (std::holds_alternative<cmd::OpenApprovalDialog>(c)) {
      h.send(sub::ApprovalDecision{TuiApprovalChoice::Deny, std::string("  use make clean  ")});
    }
  };
  ui.started = [&] { ui.submit("clean up"); };
  h.done_when = [&] { return h.server.request_count() >= 2 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  // The first turn (one round or two, as the cancel meets it) ends, then
  // the guidance runs as a prompt of its own.
  const auto blocks = ui.blocks();
  ASSERT_GE(blocks.size(), 4u) << ::testing::PrintToString(blocks);
  EXPECT_EQ(blocks.front(), "prompt: clean up");
  for (std::size_t i = 1; i + 2 < blocks.size(); ++i) EXPECT_TRUE(blocks[i].starts_with("answer: turn ")) << blocks[i];
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), "prompt: use make clean"), 1) << ::testing::PrintToString(blocks);
  EXPECT_EQ(blocks[blocks.size() - 2], "prompt: use make clean");
  EXPECT_EQ(blocks.back(), "answer: understood");
}

// A retry's wait and a refusal, both set while the turn runs, are on the
// status row beside the turn's progress until the next status replaces them.
TEST(ControllerScreen, StatusesSetDuringATurnAreOnTheStatusRow) {
  ControllerHarness h;
  UiMirror ui(h);
  h.server.enqueue(testing::FakeResponse::json(429, R"({"error":{"message":"slow down please"}})"));
  // The rest of the answer comes once "/new" was refused.
  auto refused = std::make_shared<::tamsu::testing::Gate>();
  h.server.enqueue(gated_answer(refused));
  std::string at_retry, at_first_text, at_refusal, after_more_text;
  int deltas = 0;
  ui.then = [&](const TuiCommand& c) {
    if (const auto* s = std::get_if<cmd::SetStatus>(&c)) {
      if (s->text.starts_with("Retrying")) at_retry = ui.status_row(200);
      if (s->text.starts_with("Cannot change sessions")) {
        at_refusal = ui.status_row();
        refused->open();
      }
    } else if (std::holds_alternative<cmd::TextDelta>(c)) {
      if (++deltas == 1) {
        at_first_text = ui.status_row();
        ui.submit("/new");
      }
      if (deltas == 2) after_more_text = ui.status_row();
    }
  };
  ui.started = [&] { ui.submit("go"); };
  h.done_when = [&] { return h.server.request_count() >= 2 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_NE(at_retry.find("Retrying (1/"), std::string::npos) << at_retry;
  EXPECT_NE(at_retry.find("requesting response"), std::string::npos) << at_retry;
  EXPECT_LT(at_retry.find("slow down please"), at_retry.find("requesting response")) << at_retry;
  EXPECT_EQ(at_first_text.find("Retrying"), std::string::npos) << at_first_text;
  EXPECT_NE(at_refusal.find("Cannot change sessions while a turn is running"), std::string::npos) << at_refusal;
  EXPECT_NE(after_more_text.find("Cannot change sessions while a turn is running"), std::string::npos)
      << after_more_text;
}

}  // namespace
}  // namespace tamsu::cli::client::test
