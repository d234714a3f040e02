#pragma once
// One provider stream of a turn, seen from the turn's task. The provider's
// `stream` blocks, so it runs on the blocking pool, and each event is taken
// there as it arrives, by the turn's intake: what the turn shows of an event
// goes out from the stream's own thread, as each thread an event passes wakes
// is one more wait on a busy machine. The turn awaits only the stream's end
// together with its cancellation token and, for a local model server, a
// silence limit, without polling and without holding an event-loop thread.
//
// The stream is aborted through a token of its own (a child of the turn's),
// and its end is always awaited, so no stream outlives the attempt that
// started it.

#include <chrono>
#include <functional>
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
  // Takes one event, on the stream's thread, in order, while nothing else
  // touches what it writes; false when it wants no more.
  using Intake = std::function<bool(provider::StreamEvent&)>;

  struct Closed {};     // every event has arrived and the stream operation returned
  struct Cancelled {};  // the turn's token was cancelled
  struct Silent {};     // nothing arrived within the silence limit
  struct Declined {};   // the intake wanted no more
  using Outcome = std::variant<Closed, Cancelled, Silent, Declined>;

  // Starts `provider.stream` with `options`, whose token becomes a child of
  // `turn_cancel` so that abort() ends this stream alone. Each event goes to
  // `intake` as it arrives.
  static StreamTask start(provider::ProviderHandle provider, provider::CompletionRequest request,
                          provider::RequestOptions options, const core::CancellationToken& turn_cancel, Intake intake);

  StreamTask(StreamTask&&) noexcept;
  StreamTask& operator=(StreamTask&&) noexcept;
  // Ends the intake (as end_intake) and, unless it has closed, the stream.
  ~StreamTask();

  // Waits until the stream closes, the turn is cancelled, the intake declines
  // or nothing has arrived for `silence`; the intake goes on until end_intake().
  asio::awaitable<Outcome> wait(std::optional<std::chrono::milliseconds> silence);
  // No event is taken from now on; one being taken is finished first. What the
  // intake wrote may be read after this.
  void end_intake();
  // Asks the stream operation to stop; it returns within the provider's reaction time.
  void abort();

  // How the stream operation ended, once it has: none for success, else
  // its error's text (or, for an exception, "provider stream panicked: {}").
  asio::awaitable<std::optional<std::string>> finish();

  struct State;

 private:
  explicit StreamTask(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tamsu::runtime::turn_runner
