#include "tamsu/runtime/turn_runner/run_turn.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store_call.hpp"
#include "tamsu/core/agent_session/transcript_validation.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/stamp.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/core/types/session_messages.hpp"
#include "tamsu/monitor/record.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/panic.hpp"
#include "tamsu/runtime/request_options.hpp"
#include "tamsu/runtime/turn_runner/auto_compaction.hpp"
#include "tamsu/runtime/turn_runner/hooks.hpp"
#include "tamsu/runtime/turn_runner/persistence.hpp"
#include "tamsu/runtime/turn_runner/request.hpp"
#include "tamsu/runtime/turn_runner/stream_collection.hpp"
#include "tamsu/runtime/turn_runner/tool_batch.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::turn_runner {

namespace {

// How a round ended.
struct NextRound {};
struct RepeatRound {};  // after a forced compaction, with the same number
struct TurnOver {};     // normally, cancelled or warned: agent_end follows
using RoundOutcome = std::variant<NextRound, RepeatRound, TurnOver, TurnFailure>;

class TurnLoop {
 public:
  TurnLoop(TurnConfig& config, const TurnEventSender& events) : config_(config), events_(events) {}

  asio::awaitable<TurnResult> run(std::string prompt) {
    system_prompt_ = config_.system_prompt;
    if (auto failure = co_await start(std::move(prompt))) co_return TurnResult{std::move(failure->message)};
    for (;;) {
      auto round = run_round();
      RoundOutcome outcome = co_await std::move(round);
      if (auto* failure = std::get_if<TurnFailure>(&outcome)) co_return TurnResult{std::move(failure->message)};
      if (std::holds_alternative<TurnOver>(outcome)) break;
      if (std::holds_alternative<NextRound>(outcome)) {
        ++round_;
        flags_.system_prompt_mutated = false;
      }
    }
    hooks::Event end = hooks::Event::AgentEnd{};
    co_await hook(std::move(end), "AgentEnd");
    co_return TurnResult{};
  }

 private:
  // Whether a plugin host takes the hook events: without one no event is made
  // (the context and the request events copy the whole conversation).
  bool plugins_listen() const { return config_.extensions && config_.extensions->host(); }

  asio::awaitable<std::optional<hooks::HookResult>> hook(hooks::Event event, std::string_view label) {
    if (!config_.extensions) co_return std::nullopt;
    co_return co_await send_extension_event_safe(config_.extensions, std::move(event), events_, label);
  }

  // before_agent_start: the turn's system prompt and a custom message to store.
  asio::awaitable<std::optional<TurnFailure>> start(std::string prompt) {
    hooks::Event event = hooks::Event::BeforeAgentStart{std::move(prompt), system_prompt_};
    auto answer = co_await hook(std::move(event), "BeforeAgentStart");
    if (!answer) co_return std::nullopt;
    if (answer->system_prompt) {
      if (*answer->system_prompt != system_prompt_) flags_.system_prompt_mutated = true;
      system_prompt_ = std::move(*answer->system_prompt);
    }
    if (!answer->message) co_return std::nullopt;
    std::optional<core::types::CustomMessage> message;
    std::optional<std::string> unreadable;
    try {
      message = core::types::read_custom_message_from_tree(*answer->message);
    } catch (const core::json::ReadError& e) {
      unreadable = core::TamsuError::json(e).display();
    }
    if (unreadable) co_return TurnFailure{std::move(*unreadable)};
    auto store = append_custom_message(config_.conn, config_.session_id, std::move(*message));
    if (auto failure = co_await detail::failure_of(std::move(store))) co_return TurnFailure{std::move(*failure)};
    co_return std::nullopt;
  }

  void add_context_epoch() {
    std::lock_guard lock(config_.request_metrics->mutex);
    auto& epoch = config_.request_metrics->tracker.context_epoch;
    if (epoch != std::numeric_limits<std::uint64_t>::max()) ++epoch;
  }

  // A round cancelled with nothing worth storing: the cancelled message, then Finished "".
  asio::awaitable<RoundOutcome> end_cancelled() {
    auto store = append_assistant_cancelled_message(config_.conn, config_.session_id, config_.model);
    if (auto failure = co_await detail::failure_of(std::move(store))) co_return TurnFailure{std::move(*failure)};
    events_.send(events::Finished{});
    co_return TurnOver{};
  }

