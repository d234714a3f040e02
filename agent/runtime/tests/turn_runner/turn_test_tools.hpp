#pragma once
// Small tools for the turn tests: tools that throw, that wait for the turn's
// cancellation, and tools that only answer when they run side by side.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::turn_runner::test {

class NamedTestTool : public tools::Tool {
 public:
  explicit NamedTestTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "test tool"; }
  nlohmann::json parameters_schema() const override { return {{"type", "object"}}; }

 private:
  std::string name_;
};

// Throws a std::runtime_error, or with `foreign` a value of no exception type.
class ThrowingTool : public NamedTestTool {
 public:
  ThrowingTool(std::string name, bool foreign) : NamedTestTool(std::move(name)), foreign_(foreign) {}
  asio::awaitable<tools::ToolResult> execute(nlohmann::json, const tools::ToolContext&,
                                             core::CancellationToken) const override {
    if (foreign_) throw 42;
    throw std::runtime_error("the tool broke");
    co_return tools::ToolResult{};
  }

 private:
  bool foreign_;
};

// Signals that it runs, then waits on the blocking pool until the turn is
// cancelled and answers "stopped early".
class WaitForCancelTool : public NamedTestTool {
 public:
  struct Started {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
  };
  WaitForCancelTool(std::shared_ptr<Started> started) : NamedTestTool("wait_cancel"), started_(std::move(started)) {}

  asio::awaitable<tools::ToolResult> execute(nlohmann::json, const tools::ToolContext&,
                                             core::CancellationToken cancel) const override {
    {
      std::lock_guard lock(started_->mutex);
      started_->started = true;
    }
    started_->cv.notify_all();
    auto wait = [cancel] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!cancel.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return cancel.is_cancelled();
    };
    const bool cancelled = co_await tools::run_blocking(std::move(wait));
    co_return tools::text_result_with(cancelled ? "stopped early" : "never cancelled", std::nullopt, true);
  }

 private:
  std::shared_ptr<Started> started_;
};

// Two of these meet: each counts itself in and waits (at most 10 s) until
// `expected` have arrived, so they only both answer "together" when the
// batch runs them at the same time. `linger` keeps one running a little
// longer after the meeting.
class MeetingTool : public NamedTestTool {
 public:
  struct Room {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
  };
  MeetingTool(std::string name, std::shared_ptr<Room> room, int expected, std::chrono::milliseconds linger)
      : NamedTestTool(std::move(name)), room_(std::move(room)), expected_(expected), linger_(linger) {}

  asio::awaitable<tools::ToolResult> execute(nlohmann::json, const tools::ToolContext&,
                                             core::CancellationToken) const override {
    auto meet = [room = room_, expected = expected_, linger = linger_] {
      std::unique_lock lock(room->mutex);
      ++room->arrived;
      room->cv.notify_all();
      const bool met = room->cv.wait_for(lock, std::chrono::seconds(10), [&] { return room->arrived >= expected; });
      lock.unlock();
      std::this_thread::sleep_for(linger);
      return met;
    };
    const bool met = co_await tools::run_blocking(std::move(meet));
    co_return tools::text_result_with(met ? "together" : "alone");
  }

 private:
  std::shared_ptr<Room> room_;
  int expected_;
  std::chrono::milliseconds linger_;
};

}  // namespace tamsu::runtime::turn_runner::test
