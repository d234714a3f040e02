#include "tamsu/core/async/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

namespace tamsu::core::async {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(UnboundedChannel, ReceivesInOrderThenClosesWhenSendersAreGone) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<std::string>();
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        ended = true;
      },
      asio::detached);
  {
    auto copy = tx;
    std::thread producer([copy = std::move(copy)] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(copy.send(std::to_string(i)));
    });
    producer.join();
    auto gone = std::move(tx);
  }
  io.run();
  ASSERT_TRUE(ended);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "999");
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto channel = make_unbounded_channel<int>();
  auto tx = channel.first;
  EXPECT_TRUE(tx.send(1));
  { auto rx = std::move(channel.second); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(2));
}

TEST(UnboundedChannel, AReceiveThatLosesASelectKeepsItsMessage) {
  asio::io_context io;
  auto [tx1, rx1] = make_unbounded_channel<int>();
  auto [tx2, rx2] = make_unbounded_channel<int>();
  std::optional<std::variant<std::optional<int>, std::optional<int>>> winner;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { winner = co_await (rx1.receive() || rx2.receive()); }, asio::detached);
  io.poll();  // both receives now wait
  ASSERT_FALSE(winner);
  // Both are woken in one round; the second channel's wake-up runs first.
  tx2.send(20);
  tx1.send(10);
  io.run();
  ASSERT_TRUE(winner);
  ASSERT_EQ(winner->index(), 1u);
  EXPECT_EQ(std::get<1>(*winner), 20);
  EXPECT_EQ(rx1.try_receive(), 10);
}

TEST(UnboundedChannel, AWaitingReceiveIsCancelledByTheOtherBranch) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>();
  auto [stop_tx, stop_rx] = make_unbounded_channel<int>();
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (rx.receive() || stop_rx.receive());
        stopped = r.index() == 1;
      },
      asio::detached);
  io.poll();
  stop_tx.send(0);
  io.run();
  EXPECT_TRUE(stopped);
  tx.send(5);
  EXPECT_EQ(rx.try_receive(), 5);
}

}  // namespace
}  // namespace tamsu::core::async
