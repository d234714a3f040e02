/*
 * Carries out the tool calls of one model answer in three stages: a preflight in call order, where
 * extensions may change or block a call, a run of the remaining calls together, and a finish in
 * call order that stores each result. A refused, failing or crashing tool travels as a ToolOutcome
 * value and is stored as an error result like any other. Only a TamsuError that escapes
 * finish_tool_call, such as a storing error, becomes the TurnFailure of the batch. The calls share
 * one FileQueue, from which each takes a reservation before its tool runs.
 */
#include "tamsu/runtime/turn_runner/tool_batch.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "store_call.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/runtime/panic.hpp"
#include "tamsu/runtime/tool_calls.hpp"
#include "tamsu/runtime/turn_runner/hooks.hpp"
#include "tamsu/runtime/turn_runner/persistence.hpp"
#include "tamsu/tools/tool_names.hpp"

namespace tamsu::runtime::turn_runner {

// Text that is not valid JSON, such as an empty or cut-off string, becomes an empty object instead
// of an error. Valid JSON of another kind, such as `[1]`, is returned as it is, so callers can't
// count on an object.
nlohmann::json parse_tool_arguments(std::string_view arguments) {
  auto value = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

// Makes the details an object whatever the tool gave, so that the turn's own fields have a place:
// details of 5 after 12 ms become {"value": 5, "durationMs": 12}.
nlohmann::json complete_tool_details(std::optional<nlohmann::json> details, std::uint64_t duration_ms,
                                     const std::optional<tools::ToolMetadata>& metadata,
                                     const std::optional<std::string>& advisory) {
  nlohmann::json out = nlohmann::json::object();
  if (details && details->is_object()) {
    out = std::move(*details);
  } else if (details) {
    out["value"] = std::move(*details);
  }
  // Written after the tool's details were taken over, so a tool's own "durationMs" is replaced;
  // the same holds for the fields below.
  out["durationMs"] = duration_ms;
  if (metadata) {
    out["toolLayer"] = std::string(tools::layer_name(metadata->layer));
    out["toolRisk"] = std::string(tools::risk_level_name(metadata->risk_level));
    out["supportsParallel"] = metadata->read_only;
  }
  if (advisory) out["reflectionAdvisory"] = *advisory;
  return out;
}

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The requested name is normalized before the comparison and the first match wins. The pointer is
// borrowed from the registry, which must outlive its use; null means no such tool.
const tools::Tool* find_tool(const ToolRegistry& registry, std::string_view requested) {
  const std::string_view name = tools::normalize_requested_tool_name(requested);
  for (const auto& tool : registry.tools) {
    if (tool->name() == name) return tool.get();
  }
  return nullptr;
}

std::string_view queued_message(const tools::ToolScheduling& scheduling) {
  if (const auto* paths = std::get_if<tools::ToolScheduling::MutatingPaths>(&scheduling.value)) {
    // The singular is for exactly one path; an empty list gets the plural too.
    return paths->paths.size() == 1 ? "waiting for file mutation queue" : "waiting for file mutation queues";
  }
  return "waiting for mutation scheduler";
}

// A tool's own error stays a value; anything else that escapes is a crash.
asio::awaitable<ToolOutcome> run_tool(const tools::Tool& tool, nlohmann::json input, const tools::ToolContext& ctx,
                                      core::CancellationToken cancel, tools::FileQueueReservation reservation) {
  std::optional<core::TamsuError> failure;
  try {
    // The tool and the context are passed by reference and the call runs across suspensions, so
    // both must live until it ends; reserve_and_run keeps them by awaiting this in its own frame.
    auto call =
        tools::execute_reserved_tool_call(tool, std::move(input), ctx, std::move(cancel), std::move(reservation));
    co_return ToolOutcome(co_await std::move(call));
  } catch (const core::TamsuError& e) {
    failure = e;
  } catch (const core::IoError& e) {
    failure = core::TamsuError::io(e);
  }
  co_return ToolOutcome(std::move(*failure));
}

// Finds the tool, checks that it is allowed, takes its place in the queue and runs it, in that
// order. An unknown or refused tool leaves before any reservation is asked for and before any
// update is sent.
asio::awaitable<ToolOutcome> reserve_and_run(const TurnConfig& config, const TurnEventSender& events,
                                             tools::FileQueue& queue, const PreparedToolExecution& prepared) {
  const tools::Tool* tool = find_tool(config.tool_registry, prepared.tool_name);
  if (tool == nullptr) co_return core::TamsuError::tool(fmt::format("Unknown tool: {}", prepared.tool_name));
  const tools::ToolContext ctx =
      tool_context_with_output_forwarding(config.tool_context, events, prepared.tool_call_id);
  std::optional<core::TamsuError> refused;
  try {
    tools::ensure_tool_allowed(*tool, ctx);
  } catch (const core::TamsuError& e) {
    refused = e;
  }
  if (refused) co_return std::move(*refused);

  tools::ToolScheduling scheduling = tool->scheduling(prepared.input, ctx);
  // Read-only calls skip the "queued" update, but still go through the reservation below and
  // report "running".
  if (!std::holds_alternative<tools::ToolScheduling::ReadOnly>(scheduling.value)) {
    auto queued =
        send_tool_execution_update(config, events, prepared.input, prepared.tool_call_id, prepared.tool_name,
                                   scheduler_partial_result(scheduling, "queued", queued_message(scheduling)));
    co_await std::move(queued);
  }
  auto reserve = queue.reserve_scheduling(scheduling);
  // The "running" update and ToolRunning come only after this wait, so a call still held up in the
  // queue is not shown as running.
  tools::FileQueueReservation reservation = co_await std::move(reserve);
  auto running = send_tool_execution_update(config, events, prepared.input, prepared.tool_call_id, prepared.tool_name,
                                            scheduler_partial_result(scheduling, "running", "running"));
  co_await std::move(running);
  events.send(events::ToolRunning{prepared.tool_call_id});

  auto run = run_tool(*tool, prepared.input, ctx, config.cancel, std::move(reservation));
  // Contains what run_tool lets through. Errors it already turned into an outcome arrive as index
  // 0 and are handed on unchanged.
  auto contained = co_await catch_contained_panics(std::move(run));
  if (auto* outcome = std::get_if<0>(&contained)) co_return std::move(*outcome);
  co_return core::TamsuError::tool(
      fmt::format("Tool {} panicked: {}", prepared.tool_name, std::get<ContainedPanic>(contained).message));
}

}  // namespace

asio::awaitable<void> send_tool_execution_update(const TurnConfig& config, const TurnEventSender& events,
                                                 const nlohmann::json& input, const std::string& tool_call_id,
                                                 const std::string& tool_name, nlohmann::json partial_result) {
  if (!config.extensions) co_return;
  hooks::Event update = hooks::Event::ToolExecutionUpdate{tool_call_id, tool_name, input, std::move(partial_result)};
  co_await send_extension_event_safe(config.extensions, std::move(update), events, "ToolExecutionUpdate");
}

// Lets extensions see, rewrite or block a call before anything runs. A block is returned as a
// value together with the prepared call, so the caller can still store a result for it.
asio::awaitable<Preflight> preflight_tool_call(const TurnConfig& config, const TurnEventSender& events,
                                               const provider::CollectedToolCall& call, std::size_t index) {
  // The position in the answer is kept so that the outcomes, which arrive in order of completion,
  // can be sorted back.
  PreparedToolExecution prepared{call.id, call.name, parse_tool_arguments(call.arguments), std::nullopt, index};
  bool blocked = false;
  std::optional<std::string> reason;
  if (config.extensions) {
    // Sent before the extension is asked, so it carries the model's arguments, not a replacement.
    hooks::Event start = hooks::Event::ToolExecutionStart{prepared.tool_call_id, prepared.tool_name, prepared.input};
    co_await send_extension_event_safe(config.extensions, std::move(start), events, "ToolExecutionStart");
    hooks::Event ask = hooks::Event::ToolCall{prepared.tool_call_id, prepared.tool_name, prepared.input};
    auto answer = co_await send_extension_event_safe(config.extensions, std::move(ask), events, "ToolCall");
    if (answer) {
      // From here on the replacement is the call's input: it is scheduled, run and named in the
      // later events.
      if (answer->input) prepared.input = std::move(*answer->input);
      // An answer without `block` lets the call through.
      blocked = answer->block.value_or(false);
      reason = std::move(answer->reason);
    }
  }
  // Looked up before the block is acted on, so a blocked call's details carry the tool's layer and
  // risk as well.
  prepared.metadata = tool_metadata_for_call(prepared.tool_name, config.tool_registry);
  if (blocked) {
    auto error = core::TamsuError::tool(reason ? *reason : fmt::format("Tool {} blocked by extension", call.name));
    co_return BlockedToolCall{std::move(prepared), std::move(error)};
  }
  co_return prepared;
}

asio::awaitable<ExecutedToolCall> execute_prepared_tool_call(const TurnConfig& config, const TurnEventSender& events,
                                                             tools::FileQueue& queue, PreparedToolExecution prepared) {
  // Started before the reservation, so the duration includes the time spent waiting in the file
  // queue.
  const auto start = std::chrono::steady_clock::now();
  // Contained as a whole: a tool's scheduling may throw as well as its run.
  auto run = reserve_and_run(config, events, queue, prepared);
  auto contained = co_await catch_contained_panics(std::move(run));
  ToolOutcome outcome;
  if (auto* done = std::get_if<0>(&contained)) {
    outcome = std::move(*done);
  } else {
    outcome = core::TamsuError::tool(
        fmt::format("Tool {} panicked: {}", prepared.tool_name, std::get<ContainedPanic>(contained).message));
  }
  const std::uint64_t duration = ms_since(start);
  // `prepared` may be moved only now: the run above worked on a reference to it.
  co_return ExecutedToolCall{std::move(prepared), std::move(outcome), duration};
}

// Turns an outcome into the stored result: error to text, details completed, extensions asked,
// then the store. Errors from the store are not caught here; execute_tool_calls collects them
// through failure_of.
asio::awaitable<void> finish_tool_call(const TurnConfig& config, const TurnEventSender& events,
                                       const PreparedToolExecution& prepared, ToolOutcome outcome,
                                       std::uint64_t duration_ms) {
  tools::ToolResult result;
  if (auto* ok = std::get_if<tools::ToolResult>(&outcome)) {
    result = std::move(*ok);
  } else {
    const auto& error = std::get<core::TamsuError>(outcome);
    result.content.push_back(core::types::ContentBlock::Text{"Error: " + error.display()});
    result.is_error = true;
  }
  // Must come before the next statement, which moves the tool's details away; a result without
  // details is judged on a JSON null.
  const auto advisory = evaluate_reflection_advisory(prepared.metadata, prepared.tool_name, result.is_error,
                                                     (result.details ? *result.details : nlohmann::json()));
  result.details = complete_tool_details(std::move(result.details), duration_ms, prepared.metadata, advisory);

  if (config.extensions) {
    hooks::Event ended = hooks::Event::ToolResult{prepared.tool_call_id, prepared.tool_name, prepared.input,
                                                  result.content,        result.details,     result.is_error};
    auto answer = co_await send_extension_event_safe(config.extensions, std::move(ended), events, "ToolResult");
    if (answer) {
      // Each field is replaced on its own, and one the extension left out keeps its value.
      if (answer->content) result.content = core::types::read_content_blocks_lenient(*answer->content);
      // Replaces the whole object, so durationMs and the other added fields remain only if the
      // extension sends them back.
      if (answer->details) result.details = std::move(*answer->details);
      if (answer->is_error) result.is_error = *answer->is_error;
    }
    // Carries the result as the extension left it, the same one that is stored below; an answer to
    // this event is ignored.
    hooks::Event end = hooks::Event::ToolExecutionEnd{prepared.tool_call_id, prepared.tool_name, prepared.input,
                                                      result.content,        result.details,     result.is_error};
    co_await send_extension_event_safe(config.extensions, std::move(end), events, "ToolExecutionEnd");
  }
  auto store = persist_tool_result(config, events, prepared.tool_call_id, prepared.tool_name, std::move(result));
  co_await std::move(store);
}

asio::awaitable<std::optional<TurnFailure>> execute_tool_calls(const TurnConfig& config, const TurnEventSender& events,
                                                               const std::vector<provider::CollectedToolCall>& calls) {
  tools::FileQueue queue;
  std::vector<PreparedToolExecution> runnable;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto preflight = preflight_tool_call(config, events, calls[i], i);
    Preflight checked = co_await std::move(preflight);
    if (auto* blocked = std::get_if<BlockedToolCall>(&checked)) {
      // The duration is 0 because the tool never ran.
      auto finish = finish_tool_call(config, events, blocked->prepared, std::move(blocked->error), 0);
      // A failure here ends the batch before any tool has started, as the runs begin only after
      // this loop.
      if (auto failure = co_await detail::failure_of(std::move(finish))) co_return TurnFailure{*failure};
      continue;
    }
    runnable.push_back(std::move(std::get<PreparedToolExecution>(checked)));
  }