  // A request that failed for good: its text stored (a storing failure is
  // passed over), and the turn ends with it.
  asio::awaitable<RoundOutcome> end_failed(std::string text) {
    auto store = append_assistant_error_message(config_.conn, config_.session_id, config_.model, text);
    co_await detail::failure_of(std::move(store));
    co_return TurnFailure{std::move(text)};
  }

  asio::awaitable<RoundOutcome> run_round() {
    auto compaction = maybe_execute_auto_compaction(config_, events_, false);
    AutoCompactionOutcome compacted = co_await std::move(compaction);
    if (auto* failure = std::get_if<TurnFailure>(&compacted)) co_return std::move(*failure);
    if (std::get<bool>(compacted)) add_context_epoch();

    events_.send(events::RoundStart{round_});
    hooks::Event turn_start = hooks::Event::TurnStart{round_};
    co_await hook(std::move(turn_start), "TurnStart");
    if (config_.cancel.is_cancelled()) co_return co_await end_cancelled();

    const std::int64_t started_at = core::now_ms();
    std::optional<session::SessionContext> context;
    {
      auto read = [&session_id = config_.session_id](session::sqlite::Connection& c) {
        return session::build_context(c, session_id);
      };
      std::optional<std::string> failure;
      try {
        context = co_await detail::store_call(config_.conn, std::move(read));
      } catch (const core::TamsuError& e) {
        failure = e.display();
      }
      if (failure) co_return TurnFailure{std::move(*failure)};
    }
    flags_.context_rewritten = false;
    flags_.request_rewritten = false;
    // Shared with the requests made from them, which a stream may still read.
    const SharedContextMessages messages =
        std::make_shared<const std::vector<session::ContextMessage>>(std::move(context->messages));
    context.reset();
    // Without a plugin to see or rewrite the request, a provider that can takes its messages one by one as it
    // writes the body, so the provider form of a long conversation never exists whole.
    const bool from_source = !plugins_listen() && config_.provider && config_.provider->takes_message_source();
    // The request is made from the context's messages, the entry cache's own,
    // unless a plugin rewrote them.
    std::optional<std::vector<core::types::AgentMessage>> rewritten;
    if (plugins_listen()) {
      std::vector<core::types::AgentMessage> copies;
      copies.reserve(messages->size());
      for (const auto& m : *messages) copies.push_back(*m);
      hooks::Event event = hooks::Event::Context{std::move(copies)};
      auto answer = co_await hook(std::move(event), "Context");
      if (answer && answer->messages) {
        rewritten = core::types::read_agent_messages_lenient(*answer->messages);
        flags_.context_rewritten = true;
      }
    }

    provider::CompletionRequest request = rewritten ? build_request(config_, system_prompt_, *rewritten)
                                          : from_source
                                              ? build_request_from_source(config_, system_prompt_, messages)
                                              : build_request_from_context(config_, system_prompt_, *messages);
    rewritten.reset();
    if (plugins_listen()) {
      nlohmann::json payload;
      try {
        payload = provider::to_json_value(request);
      } catch (const std::exception&) {
        payload = nullptr;
      }
      hooks::Event event = hooks::Event::BeforeProviderRequest{std::move(payload)};
      auto answer = co_await hook(std::move(event), "BeforeProviderRequest");
      if (answer && answer->payload) {
        try {
          request = provider::read_completion_request(*answer->payload);
          flags_.request_rewritten = true;
        } catch (const core::json::ReadError&) {
          // Not a request: the one the turn built is sent.
        }
      }
    }

    monitor::RequestMetricsState state;
    {
      std::lock_guard lock(config_.request_metrics->mutex);
      state = config_.request_metrics->tracker.state();
    }
    // A request made from the context is measured once it has been answered, from its messages made again one
    // by one: its list, released as the body was written, then never waits whole beside the measured prompt. A
    // rewritten request is measured as it stands.
    const bool from_context = !flags_.context_rewritten && !flags_.request_rewritten;
    std::optional<monitor::PreparedRequestMetrics> prepared;
    provider::CompletionRequest frame;  // the request made from the context, without its messages
    if (from_context) {
      std::vector<nlohmann::json> list = std::move(request.messages);
      request.messages.clear();
      frame = request;
      frame.message_source = nullptr;
      request.messages = std::move(list);
    } else {
      try {
        prepared = monitor::prepare_request_metrics(state, request);
      } catch (const std::exception& e) {
        co_return TurnFailure{e.what()};
      }
    }

    // A retry sends the request as this context makes it again, unless a plugin rewrote the context or the
    // request: the context's messages are the entry cache's own, so no copy of a long conversation waits
    // beside the one being sent.
    std::function<provider::CompletionRequest()> again;
    if (flags_.context_rewritten || flags_.request_rewritten) {
      again = [kept = request] { return kept; };
    } else {
      again = [this, messages, from_source] {
        return from_source ? build_request_from_source(config_, system_prompt_, messages)
                           : build_request_from_context(config_, system_prompt_, *messages);
      };
    }
    auto collect = collect_stream_events_with_retry(config_, events_, std::move(request), std::move(again));
    StreamOutcome outcome = co_await std::move(collect);
    if (auto* failure = std::get_if<TurnFailure>(&outcome)) {
      if (config_.cancel.is_cancelled()) co_return co_await end_cancelled();
      co_return co_await end_failed(std::move(failure->message));
    }
    auto& collection = std::get<StreamCollection>(outcome);

    if (collection.context_overflow) {
      if (!overflow_) {
        auto forced = maybe_execute_auto_compaction(config_, events_, true);
        AutoCompactionOutcome cured = co_await std::move(forced);
        if (auto* failure = std::get_if<TurnFailure>(&cured)) co_return std::move(*failure);
        if (std::get<bool>(cured)) {
          overflow_ = true;
          add_context_epoch();
          co_return RepeatRound{};
        }
        // An interrupted compaction ends the turn as any cancelled turn does.
        if (config_.cancel.is_cancelled()) co_return co_await end_cancelled();
      }
      events_.send(events::Warning{*collection.context_overflow});
      co_return TurnOver{};
    }
    if (auto error = first_stream_error(collection.events)) {
      // What streamed before the failure is kept, marked as partial.
      auto partial = provider::CollectedResponse::from_events(collection.events);
      auto store = append_partial_answer_message(config_.conn, config_.session_id, config_.model, error->display(),
                                                 std::move(partial.thinking), std::move(partial.text));
      co_await detail::failure_of(std::move(store));
      co_return TurnFailure{error->display()};
    }

    if (!prepared) {
      monitor::ProviderMessages each = [&messages](const core::agent_session::MessageSink& put) {
        core::agent_session::each_message_for_provider(*messages, put);
      };
      try {
        prepared = monitor::prepare_request_metrics(state, frame, each);
      } catch (const std::exception& e) {
        co_return TurnFailure{e.what()};
      }
    }
    const auto response = provider::CollectedResponse::from_events(collection.events);
    const auto usage = monitor::resolve_cache_usage(*prepared, monitor::ResponseUsage::of(response));
    const bool cut_short = collection.drained || config_.cancel.is_cancelled();
    if (!response.text.empty() || !response.thinking.empty() || !response.tool_calls.empty()) {
      using core::types::StopReason;
      const StopReason stop = !response.tool_calls.empty() ? StopReason::ToolUse
                              : cut_short                  ? StopReason::Aborted
                                                           : StopReason::Stop;
      auto store = [this, &response, &usage, stop](session::sqlite::Connection& c) {
        append_assistant_message(c, config_.session_id, config_.model, response, usage, stop);
      };
      auto write = detail::store_call(config_.conn, std::move(store));
      if (auto failure = co_await detail::failure_of(std::move(write))) co_return TurnFailure{std::move(*failure)};
    } else if (cut_short) {
      auto store = append_assistant_cancelled_message(config_.conn, config_.session_id, config_.model);
      if (auto failure = co_await detail::failure_of(std::move(store))) co_return TurnFailure{std::move(*failure)};
    }

    overflow_ = false;
    co_await record_metrics(std::move(*prepared), collection, usage, started_at);

    const bool cancelled = config_.cancel.is_cancelled();
    if (cancelled && !response.tool_calls.empty()) {
      for (const auto& call : response.tool_calls) {
        tools::ToolResult result;
        result.content.push_back(core::types::ContentBlock::Text{"Error: tool execution cancelled before start"});
        result.details = nlohmann::json{{"cancelled", true}, {"durationMs", 0}};
        result.is_error = true;
        auto store = persist_tool_result(config_, events_, call.id, call.name, std::move(result));
        if (auto failure = co_await detail::failure_of(std::move(store))) co_return TurnFailure{std::move(*failure)};
      }
    }

    events_.send(events::RoundEnd{});
    hooks::Event turn_end = hooks::Event::TurnEnd{round_};
    co_await hook(std::move(turn_end), "TurnEnd");
    if (response.tool_calls.empty() || cancelled) {
      events_.send(events::Finished{response.text});
      co_return TurnOver{};
    }

    const auto batch_started = std::chrono::steady_clock::now();
    auto batch = execute_tool_calls(config_, events_, response.tool_calls);
    if (auto failure = co_await std::move(batch)) co_return std::move(*failure);
    previous_batch_ms_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - batch_started)
            .count());
    co_return NextRound{};
  }

  // The request's record appended (a failure is passed over) and the request
  // committed as the one the next is compared with.
  asio::awaitable<void> record_metrics(monitor::PreparedRequestMetrics prepared, const StreamCollection& collection,
                                       const monitor::ResolvedCacheUsage& usage, std::int64_t started_at) {
    monitor::RequestMetricsIdentity identity{config_.session_id, std::string(config_.provider->name()),
                                             config_.model.id, round_};
    monitor::RequestMetricsTimings timings;
    timings.first_stream_event_at_ms = collection.first_output_at;
    timings.first_text_delta_at_ms = collection.first_text_at;
    timings.request_started_at_ms = started_at;
    timings.finished_at_ms = core::now_ms();
    timings.total_latency_ms = monitor::elapsed_ms(started_at, timings.finished_at_ms);
    timings.tool_wait_ms = previous_batch_ms_;
    if (config_.request_metrics_path) {
      auto record = monitor::build_final_request_metrics(prepared, identity, flags_, timings, usage);
      auto append = [path = *config_.request_metrics_path, record = std::move(record)] {
        try {
          monitor::append_request_metrics_jsonl(path, record);
        } catch (const std::exception&) {
          // A metrics file that cannot be written never fails a turn.
        }
      };
      co_await tools::run_blocking(std::move(append));
    }
    std::lock_guard lock(config_.request_metrics->mutex);
    config_.request_metrics->tracker.commit(prepared);
  }

  TurnConfig& config_;
  const TurnEventSender& events_;
  std::string system_prompt_;
  std::uint32_t round_ = 0;
  monitor::RequestMetricsFlags flags_;
  bool overflow_ = false;
  std::uint64_t previous_batch_ms_ = 0;
};

}  // namespace

