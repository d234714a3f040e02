#include "stream_task.hpp"

#include <mutex>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::turn_runner {

namespace {
struct End {};
struct CancelWake {};
using Item = std::variant<provider::StreamEvent, End, CancelWake>;

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic payload";
  }
}
}  // namespace

struct StreamTask::State {
  State(core::async::UnboundedSender<Item> tx, core::async::UnboundedReceiver<Item> rx)
      : sender(std::move(tx)), receiver(std::move(rx)) {}

  core::async::UnboundedSender<Item> sender;
  core::async::UnboundedReceiver<Item> receiver;
  core::CancellationToken stream_cancel;
  core::CancelRegistration turn_wake;
  bool ended = false;

  std::mutex mutex;
  std::optional<std::string> failure;  // set by the stream job before its events close
};

StreamTask StreamTask::start(provider::ProviderHandle provider, provider::CompletionRequest request,
                             provider::RequestOptions options, const core::CancellationToken& turn_cancel) {
  auto [tx, rx] = core::async::make_unbounded_channel<Item>();
  auto state = std::make_shared<State>(std::move(tx), std::move(rx));
  state->stream_cancel = turn_cancel.child();
  options.cancel = state->stream_cancel;
  state->turn_wake = turn_cancel.on_cancel([sender = state->sender] { sender.send(CancelWake{}); });

  auto [events_tx, events_rx] = provider::make_event_channel();
  auto events = std::make_shared<std::optional<provider::EventSender>>(std::move(events_tx));
  auto stream_job = [state, provider = std::move(provider), request = std::move(request), options = std::move(options),
                     events]() mutable {
    std::optional<std::string> failure;
    try {
      if (auto error = provider->stream(std::move(request), std::move(options), **events)) failure = error->display();
    } catch (...) {
      failure = "provider stream panicked: " + exception_text(std::current_exception());
    }
    {
      std::lock_guard lock(state->mutex);
      state->failure = std::move(failure);
    }
    events->reset();  // closes the provider channel: the pump sends End after the last event
  };
  auto receiver = std::make_shared<provider::EventReceiver>(std::move(events_rx));
  auto pump_job = [receiver, sender = state->sender] {
    while (auto event = receiver->recv()) sender.send(Item(std::move(*event)));
    sender.send(End{});
  };
  tools::post_blocking(std::move(pump_job));
  tools::post_blocking(std::move(stream_job));
  return StreamTask(std::move(state));
}

StreamTask::StreamTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
StreamTask::StreamTask(StreamTask&&) noexcept = default;
StreamTask& StreamTask::operator=(StreamTask&&) noexcept = default;
StreamTask::~StreamTask() {
  if (state_ && !state_->ended) state_->stream_cancel.cancel();
}

asio::awaitable<StreamTask::Next> StreamTask::next(std::optional<std::chrono::milliseconds> silence) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (state_->ended) co_return Closed{};
    std::optional<Item> item;
    if (silence) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *silence);
      auto receive = state_->receiver.receive();
      auto elapse = timer.async_wait(asio::use_awaitable);
      auto first = co_await (std::move(receive) || std::move(elapse));
      if (first.index() == 1) co_return Silent{};
      item = std::move(std::get<0>(first));
    } else {
      item = co_await state_->receiver.receive();
    }
    if (!item || std::holds_alternative<End>(*item)) {
      state_->ended = true;
      co_return Closed{};
    }
    if (std::holds_alternative<CancelWake>(*item)) co_return Cancelled{};
    co_return Event{std::move(std::get<provider::StreamEvent>(*item))};
  }
}

std::optional<provider::StreamEvent> StreamTask::try_next() {
  while (!state_->ended) {
    auto item = state_->receiver.try_receive();
    if (!item) return std::nullopt;
    if (std::holds_alternative<End>(*item)) {
      state_->ended = true;
      return std::nullopt;
    }
    if (auto* event = std::get_if<provider::StreamEvent>(&*item)) return std::move(*event);
  }
  return std::nullopt;
}

void StreamTask::abort() { state_->stream_cancel.cancel(); }

asio::awaitable<std::optional<std::string>> StreamTask::finish() {
  while (!state_->ended) {
    auto item = co_await state_->receiver.receive();
    if (!item || std::holds_alternative<End>(*item)) state_->ended = true;
  }
  std::lock_guard lock(state_->mutex);
  co_return state_->failure;
}

}  // namespace tamsu::runtime::turn_runner
