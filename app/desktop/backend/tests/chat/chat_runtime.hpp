#pragma once
// A multi-threaded runtime for chat engine tests, as the desktop runs its
// commands: coroutines run to their end on it, and what they spawn (turn
// tasks, lease watchdogs) goes on running until the runtime is dropped.

#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

namespace tamsu::desktop::chat::test {

class ChatRuntime {
 public:
  ChatRuntime() = default;
  ChatRuntime(const ChatRuntime&) = delete;
  ChatRuntime& operator=(const ChatRuntime&) = delete;
  ~ChatRuntime() {
    pool_.stop();
    pool_.join();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> done;
    auto result = done.get_future();
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    asio::co_spawn(pool_, wrapped(std::move(op)), [&done](std::exception_ptr e, std::optional<T> value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(*value));
      }
    });
    return result.get();
  }

  void run(asio::awaitable<void> op) {
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(pool_, std::move(op), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    result.get();
  }

  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_{4};
};

// The sentence of what `f` throws, or "<none>".
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

}  // namespace tamsu::desktop::chat::test
