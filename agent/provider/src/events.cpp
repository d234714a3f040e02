/*
 * Carries stream events from producers to one consumer through a shared, mutex-guarded state. Each
 * live EventSender is counted there, and when the count reaches zero the receiver drains what is
 * queued and then sees the end. A sink uses the same sender type but hands events straight to a
 * callback, bypassing the queue. A finished list of events can be folded into one
 * CollectedResponse.
 */
#include "tamsu/provider/events.hpp"

#include <nlohmann/json.hpp>

namespace tamsu::provider {

EventSender::EventSender(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

// The count stays as it is, because the moved-from sender loses its state and its release does
// nothing.
EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(const EventSender& other) {
  if (this != &other) {
    EventSender copy(other);
    release();
    state_ = std::move(copy.state_);
  }
  return *this;
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // A receiver blocked in recv must wake to notice that the count has reached zero.
  state_->ready.notify_all();
  // The callback runs after the lock is dropped, so it may take its time or touch the channel
  // without deadlock.
  if (last && state_->closed) state_->closed();
  state_.reset();
}

bool EventSender::send(StreamEvent event) const {
  if (!state_) return false;
  if (state_->deliver) return state_->deliver(std::move(event));
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(event));
  }
  state_->ready.notify_one();
  return true;
}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // From here on send returns false, which tells producers that nobody is listening.
  state_->receiver_gone = true;
  state_->queue.clear();
}

std::optional<StreamEvent> EventReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // An empty queue after the wait means all senders are gone; events queued before that are still
  // delivered first.
  if (state_->queue.empty()) return std::nullopt;
  StreamEvent e = std::move(state_->queue.front());
  state_->queue.pop_front();
  return e;
}

std::optional<StreamEvent> EventReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  StreamEvent e = std::move(state_->queue.front());
  state_->queue.pop_front();
  return e;
}

// Blocks until the last sender is released, so a caller still holding one would wait forever.
std::vector<StreamEvent> EventReceiver::drain() {
  std::vector<StreamEvent> out;
  while (auto e = recv()) out.push_back(std::move(*e));
  return out;
}

std::pair<EventSender, EventReceiver> make_event_channel() {
  auto state = std::make_shared<detail::EventChannelState>();
  EventSender sender(state);
  return {std::move(sender), EventReceiver(std::move(state))};
}

EventSender make_event_sink(std::function<bool(StreamEvent)> deliver, std::function<void()> closed) {
  auto state = std::make_shared<detail::EventChannelState>();
  state->deliver = std::move(deliver);
  state->closed = std::move(closed);
  return EventSender(std::move(state));
}

CollectedResponse CollectedResponse::from_events(const std::vector<StreamEvent>& list) {
  CollectedResponse r;
  for (const auto& event : list) {
    if (auto* t = std::get_if<events::TextDelta>(&event)) {
      r.text += t->text;
    } else if (auto* th = std::get_if<events::ThinkingDelta>(&event)) {
      r.thinking += th->text;
    } else if (auto* start = std::get_if<events::ToolCallStart>(&event)) {
      r.tool_calls.push_back({start->id, start->name, {}});
    } else if (auto* delta = std::get_if<events::ToolCallArgsDelta>(&event)) {
      // A fragment goes to the first call with its id; one without a matching start is dropped.
      for (auto& call : r.tool_calls) {
        if (call.id == delta->id) {
          call.arguments += delta->fragment;
          break;
        }
      }
    } else if (auto* u = std::get_if<events::Usage>(&event)) {
      // Each usage event replaces the earlier figures, so they must be running totals, not
      // increments.
      r.input = u->input;
      r.output = u->output;
      r.cache_read = u->cache_read;
      r.cache_write = u->cache_write;
      r.cache_metrics_source = u->cache_metrics_source;
    }
  }
  return r;
}

}  // namespace tamsu::provider
