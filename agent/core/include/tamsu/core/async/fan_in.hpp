#pragma once
// One wait over several sources: unbounded channels (many senders each) and
// deadlines. `next()` yields which source had something, as the variant's
// index: a channel's value, its closure (an empty optional, reported once, after
// which the channel is no longer watched) or a passed deadline.
//
// Nothing is ever dropped. The wait parks one shared wake-up on every
// watched channel and on one timer, and takes nothing; values are taken only
// after the waiting coroutine has resumed, with no suspension between the take
// and the return. A cancelled wait therefore consumes nothing. `ready()` may
// be raced against anything; `next()` must not be a branch of `||` (the
// losing branch's result is discarded), which is why deadlines are sources.
//
// Fair: the sources with something ready are taken in turn (round robin from
// the one after the last taken), so a flooded source never starves another.
//
// The fan-in borrows its sources; they outlive it. It has one consumer, on one
// executor at a time, like the channels themselves.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/steady_timer.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"

namespace tamsu::core::async {

// A time as a fan-in source: due once `at` has passed, never while it is
// empty. The owner moves or clears it; taking it changes nothing.
struct Deadline {
  using Clock = std::chrono::steady_clock;
  // What the fan-in yields for it.
  struct Passed {};

  std::optional<Clock::time_point> at;

  bool due(Clock::time_point now) const { return at && now >= *at; }
};

namespace detail {

template <class Source>
struct FanInItem;
template <class T>
struct FanInItem<UnboundedReceiver<T>> {
  using type = std::optional<T>;
};
template <>
struct FanInItem<Deadline> {
  using type = Deadline::Passed;
};

// One wake-up shared by a wait's channels, its timer and its cancellation
// slot: the first ring completes the wait, later ones find it rung. A ring that
// comes while the wait is still being set up is held until `arm`.
class FanInWake {
 public:
  void ring(asio::error_code ec) {
    std::function<void(asio::error_code)> complete;
    {
      std::lock_guard lock(mutex_);
      if (rung_) return;
      rung_ = true;
      if (!complete_) {
        early_ = ec;
        return;
      }
      complete = std::move(complete_);
    }
    complete(ec);
  }

  void arm(std::function<void(asio::error_code)> complete) {
    asio::error_code ec;
    {
      std::lock_guard lock(mutex_);
      if (!rung_) {
        complete_ = std::move(complete);
        return;
      }
      ec = early_;
    }
    complete(ec);
  }

 private:
  std::mutex mutex_;
  bool rung_ = false;
  asio::error_code early_;
  std::function<void(asio::error_code)> complete_;
};

}  // namespace detail

template <class... Sources>
class FanIn {
  static_assert(sizeof...(Sources) > 0);

 public:
  using Item = std::variant<typename detail::FanInItem<Sources>::type...>;
  static constexpr std::size_t kSources = sizeof...(Sources);

  explicit FanIn(Sources&... sources) : sources_(&sources...) { watched_.fill(true); }
  FanIn(const FanIn&) = delete;
  FanIn& operator=(const FanIn&) = delete;

  // The next thing a source has, without waiting.
  std::optional<Item> try_next() {
    std::optional<Item> out;
    for (std::size_t k = 1; k <= kSources; ++k) {
      if (take_at((last_ + k) % kSources, out, std::index_sequence_for<Sources...>{})) break;
    }
    return out;
  }

  // Completes once `try_next` has something, taking nothing. Cancellation
  // throws operation_aborted. With nothing left to watch it waits until
  // cancelled.
  asio::awaitable<void> ready() {
    for (;;) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
      if (has_ready()) co_return;
      asio::error_code ec;
      co_await async_wake(asio::redirect_error(asio::use_awaitable, ec));
      timer_->cancel();
      withdraw(std::index_sequence_for<Sources...>{});
      if (ec) throw asio::system_error(ec);
    }
  }

  // Waits for the next thing and takes it.
  asio::awaitable<Item> next() {
    for (;;) {
      if (auto item = try_next()) co_return std::move(*item);
      co_await ready();
    }
  }

  // False once a channel's closure was reported or the source was dropped.
  template <std::size_t I>
  bool watching() const {
    return watched_[I];
  }
  // Leaves a source alone from now on (a closure carried over from another
  // wait, input ignored after a cancel).
  template <std::size_t I>
  void stop_watching() {
    watched_[I] = false;
  }

 private:
  using Tuple = std::tuple<Sources...>;
  template <std::size_t I>
  using SourceAt = std::tuple_element_t<I, Tuple>;
  template <std::size_t I>
  static constexpr bool kIsDeadline = std::is_same_v<SourceAt<I>, Deadline>;

