// The answers' hand-over on the real GLib main loop.
#include "host/main_loop_jobs.hpp"

#include <glib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsu::desktop::host {

using shell::CommandOutcome;
using shell::CommandReply;
using shell::ReplyGather;

namespace {

// A page message WebKit holds for the main loop (at its priority) when the
// first answer of a group comes in is dispatched before the group's
// hand-over, and joins it: both answers go in one main-loop iteration.
TEST(MainLoopJobs, AMessageWaitingForTheMainLoopJoinsTheGroupBeforeItsHandOver) {
  auto gather = ReplyGather::make(main_loop_reply_clock());
  int iteration = 0;
  std::vector<std::pair<std::string, int>> sent;
  const auto message = [&](std::string name) {
    return gather->join([&sent, &iteration, name](CommandOutcome) { sent.emplace_back(name, iteration); });
  };
  auto a = message("a");
  std::optional<CommandReply::Deliver> b;
  // a's answer handed to the main thread as CommandReply does, while b waits in WebKit's queue
  add_main_job(G_PRIORITY_DEFAULT, 0, [&] { a({true, "null"}); });
  add_main_job(G_PRIORITY_HIGH_IDLE, 0, [&] {
    b = message("b");
    add_main_job(G_PRIORITY_DEFAULT, 1, [&] { (*b)({true, "[]"}); });
  });
  bool settled = false;  // past the gather's limit too
  add_main_job(G_PRIORITY_DEFAULT, 50, [&] { settled = true; });
  while (!settled) {
    ++iteration;
    g_main_context_iteration(nullptr, TRUE);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "a");
  EXPECT_EQ(sent[1].first, "b");
  EXPECT_EQ(sent[0].second, sent[1].second);
}

}  // namespace
}  // namespace tamsu::desktop::host