  // The calls run together on one strand of the turn's executor; each hands
  // back its outcome, and nothing is stored before the last one has ended.
  std::vector<ExecutedToolCall> executed;
  executed.reserve(runnable.size());
  if (!runnable.empty()) {
    // On one strand the calls take turns at their suspension points, so their coroutines never
    // execute at the same moment.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [sender, receiver] = core::async::make_unbounded_channel<ExecutedToolCall>();
    for (auto& prepared : runnable) {
      // Captures nothing and takes everything as parameters: the lambda is gone after each pass of
      // the loop, while parameters live on in the coroutine's frame. The references stay valid
      // because this function waits below until the calls have sent their outcome or dropped their
      // sender.
      auto call = [](const TurnConfig& config, const TurnEventSender& events, tools::FileQueue& queue,
                     PreparedToolExecution prepared,
                     core::async::UnboundedSender<ExecutedToolCall> done) -> asio::awaitable<void> {
        auto run = execute_prepared_tool_call(config, events, queue, std::move(prepared));
        done.send(co_await std::move(run));
      };
      asio::co_spawn(strand, call(config, events, queue, std::move(prepared), sender), asio::detached);
    }
    // Only the calls hold senders now: should one end without its outcome,
    // the wait below still ends.
    { auto released = std::move(sender); }
    while (executed.size() < runnable.size()) {
      auto next = co_await receiver.receive();
      if (!next) break;
      executed.push_back(std::move(*next));
    }
  }
  // Calls that end in the order 2, 0, 1 are finished and stored as 0, 1, 2.
  std::stable_sort(executed.begin(), executed.end(), [](const ExecutedToolCall& a, const ExecutedToolCall& b) {
    return a.prepared.index < b.prepared.index;
  });

  std::optional<TurnFailure> first_failure;
  for (auto& call : executed) {
    auto finish = finish_tool_call(config, events, call.prepared, std::move(call.outcome), call.duration_ms);
    auto failure = co_await detail::failure_of(std::move(finish));
    // Unlike in the preflight loop, a failure does not stop the rest: the remaining results are
    // still stored, and the first failure is the one returned.
    if (failure && !first_failure) first_failure = TurnFailure{std::move(*failure)};
  }
  co_return first_failure;
}

}  // namespace tamsu::runtime::turn_runner
