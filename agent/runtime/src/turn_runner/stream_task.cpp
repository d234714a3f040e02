#include "stream_task.hpp"

#include <mutex>
#include <utility>

#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::turn_runner {

namespace {
using Clock = std::chrono::steady_clock;
struct End {};
struct CancelWake {};
struct DeclineWake {};
using Item = std::variant<End, CancelWake, DeclineWake>;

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
  State(core::async::UnboundedSender<Item> tx, core::async::UnboundedReceiver<Item> rx, Intake take)
      : sender(std::move(tx)), receiver(std::move(rx)), intake(std::move(take)) {}

  // Hands an event to the intake while it is open; false once it is not.
  bool take(provider::StreamEvent& event) {
    {
      std::lock_guard lock(intake_mutex);
      if (!intake) return false;
      last_arrival = Clock::now();
      if (intake(event)) return true;
      intake = nullptr;
    }
    sender.send(DeclineWake{});
    return false;
  }

  Clock::time_point arrived() {
    std::lock_guard lock(intake_mutex);
    return last_arrival;
  }

  core::async::UnboundedSender<Item> sender;
  core::async::UnboundedReceiver<Item> receiver;
  core::CancellationToken stream_cancel;
  core::CancelRegistration turn_wake;
  bool ended = false;

  std::mutex intake_mutex;
  Intake intake;  // empty once ended
  Clock::time_point last_arrival = Clock::now();

  std::mutex mutex;
  std::optional<std::string> failure;  // set by the stream job before its events close
};

StreamTask StreamTask::start(provider::ProviderHandle provider, provider::CompletionRequest request,
                             provider::RequestOptions options, const core::CancellationToken& turn_cancel,
                             Intake intake) {
  auto [tx, rx] = core::async::make_unbounded_channel<Item>();
  auto state = std::make_shared<State>(std::move(tx), std::move(rx), std::move(intake));
  state->stream_cancel = turn_cancel.child();
  options.cancel = state->stream_cancel;
  state->turn_wake = turn_cancel.on_cancel([sender = state->sender] { sender.send(CancelWake{}); });

  // Each event is taken on the stream's thread; the end follows the last.
  auto deliver = [state](provider::StreamEvent event) { return state->take(event); };
  auto closed = [sender = state->sender] { sender.send(End{}); };
  auto events = std::make_shared<std::optional<provider::EventSender>>(
      provider::make_event_sink(std::move(deliver), std::move(closed)));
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
    events->reset();  // End follows the last event once no copy of the sender is left
  };
  tools::post_blocking(std::move(stream_job));
  return StreamTask(std::move(state));
}

StreamTask::StreamTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
StreamTask::StreamTask(StreamTask&&) noexcept = default;
StreamTask& StreamTask::operator=(StreamTask&&) noexcept = default;
StreamTask::~StreamTask() {
  if (!state_) return;
  end_intake();
  if (!state_->ended) state_->stream_cancel.cancel();
}

asio::awaitable<StreamTask::Outcome> StreamTask::wait(std::optional<std::chrono::milliseconds> silence) {
  for (;;) {
    if (state_->ended) co_return Closed{};
    // A fan-in's wake-up goes from the waking thread straight to this
    // executor. It is made here, not kept in the state, as the stream's job
    // may outlive the executor.
    core::async::Deadline quiet;
    if (silence) quiet.at = state_->arrived() + *silence;
    core::async::FanIn sources(state_->receiver, quiet);
    auto picked = co_await sources.next();
    if (picked.index() == 1) {
      // Events kept coming: the limit runs from the last.
      if (Clock::now() < state_->arrived() + *silence) continue;
      co_return Silent{};
    }
    auto& item = std::get<0>(picked);
    if (!item || std::holds_alternative<End>(*item)) {
      state_->ended = true;
      co_return Closed{};
    }
    if (std::holds_alternative<CancelWake>(*item)) co_return Cancelled{};
    co_return Declined{};
  }
}

void StreamTask::end_intake() {
  Intake ended;
  std::lock_guard lock(state_->intake_mutex);
  ended = std::exchange(state_->intake, nullptr);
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
