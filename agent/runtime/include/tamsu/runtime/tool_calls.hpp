#pragma once
// Tool calls inside a turn: the watchdog over streamed arguments, the lookup
// of a called tool's metadata, the per-call context whose progress output
// becomes turn events, the scheduler's partial result and the reflection hint.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/provider/events.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime {

// Stops a response whose model keeps streaming blank tool arguments: more
// than 8192 blanks in a row outside JSON strings, per tool call.
class ToolArgumentProgress {
 public:
  // True: stop the response.
  bool observe(const provider::StreamEvent& event);

 private:
  struct Scan {
    std::uint64_t blank_run = 0;
    bool in_string = false;
    bool escaped = false;
  };
  std::map<std::string, Scan, std::less<>> calls_;
};

// The metadata of the registry tool the (normalised) name names.
std::optional<tools::ToolMetadata> tool_metadata_for_call(std::string_view requested, const ToolRegistry& registry);

// The turn's context for one call: no model, and a progress sink that sends
// each chunk as the call's tool-output event (dropped once nobody listens).
tools::ToolContext tool_context_with_output_forwarding(const tools::ToolContext& base,
                                                       const turn_runner::TurnEventSender& events,
                                                       std::string tool_call_id);

// {"details":{"pathCount"?,"paths"?,"schedulerMessage","schedulerState","scheduling"}}.
nlohmann::json scheduler_partial_result(const tools::ToolScheduling& scheduling, std::string_view state,
                                        std::string_view message);

// The hint added to a tool result's details, if any.
std::optional<std::string> evaluate_reflection_advisory(const std::optional<tools::ToolMetadata>& metadata,
                                                        std::string_view tool_name, bool is_error,
                                                        const nlohmann::json& details);

}  // namespace tamsu::runtime
