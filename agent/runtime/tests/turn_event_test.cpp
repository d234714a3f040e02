/*
 * Pins down the turn event variant and how it travels over the unbounded channel: fixed positions,
 * order per producer, and a harmless send once the receiver is gone.
 */
#include "tamsu/runtime/turn_event.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tamsu/core/async/unbounded_channel.hpp"

namespace tamsu::runtime::turn_runner {
namespace {

// Front ends match on the variant's position; it is part of the contract.
TEST(TurnEvent, VariantsKeepTheirPlaces) {
  // A new alternative changes this count, and one inserted before the end shifts the positions
  // below.
  EXPECT_EQ(std::variant_size_v<TurnEvent>, 16u);
  EXPECT_EQ(TurnEvent(events::RoundStart{}).index(), 0u);
  EXPECT_EQ(TurnEvent(events::ToolRunning{}).index(), 5u);
  EXPECT_EQ(TurnEvent(events::ToolResult{}).index(), 7u);
  EXPECT_EQ(TurnEvent(events::Warning{}).index(), 9u);
  EXPECT_EQ(TurnEvent(events::Retrying{}).index(), 10u);
  EXPECT_EQ(TurnEvent(events::CompactionStarted{}).index(), 12u);
  EXPECT_EQ(TurnEvent(events::Finished{}).index(), 13u);
  EXPECT_EQ(TurnEvent(events::Notice{}).index(), 15u);
}

TEST(TurnEvent, ProducersOnOtherThreadsKeepTheirOwnOrder) {
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    // Each thread sends through its own copy of the sender.
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 200; ++i) tx.send(events::ToolOutput{std::to_string(p), std::to_string(i)});
    });
  }
  // Joining first matters: try_receive() does not wait, so an empty channel must mean that all 600
  // events were read.
  for (auto& t : producers) t.join();
  std::vector<int> next(3, 0);
  int seen = 0;
  while (auto ev = rx.try_receive()) {
    auto& out = std::get<events::ToolOutput>(*ev);
    int p = std::stoi(out.id);
    // Producers may interleave, so each has its own expected number.
    EXPECT_EQ(std::stoi(out.chunk), next[p]++);
    ++seen;
  }
  EXPECT_EQ(seen, 600);
}

TEST(TurnEvent, SendingToAClosedFrontEndNeitherWaitsNorThrows) {
  auto [tx, rx] = core::async::make_unbounded_channel<TurnEvent>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(events::Finished{"done"}));
}

}  // namespace
}  // namespace tamsu::runtime::turn_runner