asio::awaitable<TurnResult> run_turn_inner(TurnConfig& config, const TurnEventSender& events, std::string prompt) {
  TurnLoop loop(config, events);
  co_return co_await loop.run(std::move(prompt));
}

asio::awaitable<std::pair<TurnConfig, TurnResult>> run_turn(TurnConfig config, TurnEventSender events,
                                                            std::string prompt) {
  install_contained_panic_hook();
  auto inner = run_turn_inner(config, events, std::move(prompt));
  auto contained = co_await catch_contained_panics(std::move(inner));
  TurnResult result;
  if (auto* finished = std::get_if<0>(&contained)) {
    result = std::move(*finished);
  } else {
    std::string text = "turn runner panicked: " + std::get<ContainedPanic>(contained).message;
    events.send(events::Error{text});
    result.error = std::move(text);
    // The plugins still learn that the turn is over; a crash while telling
    // them changes nothing.
    if (config.extensions) {
      hooks::Event end = hooks::Event::AgentEnd{};
      auto sending = config.extensions->send_event(std::move(end));
      co_await catch_contained_panics(std::move(sending));
    }
  }
  std::pair<TurnConfig, TurnResult> out(std::move(config), std::move(result));
  co_return out;
}

}  // namespace tamsu::runtime::turn_runner
