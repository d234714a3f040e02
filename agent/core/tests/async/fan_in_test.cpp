#include "tamsu/core/async/fan_in.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

namespace tamsu::core::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = Deadline::Clock;

template <class Awaitable>
void run(asio::io_context& io, Awaitable body) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Three producers on two channels, two of them sharing one: every value
// arrives once, each producer's values in the order sent, and each channel
// reports its closure once, after its last value.
TEST(FanIn, ValuesFromProducerThreadsArriveOnceInOrder) {
  constexpr int kPerProducer = 3000;
  asio::io_context io;
  auto [numbers_tx, numbers] = make_unbounded_channel<std::pair<int, int>>();
  auto [words_tx, words] = make_unbounded_channel<std::string>();
  std::map<int, std::vector<int>> from_producer;
  std::vector<std::string> got_words;
  std::vector<std::size_t> closures;
  run(io, [&]() -> asio::awaitable<void> {
    FanIn sources(numbers, words);
    std::vector<std::thread> producers;
    for (int id = 0; id < 2; ++id) {
      producers.emplace_back([id, tx = numbers_tx] {
        for (int i = 0; i < kPerProducer; ++i) tx.send({id, i});
      });
    }
    producers.emplace_back([tx = std::move(words_tx)] {
      for (int i = 0; i < kPerProducer; ++i) tx.send(std::to_string(i));
    });
    { auto gone = std::move(numbers_tx); }
    while (closures.size() < 2) {
      auto item = co_await sources.next();
      if (item.index() == 0) {
        if (auto& v = std::get<0>(item)) {
          EXPECT_TRUE(sources.watching<0>());
          from_producer[v->first].push_back(v->second);
        } else {
          closures.push_back(0);
        }
      } else if (auto& w = std::get<1>(item)) {
        got_words.push_back(*w);
      } else {
        closures.push_back(1);
      }
    }
    for (auto& p : producers) p.join();
    EXPECT_FALSE(sources.try_next());
  }());
  std::vector<int> expected(kPerProducer);
  for (int i = 0; i < kPerProducer; ++i) expected[i] = i;
  EXPECT_EQ(from_producer[0], expected);
  EXPECT_EQ(from_producer[1], expected);
  ASSERT_EQ(got_words.size(), static_cast<std::size_t>(kPerProducer));
  EXPECT_EQ(got_words.front(), "0");
  EXPECT_EQ(got_words.back(), std::to_string(kPerProducer - 1));
  EXPECT_EQ(closures.size(), 2u);
}

// One source closing leaves the others watched; its closure comes once.
TEST(FanIn, AClosedSourceIsReportedOnceAndTheOthersGoOn) {
  asio::io_context io;
  auto [a_tx, a] = make_unbounded_channel<int>();
  auto [b_tx, b] = make_unbounded_channel<int>();
  FanIn sources(a, b);
  a_tx.send(1);
  { auto gone = std::move(a_tx); }
  auto first = sources.try_next();
  ASSERT_TRUE(first && first->index() == 0);
  EXPECT_EQ(std::get<0>(*first), 1);
  auto closed = sources.try_next();
  ASSERT_TRUE(closed && closed->index() == 0);
  EXPECT_FALSE(std::get<0>(*closed));
  EXPECT_FALSE(sources.watching<0>());
  EXPECT_FALSE(sources.try_next());

  std::vector<int> later;
  run(io, [&]() -> asio::awaitable<void> {
    std::thread sender([tx = std::move(b_tx)] { tx.send(2); });
    auto item = co_await sources.next();
    sender.join();
    EXPECT_EQ(item.index(), 1u);
    later.push_back(*std::get<1>(item));
    // The other's closure, then nothing left to watch.
    item = co_await sources.next();
    EXPECT_EQ(item.index(), 1u);
    EXPECT_FALSE(std::get<1>(item));
  }());
  EXPECT_EQ(later, std::vector<int>{2});
  EXPECT_FALSE(sources.watching<1>());
  EXPECT_FALSE(sources.try_next());
}

// A flooded source and a trickle: the ready sources are taken in turn.
TEST(FanIn, AFloodFromOneSourceNeverStarvesTheOthers) {
  auto [flood_tx, flood] = make_unbounded_channel<int>();
  auto [trickle_tx, trickle] = make_unbounded_channel<int>();
  Deadline passed{Clock::now() - 1ms};
  FanIn sources(flood, trickle, passed);
  for (int i = 0; i < 1000; ++i) flood_tx.send(i);
  trickle_tx.send(100);
  trickle_tx.send(101);
  std::vector<std::size_t> order;
  for (int i = 0; i < 8; ++i) order.push_back(sources.try_next()->index());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0, 2}));
  // A source's own values keep their order across the turns.
  passed.at.reset();
  EXPECT_EQ(std::get<0>(*sources.try_next()), 3);
  EXPECT_EQ(std::get<0>(*sources.try_next()), 4);
}

