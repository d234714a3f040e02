/*
 * Runs one model request of a turn, passing the provider's events on as they arrive and keeping
 * them for the caller, and repeats the request while the retry rules allow it. A single attempt
 * gives StreamTask an intake that writes the attempt's locals from the stream's thread; the
 * coroutine reads them only after end_intake(). The retry loop then searches the kept events for
 * an error. A TurnFailure ends the loop at once, so only an error found among the kept events can
 * lead to another attempt.
 */
#include "tamsu/runtime/turn_runner/stream_collection.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "local_lock.hpp"
#include "stream_task.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/local_inference_lock.hpp"
#include "tamsu/runtime/request_options.hpp"
#include "tamsu/runtime/tool_calls.hpp"
#include "tamsu/runtime/turn_runner/request.hpp"
#include "wait.hpp"

namespace tamsu::runtime::turn_runner {

namespace {

// The longest wait between two attempts the timer is given (a server may ask for more).
constexpr std::chrono::milliseconds kLongestRetryWait = std::chrono::hours(24);

TurnFailure report(const TurnEventSender& events, std::string text) {
  events.send(events::Error{text});
  return TurnFailure{std::move(text)};
}

// The cast drops fractions of a second: a silence of 1500 ms is reported as 1 s.
std::string overload_text(const TurnConfig& config, std::chrono::milliseconds silence) {
  auto label = local_request_label(config.model.provider, config.model.id, config.base_url);
  return local_model_overload_message(label ? *label : fmt::format("local model `{}`", config.model.id),
                                      std::chrono::duration_cast<std::chrono::seconds>(silence));
}

// Consecutive pieces of one text, one thinking or one call's arguments are kept
// as one event: every reader of the collection folds them in order, and a long
// answer's thousands of small deltas would otherwise each be kept whole.
void keep(std::vector<provider::StreamEvent>& kept, provider::StreamEvent&& event) {
  namespace pe = provider::events;
  // Only the last kept event can grow, so the order of kinds survives: text "a", text "b",
  // thinking "c", text "d" is kept as "ab", "c", "d".
  if (!kept.empty()) {
    auto& last = kept.back();
    if (auto* text = std::get_if<pe::TextDelta>(&event)) {
      if (auto* into = std::get_if<pe::TextDelta>(&last)) {
        into->text += text->text;
        return;
      }
    } else if (auto* thinking = std::get_if<pe::ThinkingDelta>(&event)) {
      if (auto* into = std::get_if<pe::ThinkingDelta>(&last)) {
        into->text += thinking->text;
        return;
      }
    } else if (auto* args = std::get_if<pe::ToolCallArgsDelta>(&event)) {
      // Fragments of two calls that arrive interleaved stay apart, as the id must match too.
      if (auto* into = std::get_if<pe::ToolCallArgsDelta>(&last); into && into->id == args->id) {
        into->fragment += args->fragment;
        return;
      }
    }
  }
  kept.push_back(std::move(event));
}

}  // namespace

asio::awaitable<StreamOutcome> collect_stream_events(const TurnConfig& config, const TurnEventSender& events,
                                                     provider::CompletionRequest request,
                                                     std::optional<std::chrono::milliseconds> silence_limit) {
  // Written by the intake on the stream's thread until the task's intake ends.
  StreamCollection out;
  StreamForwardState forward;
  ToolArgumentProgress progress;
  bool runaway = false;
  auto intake = [&](provider::StreamEvent& event) {
    // Checked first, so the event that trips the limit is neither shown nor kept.
    if (progress.observe(event)) {
      runaway = true;
      return false;
    }
    // Forwarding comes before keep(), which moves the event's contents away.
    forward_stream_event(events, event, forward);
    keep(out.events, std::move(event));
    return !config.cancel.is_cancelled();
  };
  auto task = StreamTask::start(config.provider, std::move(request), build_request_options(config, events),
                                config.cancel, std::move(intake));
  const auto outcome = co_await task.wait(silence_limit);
  // Must come before `runaway`, `out` and `forward` are read: it waits for an event still being
  // taken on the stream's thread and lets no later one in.
  task.end_intake();
  std::optional<std::string> stopped;  // why this side ended the stream
  if (runaway) {
    stopped = std::string(kRunawayToolArguments);
  } else if (std::holds_alternative<StreamTask::Silent>(outcome)) {
    // Silent is returned only when a limit was given, so the optional holds a value here.
    stopped = overload_text(config, *silence_limit);
  } else if (!std::holds_alternative<StreamTask::Closed>(outcome)) {
    // Cancelled: what had arrived is kept, the rest is not taken.
    task.abort();
    out.drained = true;
  }
  if (stopped) {
    task.abort();
    // The result is dropped, but the wait is needed: the stream must have ended before the attempt
    // returns and the caller releases the local lock.
    co_await task.finish();
    co_return report(events, std::move(*stopped));
  }
  auto failure = co_await task.finish();
  // After a cancellation the stream's error is expected, so the events collected so far are
  // returned instead of a failure.
  if (failure && !config.cancel.is_cancelled()) co_return report(events, std::move(*failure));
  out.first_output_at = forward.first_output_ms;
  out.first_text_at = forward.first_text_ms;
  out.context_overflow = std::move(forward.context_overflow);
  co_return out;
}

asio::awaitable<StreamOutcome> collect_stream_events_with_retry(
    const TurnConfig& config, const TurnEventSender& events, const provider::CompletionRequest& request,
    std::optional<std::chrono::milliseconds> silence_override) {
  // Refers to the caller's request, which must therefore outlive this wait; each retry copies it
  // anew.
  auto again = [&request] { return request; };
  auto attempts = collect_stream_events_with_retry(config, events, request, again, silence_override);
  co_return co_await std::move(attempts);
}

asio::awaitable<StreamOutcome> collect_stream_events_with_retry(
    const TurnConfig& config, const TurnEventSender& events, provider::CompletionRequest first,
    std::function<provider::CompletionRequest()> again, std::optional<std::chrono::milliseconds> silence_override) {
  std::optional<provider::CompletionRequest> unsent = std::move(first);
  const std::uint32_t limit = attempt_limit(config.retry);
  std::uint32_t retries = 0;
  for (;;) {
    if (core::text::trim(config.credential).empty() &&
        provider_requires_credentials(config.model.provider, config.base_url)) {
      co_return report(events, missing_credentials_message(config.model.provider));
    }
    std::optional<StreamOutcome> outcome;
    {
      // Held for the whole attempt; released before any wait to retry.
      std::optional<std::string> busy;
      auto lock = detail::take_local_lock(config, busy);
      if (busy) co_return report(events, std::move(*busy));
      std::optional<std::chrono::milliseconds> silence;
      // Silence is limited only for an attempt that holds the local lock; other streams may stay
      // quiet for as long as they like.
      if (lock) silence = silence_override.value_or(local_model_overload_timeout());
      // The first pass uses up `first`; each later pass asks `again` for a fresh request.
      provider::CompletionRequest request = unsent ? std::move(*unsent) : again();
      unsent.reset();
      auto attempt = collect_stream_events(config, events, std::move(request), silence);
      outcome = co_await std::move(attempt);
    }
    auto* collection = std::get_if<StreamCollection>(&*outcome);
    // A TurnFailure was already reported by the attempt, so it is passed on without a second Error
    // event.
    if (!collection) co_return std::move(*outcome);

    auto error = first_stream_error(collection->events);
    if (!error) {
      if (retries > 0) events.send(events::RetryCleared{});
      co_return std::move(*outcome);
    }
    std::string text = error->display();
    if (!should_retry(config.retry, *error, stream_has_visible_output_before_error(collection->events), retries,
                      config.cancel.is_cancelled())) {
      if (retries > 0) events.send(events::RetryCleared{});
      events.send(events::Error{std::move(text)});
      co_return std::move(*outcome);
    }
    // Computed before the increment: the first retry's delay is asked for with 0, while its
    // Retrying event says 1.
    const std::uint64_t delay = delay_for_retry(config.retry, *error, retries);
    ++retries;
    events.send(events::Retrying{std::move(text), delay, retries, limit});
    // The cap is applied to the unsigned value, before it becomes a signed duration. A delay of
    // 90,000,000 ms waits 86,400,000 ms, though the event above shows the full figure.
    const std::chrono::milliseconds wait(
        std::min<std::uint64_t>(delay, static_cast<std::uint64_t>(kLongestRetryWait.count())));
    // Cancelled during the wait: the collection goes back with its error event inside, and no
    // Error event is sent.
    if (co_await detail::sleep_unless_cancelled(wait, config.cancel)) {
      events.send(events::RetryCleared{});
      co_return std::move(*outcome);
    }
  }
}

}  // namespace tamsu::runtime::turn_runner
