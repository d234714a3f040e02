// The shared session connection: one holder at a time, waiters served in
// order, and a waiter suspends its coroutine rather than the thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/session/schema.hpp"
#include "tamsu/session/shared_connection.hpp"

namespace tamsu::session {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> hold(SessionConnection shared, std::string name, std::chrono::milliseconds for_,
                           std::vector<std::string>& log) {
  auto guard = co_await shared->lock();
  log.push_back(name + " in");
  guard.conn().exec("SELECT 1");
  asio::steady_timer timer(co_await asio::this_coro::executor, for_);
  co_await timer.async_wait(asio::use_awaitable);
  log.push_back(name + " out");
}

asio::awaitable<void> bystander(std::vector<std::string>& log) {
  log.push_back("bystander");
  co_return;
}

TEST(SharedConnection, OneHolderAtATimeInArrivalOrder) {
  auto shared = SharedConnection::make(open_memory());
  std::vector<std::string> log;
  asio::io_context io;  // one thread: a waiter that blocked it would stall everything
  asio::co_spawn(io, hold(shared, "a", 30ms, log), asio::detached);
  asio::co_spawn(io, hold(shared, "b", 1ms, log), asio::detached);
  asio::co_spawn(io, hold(shared, "c", 1ms, log), asio::detached);
  asio::co_spawn(io, bystander(log), asio::detached);
  io.run();
  auto bystander_at = std::find(log.begin(), log.end(), "bystander");
  ASSERT_NE(bystander_at, log.end());
  EXPECT_LT(bystander_at - log.begin(), std::find(log.begin(), log.end(), "a out") - log.begin());
  log.erase(bystander_at);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));

  // The permit came back: it can be taken again.
  log.clear();
  asio::io_context again;
  asio::co_spawn(again, hold(shared, "d", 1ms, log), asio::detached);
  again.run();
  EXPECT_EQ(log, (std::vector<std::string>{"d in", "d out"}));
}

}  // namespace
}  // namespace tamsu::session
