#pragma once
// Races a piece of work against the cancellation of a token and a deadline,
// whichever comes first. When the wait ends early the work is left to finish
// on its own and its result is dropped, so the caller is never held by work
// that cannot be interrupted (a name lookup, a transfer winding down).
//
// Work left behind may outlive the waiting coroutine and the event loop it
// ran on (a one-shot command runs one loop per call). So all that the work
// touches when it ends is a shared RaceGate holding nothing of the loop: the
// waiter parks its continuation there with a claim on the loop's work (the
// loop cannot end while it waits), and whoever ends the race first takes the
// continuation and posts it. A later finish finds the race over and touches
// nothing else.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::tools {

enum class RaceEnd { Done, Cancelled, TimedOut };

template <class R>
struct RaceResult {
  RaceEnd end = RaceEnd::Done;
  std::optional<R> value;  // set when the work finished first
};

template <class R>
class RaceGate {
 public:
  // The work's outcome; dropped when the race is already over.
  void deliver(R value) {
    end_with(RaceEnd::Done, [&] { value_.emplace(std::move(value)); });
  }
  void deliver_error(std::exception_ptr error) {
    end_with(RaceEnd::Done, [&] { error_ = std::move(error); });
  }
  void finish(RaceEnd end) {
    end_with(end, [] {});
  }

  // The work's value (or its exception) once the race ended with Done.
  R take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

  // Called once, by the waiting operation.
  template <class Handler>
  void park(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto parked = std::make_unique<ParkedHandler<Handler>>(std::move(handler), asio::make_work_guard(executor));
    std::optional<RaceEnd> ended;
    {
      std::lock_guard lock(mutex_);
      if (end_) {
        ended = end_;
      } else {
        parked_ = std::move(parked);
      }
    }
    if (ended) parked->resume(*ended);
  }

 private:
  struct Parked {
    virtual ~Parked() = default;
    virtual void resume(RaceEnd end) = 0;
  };

  template <class Handler>
  struct ParkedHandler final : Parked {
    using Work = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
    ParkedHandler(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
    // Posted, never run here: this may be a thread of the blocking pool.
    void resume(RaceEnd end) override {
      auto executor = work.get_executor();
      asio::post(executor, [h = std::move(handler), end]() mutable { std::move(h)(end); });
      work.reset();
    }
    Handler handler;
    Work work;
  };

  template <class Store>
  void end_with(RaceEnd end, Store store) {
    std::unique_ptr<Parked> parked;
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      store();
      end_ = end;
      parked = std::move(parked_);
    }
    if (parked) parked->resume(end);
  }

  std::mutex mutex_;
  std::optional<RaceEnd> end_;
  std::optional<R> value_;
  std::exception_ptr error_;
  std::unique_ptr<Parked> parked_;
};

// The first end of the race, on the awaiting coroutine's executor.
template <class R>
auto async_race_end(const std::shared_ptr<RaceGate<R>>& gate) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(RaceEnd)>(
      [gate](auto handler) { gate->park(std::move(handler)); }, asio::use_awaitable);
}

// Runs `start(gate)`, which sets the work going and has it deliver to the
// gate, then waits for the work, the token or the deadline. A work failure
// passes its exception on when the work finishes first.
template <class R, class Start>
asio::awaitable<RaceResult<R>> race(Start start, core::CancellationToken cancel,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  RaceResult<R> out;
  if (cancel.is_cancelled()) {
    out.end = RaceEnd::Cancelled;
    co_return out;
  }
  auto gate = std::make_shared<RaceGate<R>>();
  auto executor = co_await asio::this_coro::executor;
  // The timer and the registration stay with this frame: they are ended
  // here, on the loop, before the frame goes.
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(executor, *deadline);
    timer->async_wait([gate](const asio::error_code& error) {
      if (!error) gate->finish(RaceEnd::TimedOut);
    });
  }
  auto registration = cancel.on_cancel([gate] { gate->finish(RaceEnd::Cancelled); });
  start(gate);
  out.end = co_await async_race_end(gate);
  registration.reset();
  if (timer) timer->cancel();
  if (out.end == RaceEnd::Done) out.value.emplace(gate->take());
  co_return out;
}

// A blocking job on the blocking pool, raced as above. The job holds what it
// uses (copies and shared handles), since it may outlive the call.
template <class F>
auto race_blocking(F job, core::CancellationToken cancel, std::optional<std::chrono::steady_clock::time_point> deadline)
    -> asio::awaitable<RaceResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto start = [job = std::move(job)](const std::shared_ptr<RaceGate<R>>& gate) mutable {
    post_blocking([gate, job = std::move(job)]() mutable {
      try {
        gate->deliver(job());
      } catch (...) {
        gate->deliver_error(std::current_exception());
      }
    });
  };
  co_return co_await race<R>(std::move(start), std::move(cancel), deadline);
}

}  // namespace tamsu::tools