  template <std::size_t... I>
  bool take_at(std::size_t i, std::optional<Item>& out, std::index_sequence<I...>) {
    return ((i == I && take<I>(out)) || ...);
  }

  template <std::size_t I>
  bool take(std::optional<Item>& out) {
    if (!watched_[I]) return false;
    auto& source = *std::get<I>(sources_);
    if constexpr (kIsDeadline<I>) {
      if (!source.due(Deadline::Clock::now())) return false;
      out.emplace(std::in_place_index<I>, Deadline::Passed{});
    } else if (auto value = source.try_receive()) {
      out.emplace(std::in_place_index<I>, std::move(*value));
    } else if (source.closed()) {
      watched_[I] = false;
      out.emplace(std::in_place_index<I>, std::nullopt);
    } else {
      return false;
    }
    last_ = I;
    return true;
  }

  template <std::size_t I>
  bool ready_at(Deadline::Clock::time_point now) const {
    if (!watched_[I]) return false;
    const auto& source = *std::get<I>(sources_);
    if constexpr (kIsDeadline<I>) {
      return source.due(now);
    } else {
      std::lock_guard lock(source.state_->mutex);
      return !source.state_->items.empty() || source.state_->senders == 0;
    }
  }

  bool has_ready() const {
    return [this]<std::size_t... I>(std::index_sequence<I...>) {
      const auto now = Deadline::Clock::now();
      return (this->ready_at<I>(now) || ...);
    }
    (std::index_sequence_for<Sources...>{});
  }

  std::optional<Deadline::Clock::time_point> earliest_deadline() const {
    std::optional<Deadline::Clock::time_point> earliest;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto consider = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if constexpr (kIsDeadline<J>) {
          const auto& at = std::get<J>(sources_)->at;
          if (watched_[J] && at && (!earliest || *at < *earliest)) earliest = *at;
        }
      };
      (consider(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::index_sequence_for<Sources...>{});
    return earliest;
  }

  // Parks the wake-up on a watched channel, or rings it when the channel
  // already holds something.
  template <std::size_t I>
  void park(const std::shared_ptr<detail::FanInWake>& wake) {
    if constexpr (!kIsDeadline<I>) {
      if (!watched_[I]) return;
      auto& state = *std::get<I>(sources_)->state_;
      std::unique_lock lock(state.mutex);
      if (!state.items.empty() || state.senders == 0) {
        lock.unlock();
        wake->ring({});
        return;
      }
      state.waiter = [wake](asio::error_code) { wake->ring({}); };
      state.waiter_owner = wake.get();
      // Waiting, the consumer holds nothing of this channel.
      state.in_hand = false;
    }
  }

  // Takes back the wake-ups the channels still hold after a wait.
  template <std::size_t... I>
  void withdraw(std::index_sequence<I...>) {
    auto one = [this]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      if constexpr (!kIsDeadline<J>) {
        auto& state = *std::get<J>(sources_)->state_;
        std::lock_guard lock(state.mutex);
        if (state.waiter_owner == owner_) state.take_waiter();
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    owner_ = nullptr;
  }

  // Completes once a watched channel may hold something or closed, the
  // earliest deadline passed, or with operation_aborted when cancelled.
  template <class Token>
  auto async_wake(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor = asio::get_associated_executor(handler, asio::system_executor());
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto wake = std::make_shared<detail::FanInWake>();
          owner_ = wake.get();
          [&]<std::size_t... I>(std::index_sequence<I...>) { (park<I>(wake), ...); }
          (std::index_sequence_for<Sources...>{});
          // Always armed, at the end of time when there is no deadline: the
          // timer's handler keeps the wake-up alive, and the context drops it
          // if the wait is abandoned at shutdown.
          if (!timer_) timer_.emplace(executor);
          timer_->expires_at(earliest_deadline().value_or(Deadline::Clock::time_point::max()));
          timer_->async_wait([wake](asio::error_code ec) {
            if (!ec) wake->ring({});
          });
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(wake)](asio::cancellation_type) {
              if (auto w = weak.lock()) w->ring(asio::error::operation_aborted);
            });
          }
          auto work = asio::make_work_guard(executor);
          wake->arm([shared, executor, work, slot](asio::error_code ec) mutable {
            asio::post(executor, [shared, slot, ec]() mutable {
              if (slot.is_connected()) slot.clear();
              (*shared)(ec);
            });
          });
        },
        token);
  }

  std::tuple<Sources*...> sources_;
  std::array<bool, kSources> watched_{};
  std::size_t last_ = kSources - 1;
  std::optional<asio::steady_timer> timer_;
  const void* owner_ = nullptr;
};

}  // namespace tamsu::core::async
