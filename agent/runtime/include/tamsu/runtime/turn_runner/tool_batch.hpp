#pragma once
// The tool calls of one response, run as one batch: each call preflighted in
// response order (its hooks, a blocked call finished at once), the others run
// together inside the turn's task with their FileQueue reservations, and
// their results stored in response order once every call has ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/provider/events.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/tools/file_queue.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::turn_runner {

// The call's input: the arguments text as one JSON value, kept as it is when
// it parses (also when it is not an object); an empty object otherwise.
nlohmann::json parse_tool_arguments(std::string_view arguments);

// The details a finished call is stored with, always an object: the tool's
// object, or a non-object value under "value"; then "durationMs", and for a
// tool that was found "toolLayer", "toolRisk" and "supportsParallel", and
// "reflectionAdvisory" when there is one. These keys overwrite the tool's own.
nlohmann::json complete_tool_details(std::optional<nlohmann::json> details, std::uint64_t duration_ms,
                                     const std::optional<tools::ToolMetadata>& metadata,
                                     const std::optional<std::string>& advisory);

// A call that is allowed to run.
struct PreparedToolExecution {
  std::string tool_call_id;
  std::string tool_name;  // as the model sent it
  nlohmann::json input;   // possibly replaced by the tool_call hook
  std::optional<tools::ToolMetadata> metadata;
  std::size_t index = 0;  // position in the response
};

using ToolOutcome = std::variant<tools::ToolResult, core::TamsuError>;

struct ExecutedToolCall {
  PreparedToolExecution prepared;
  ToolOutcome outcome;
  std::uint64_t duration_ms = 0;
};

// A call the tool_call hook blocked, with the error it is stored with.
struct BlockedToolCall {
  PreparedToolExecution prepared;
  core::TamsuError error;
};

using Preflight = std::variant<PreparedToolExecution, BlockedToolCall>;

// The arguments read, tool_execution_start and tool_call sent, the metadata looked up.
asio::awaitable<Preflight> preflight_tool_call(const TurnConfig& config, const TurnEventSender& events,
                                               const provider::CollectedToolCall& call, std::size_t index);

// Reserves what the call's scheduling asks for (with its "queued" and
// "running" updates) and runs the tool contained. Never fails: every failure
// becomes the outcome.
asio::awaitable<ExecutedToolCall> execute_prepared_tool_call(const TurnConfig& config, const TurnEventSender& events,
                                                             tools::FileQueue& queue, PreparedToolExecution prepared);

// Completes the details, sends tool_result (whose answer may replace content,
// details and the error flag) and tool_execution_end, then stores the result.
// Throws the storing error.
asio::awaitable<void> finish_tool_call(const TurnConfig& config, const TurnEventSender& events,
                                       const PreparedToolExecution& prepared, ToolOutcome outcome,
                                       std::uint64_t duration_ms);

// Sends one tool_execution_update; its answer is ignored.
asio::awaitable<void> send_tool_execution_update(const TurnConfig& config, const TurnEventSender& events,
                                                 const nlohmann::json& input, const std::string& tool_call_id,
                                                 const std::string& tool_name, nlohmann::json partial_result);

// The whole batch; the first storing failure, if any. Blocked calls' results
// are stored during the preflight (a failure there stops the batch at once),
// the others' after every call has ended, in response order.
asio::awaitable<std::optional<TurnFailure>> execute_tool_calls(const TurnConfig& config, const TurnEventSender& events,
                                                               const std::vector<provider::CollectedToolCall>& calls);

}  // namespace tamsu::runtime::turn_runner
