#pragma once
// Provider-neutral pieces of a streamed response, the unbounded channel that
// carries them, and their fold into a whole answer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/usage.hpp"
#include "tamsu/provider/error.hpp"

namespace tamsu::provider {

namespace events {

struct TextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ToolCallStart {
  std::string id;
  std::string name;
};
struct ToolCallArgsDelta {
  std::string id;
  std::string fragment;
};
struct ToolCallEnd {
  std::string id;
};
// A tool the provider runs itself (hosted web search).
struct ServerToolStart {
  std::string id;
  std::string name;
};
struct ServerToolArgsDelta {
  std::string id;
  std::string fragment;
};
struct ServerToolEnd {
  std::string id;
};
struct ServerToolResult {
  std::string id;
  std::string name;
  // The provider's result block; shared so that events stay cheap to copy.
  std::shared_ptr<const nlohmann::json> content;
  bool is_error = false;
};
// Token usage of the response; `input` counts only the uncached input.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  core::types::CacheMetricsSource cache_metrics_source = core::types::CacheMetricsSource::Unknown;
};
// The provider signalled the end of the message.
struct Stop {};
// The stream failed after the request was accepted.
struct Error {
  ProviderError error;
};

}  // namespace events

using StreamEvent =
    std::variant<events::TextDelta, events::ThinkingDelta, events::ToolCallStart, events::ToolCallArgsDelta,
                 events::ToolCallEnd, events::ServerToolStart, events::ServerToolArgsDelta, events::ServerToolEnd,
                 events::ServerToolResult, events::Usage, events::Stop, events::Error>;

namespace detail {
struct EventChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<StreamEvent> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // A sink's: each event handed on at once, and its end once the last sender is gone.
  std::function<bool(StreamEvent)> deliver;
  std::function<void()> closed;
};
}  // namespace detail

// The sending end; copies share the channel, which closes once every copy is gone.
class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(const EventSender& other);
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Never waits. False when the receiver is gone; the event is dropped then.
  bool send(StreamEvent event) const;

 private:
  friend std::pair<EventSender, class EventReceiver> make_event_channel();
  friend EventSender make_event_sink(std::function<bool(StreamEvent)> deliver, std::function<void()> closed);
  explicit EventSender(std::shared_ptr<detail::EventChannelState> state);
  void release();
  std::shared_ptr<detail::EventChannelState> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  ~EventReceiver();

  // Waits for the next event; none once the channel is closed and drained.
  std::optional<StreamEvent> recv();
  // The next event if one is queued.
  std::optional<StreamEvent> try_recv();
  // Waits until closed and returns everything that arrived, in order.
  std::vector<StreamEvent> drain();

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel();
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EventChannelState> state_;
};

std::pair<EventSender, EventReceiver> make_event_channel();

// A sender with no queue: each event goes to `deliver` on the sending thread
// (copies may call it at once from several), which answers as `send` does;
// `closed` runs once, after the last copy is gone. No thread waits between a
// sender and whatever `deliver` wakes.
EventSender make_event_sink(std::function<bool(StreamEvent)> deliver, std::function<void()> closed);

struct CollectedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the argument fragments joined
  bool operator==(const CollectedToolCall&) const = default;
};

struct CollectedResponse {
  std::string text;
  std::string thinking;
  std::vector<CollectedToolCall> tool_calls;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  core::types::CacheMetricsSource cache_metrics_source = core::types::CacheMetricsSource::Unknown;

  // Texts appended, tool calls gathered, the last usage kept (each Usage a
  // client sends holds every count of the response so far); Stop, Error and
  // the server-tool events are passed over (callers look for Error first).
  static CollectedResponse from_events(const std::vector<StreamEvent>& events);
};

// The token counts of one response as its usage reports arrive, in the
// service's own terms (a client derives the uncached input when it sends).
// Services spread the counts over several reports (Anthropic gives input and
// cache counts at the start and only the output at the end), so a count that
// a later report does not carry keeps the value an earlier one gave.
struct UsageTally {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
};

}  // namespace tamsu::provider
