/*
 * Tests a channel whose queue has no limit, from plain ordering and closure to a serve callback
 * that handles values on the sending thread while the receiver is idle. The coroutine tests share
 * one pattern: spawn the receiver on an io_context, drive it with poll() or run(), and check what
 * it stored in locals captured by reference. The channel closes for the receiver once its last
 * sender is gone, so several tests move a sender into a short scope to end it at an exact point.
 */
#include "tamsu/core/async/unbounded_channel.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "tamsu/core/async/fan_in.hpp"

namespace tamsu::core::async {
namespace {

using namespace asio::experimental::awaitable_operators;

// The coroutine does not start until run(), so all 1000 values and the closure are already in
// place by then. The closure must therefore not overtake queued values.
TEST(UnboundedChannel, ReceivesInOrderThenClosesWhenSendersAreGone) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<std::string>();
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        // Reached only when receive() yields an empty optional, which is how the closure shows
        // itself.
        ended = true;
      },
      asio::detached);
  {
    // Both senders have to end before run(). The copy dies with the thread's callable and tx dies
    // in `gone`; one left alive would keep the loop waiting for more.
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
  // The receiver ended with 1 still unread. From then on a send reports failure through its return
  // value, without throwing.
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(2));
}

TEST(UnboundedChannel, AReceiveThatLosesASelectKeepsItsMessage) {
  asio::io_context io;
  auto [tx1, rx1] = make_unbounded_channel<int>();
  auto [tx2, rx2] = make_unbounded_channel<int>();
  // The outer index tells which receive won; the inner optional would be empty if that channel had
  // closed.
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
  // The first receive was woken as well but lost, so its 10 must still be in the queue. Had the
  // wake-up itself taken the value, it would be gone here.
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
        // Index 1 is the stop channel. Its value 0 is never looked at; its arrival alone ends the
        // select and cancels the other receive.
        auto r = co_await (rx.receive() || stop_rx.receive());
        stopped = r.index() == 1;
      },
      asio::detached);
  io.poll();
  stop_tx.send(0);
  io.run();
  EXPECT_TRUE(stopped);
  // Sent after the cancelled receive is over: a wait left registered could swallow the 5 or be
  // woken for nothing.
  tx.send(5);
  EXPECT_EQ(rx.try_receive(), 5);
}

// The serve takes what is not negative.
TEST(UnboundedChannel, ASendIsServedOnTheSendersThreadOnlyWhileTheReceiverIsIdle) {
  auto [tx, rx] = make_unbounded_channel<int>();
  std::vector<int> served;
  // Returning true consumes the value, false sends it on to the queue.
  rx.serve_idle_sends([&](int& v) {
    if (v < 0) return false;
    served.push_back(v);
    return true;
  });
  // send() returns true whether the value was served or queued, so only `served` and the takes
  // below tell the two apart.
  auto send = [&](int v) { ASSERT_TRUE(tx.send(v)); };
  auto take = [&](std::optional<int> expected) { EXPECT_EQ(rx.try_receive(), expected); };

  send(1);   // idle: served
  send(-2);  // declined: queued
  send(3);   // queued behind -2
  take(-2);  // in hand
  take(3);   // in hand, nothing queued
  send(4);   // the receiver has not come back since taking 3: queued
  take(4);
  take({});  // came back and found nothing: idle again
  send(5);   // served
  rx.serve_idle_sends(nullptr);
  send(6);  // no serve: queued
  take(6);
  // 3 and 4 would also pass the serve, but both came while the receiver was busy. Serving 3 at
  // once would have put it ahead of the queued -2.
  EXPECT_EQ(served, (std::vector<int>{1, 5}));
}

// Here the receiver counts as idle because it is parked in a fan-in, not because a try_receive()
// found nothing.
TEST(UnboundedChannel, AReceiverWaitingInAFanInIsServedOnTheSendersThreadAndStaysAsleep) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>();
  std::thread::id served_on;
  std::vector<int> served, received;
  rx.serve_idle_sends([&](int& v) {
    served_on = std::this_thread::get_id();
    served.push_back(v);
    return true;
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FanIn sources(rx);
        for (;;) {
          auto item = std::get<0>(co_await sources.next());
          if (!item) co_return;
          received.push_back(*item);
        }
      },
      asio::detached);
  io.poll();  // the fan-in waits
  std::thread::id sender_id;
  // The thread gets its own copy of tx. Moving the only sender in would close the channel when the
  // thread ends, and that would wake the fan-in.
  std::thread sender([&, tx = tx] {
    sender_id = std::this_thread::get_id();
    tx.send(1);
  });
  sender.join();
  // poll() returns the number of handlers it ran, so zero means the send posted no wake-up to the
  // context.
  EXPECT_EQ(io.poll(), 0u);  // nothing woke the receiver
  EXPECT_EQ(served, (std::vector<int>{1}));
  EXPECT_EQ(served_on, sender_id);
  // With the serve removed, 2 goes through the queue and wakes the fan-in. Dropping tx then closes
  // the channel, which lets the coroutine return.
  rx.serve_idle_sends(nullptr);
  tx.send(2);
  { auto gone = std::move(tx); }
  io.run();
  EXPECT_EQ(received, (std::vector<int>{2}));
}

// A serve may hold senders of another channel: the receiver's end lets them
// go, so that channel's receiver sees it close.
TEST(UnboundedChannel, TheReceiversEndDropsItsServe) {
  auto [out_tx, out_rx] = make_unbounded_channel<int>();
  {
    auto [tx, rx] = make_unbounded_channel<int>();
    // The serve holds its own copy of out_tx. Once the original is moved away below, that copy is
    // the only thing keeping the out channel open.
    rx.serve_idle_sends([out = out_tx](int& v) { return out.send(v); });
    { auto moved = std::move(out_tx); }
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(out_rx.try_receive(), 7);
    { auto end = std::move(rx); }
    EXPECT_FALSE(tx.send(8));
    // tx is still in scope, so it is the end of rx, not of the last sender, that released the
    // serve and its out_tx.
    EXPECT_TRUE(out_rx.closed());
  }
}

}  // namespace
}  // namespace tamsu::core::async
