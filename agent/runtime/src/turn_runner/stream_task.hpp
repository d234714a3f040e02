#pragma once
// One provider stream of a turn, seen from the turn's task. The provider's
// `stream` blocks, so it runs on the blocking pool; a second pool job moves
// its events onto an unbounded asynchronous channel, which the turn awaits
// together with its cancellation token and, for a local model server, a
// silence limit, without polling and without holding an event-loop thread.
//
// The stream is aborted through a token of its own (a child of the turn's),
// and its end is always awaited, so no stream outlives the attempt that
// started it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"
#include "tamsu/provider/provider.hpp"

namespace tamsu::runtime::turn_runner {

class StreamTask {
 public:
  struct Event {
    provider::StreamEvent event;
  };
  struct Closed {};     // every event has arrived and the stream operation returned
  struct Cancelled {};  // the turn's token was cancelled
  struct Silent {};     // nothing arrived within the silence limit
  using Next = std::variant<Event, Closed, Cancelled, Silent>;

  // Starts `provider.stream` with `options`, whose token becomes a child of
  // `turn_cancel` so that abort() ends this stream alone.
  static StreamTask start(provider::ProviderHandle provider, provider::CompletionRequest request,
                          provider::RequestOptions options, const core::CancellationToken& turn_cancel);

  StreamTask(StreamTask&&) noexcept;
  StreamTask& operator=(StreamTask&&) noexcept;
  ~StreamTask();

  // The next event, or why there is none; `silence` restarts with every call.
  asio::awaitable<Next> next(std::optional<std::chrono::milliseconds> silence);
  // An event that has already arrived, without waiting.
  std::optional<provider::StreamEvent> try_next();
  // Asks the stream operation to stop; it returns within the provider's reaction time.
  void abort();

  // How the stream operation ended, once it has: none for success, else
  // its error's text (or, for an exception, "provider stream panicked: {}").
  // Events still arriving are dropped.
  asio::awaitable<std::optional<std::string>> finish();

  struct State;

 private:
  explicit StreamTask(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tamsu::runtime::turn_runner