// A wait that is cancelled consumes nothing and leaves nothing parked: a value
// sent in the same round as the cancel is either returned or still queued.
TEST(FanIn, ACancelledWaitTakesNothing) {
  for (bool send_first : {false, true}) {
    SCOPED_TRACE(send_first ? "value then cancel" : "cancel then value");
    asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<int>();
    auto [other_tx, other] = make_unbounded_channel<int>();
    FanIn sources(rx, other);
    asio::cancellation_signal stop;
    std::optional<int> returned;
    bool aborted = false;
    auto wait = [&]() -> asio::awaitable<void> {
      try {
        auto item = co_await sources.next();
        returned = *std::get<0>(item);
      } catch (const asio::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    };
    asio::co_spawn(io, wait(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    io.poll();
    ASSERT_FALSE(returned || aborted);
    if (send_first) tx.send(7);
    stop.emit(asio::cancellation_type::terminal);
    if (!send_first) tx.send(7);
    io.run();
    ASSERT_NE(returned.has_value(), aborted);
    const auto queued = rx.try_receive();
    EXPECT_EQ(returned ? returned : queued, 7);
    EXPECT_FALSE(returned && queued);
    // The next wait is woken as usual.
    io.restart();
    std::optional<int> after;
    run(io, [&]() -> asio::awaitable<void> {
      std::thread sender([&] { other_tx.send(8); });
      auto item = co_await sources.next();
      sender.join();
      after = *std::get<1>(item);
    }());
    EXPECT_EQ(after, 8);
  }
}

// A deadline wakes a wait with nothing sent; a value that comes first wakes
// it before the deadline.
TEST(FanIn, ADeadlineIsASource) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_channel<int>();
  Deadline soon{Clock::now() + 20ms};
  const auto started = Clock::now();
  run(io, [&]() -> asio::awaitable<void> {
    FanIn sources(rx, soon);
    auto item = co_await sources.next();
    EXPECT_EQ(item.index(), 1u);
    EXPECT_GE(Clock::now(), *soon.at);
    soon.at = Clock::now() + 10s;
    std::thread sender([&tx = tx] { tx.send(3); });
    item = co_await sources.next();
    sender.join();
    EXPECT_EQ(std::get<0>(item), 3);
  }());
  EXPECT_LT(Clock::now() - started, 5s);
}

// A deadline that passes in the round a value arrives, while the wait is
// parked: both are handed out, one after the other.
TEST(FanIn, ADeadlineRacingAReadyValueLosesNothing) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<int>();
    Deadline tick{Clock::now() + 2ms};
    int values = 0, passes = 0;
    run(io, [&]() -> asio::awaitable<void> {
      FanIn sources(rx, tick);
      std::thread sender([&, at = *tick.at] {
        std::this_thread::sleep_until(at);
        tx.send(9);
      });
      while (values == 0 || passes == 0) {
        auto item = co_await sources.next();
        if (item.index() == 0) {
          EXPECT_EQ(std::get<0>(item), 9);
          ++values;
        } else {
          ++passes;
          tick.at.reset();
        }
      }
      sender.join();
      EXPECT_FALSE(sources.try_next());
    }());
    EXPECT_EQ(values, 1);
    EXPECT_EQ(passes, 1);
  }
}

// `ready` takes nothing, so it may lose a race to an outside timer (or win it
// in a nested select) with every value still there for the take after.
TEST(FanIn, ReadyRacedAgainstATimerKeepsTheValues) {
  asio::io_context io;
  auto [a_tx, a] = make_unbounded_channel<int>();
  auto [b_tx, b] = make_unbounded_channel<int>();
  run(io, [&]() -> asio::awaitable<void> {
    FanIn sources(a, b);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer soon(executor, Clock::now() + 5ms);
    asio::steady_timer later(executor, Clock::now() + 5ms);
    std::thread sender([&] {
      std::this_thread::sleep_for(5ms);
      a_tx.send(1);
      b_tx.send(2);
    });
    auto ready = sources.ready();
    auto first = soon.async_wait(asio::use_awaitable);
    auto second = later.async_wait(asio::use_awaitable);
    co_await (std::move(first) || std::move(ready) || std::move(second));
    sender.join();
    std::vector<int> got;
    while (auto item = sources.try_next())
      got.push_back(item->index() == 0 ? *std::get<0>(*item) : *std::get<1>(*item));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }());
}

}  // namespace
}  // namespace tamsu::core::async
