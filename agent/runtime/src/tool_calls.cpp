/*
 * Supports a tool call through its stages: watching its arguments as they stream in, finding the
 * tool, forwarding its output, describing its scheduling and suggesting a reflection afterwards.
 * The functions are independent of each other. Only the argument watcher keeps state, one scan per
 * open call, which it drops when the call ends.
 */
#include "tamsu/runtime/tool_calls.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/tools/tool_names.hpp"

namespace tamsu::runtime {

namespace pe = provider::events;

// Returns true when a call's arguments have run into an excessive stretch of blanks between JSON
// tokens.
bool ToolArgumentProgress::observe(const provider::StreamEvent& event) {
  if (const auto* end = std::get_if<pe::ToolCallEnd>(&event)) {
    if (auto it = calls_.find(end->id); it != calls_.end()) calls_.erase(it);
    return false;
  }
  const auto* delta = std::get_if<pe::ToolCallArgsDelta>(&event);
  if (!delta) return false;
  // Created on the first fragment and kept between fragments, since a string or an escape can be
  // split anywhere. If one fragment ends in a backslash and the next begins with a quote, that
  // quote does not close the string.
  Scan& scan = calls_[delta->id];
  for (char c : delta->fragment) {
    if (scan.in_string) {
      if (scan.escaped) {
        scan.escaped = false;
      } else if (c == '"') {
        scan.in_string = false;
      } else if (c == '\\') {
        scan.escaped = true;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Blanks inside strings are not counted, and any other character outside them resets the
      // run. 8192 blanks in a row are accepted, and the next one returns true and leaves the rest
      // of the fragment unread.
      if (++scan.blank_run > 8192) return true;
    } else {
      scan.blank_run = 0;
      if (c == '"') scan.in_string = true;
    }
  }
  return false;
}

std::optional<tools::ToolMetadata> tool_metadata_for_call(std::string_view requested, const ToolRegistry& registry) {
  // Only the requested name is normalized. It must then equal the registered name exactly.
  const std::string_view name = tools::normalize_requested_tool_name(requested);
  for (const auto& tool : registry.tools) {
    if (tool->name() == name) return tool->metadata();
  }
  return std::nullopt;
}

tools::ToolContext tool_context_with_output_forwarding(const tools::ToolContext& base,
                                                       const turn_runner::TurnEventSender& events,
                                                       std::string tool_call_id) {
  tools::ToolContext ctx = base;
  // Cleared in the copy only, so the base context keeps its model.
  ctx.model.reset();
  // Replaces any progress callback of the base. The callback owns its sender and id and copies
  // each chunk, because the view need not outlive the call.
  ctx.progress = [sender = events, id = std::move(tool_call_id)](std::string_view chunk) {
    sender.send(turn_runner::events::ToolOutput{id, std::string(chunk)});
  };
  return ctx;
}

nlohmann::json scheduler_partial_result(const tools::ToolScheduling& scheduling, std::string_view state,
                                        std::string_view message) {
  nlohmann::json details{
      {"schedulerState", state}, {"schedulerMessage", message}, {"scheduling", tools::scheduling_name(scheduling)}};
  // The path fields exist only for this kind of scheduling, so a reader must not expect them
  // otherwise.
  if (const auto* paths = std::get_if<tools::ToolScheduling::MutatingPaths>(&scheduling.value)) {
    details["pathCount"] = static_cast<std::uint64_t>(paths->paths.size());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : paths->paths) list.push_back(p.string());
    details["paths"] = std::move(list);
  }
  return nlohmann::json{{"details", std::move(details)}};
}

std::optional<std::string> evaluate_reflection_advisory(const std::optional<tools::ToolMetadata>& metadata,
                                                        std::string_view tool_name, bool is_error,
                                                        const nlohmann::json& details) {
  // Keeps a reflection from prompting another one. A call without metadata gets no advice either.
  if (!metadata || metadata->layer == tools::ToolLayer::Reflection || tool_name == "reflection") return std::nullopt;
  // Errors are handled first and count for every remaining layer, whereas success matters only for
  // the operator layer.
  if (is_error) {
    return "Consider using reflection to save a concise scoped lesson if this failure revealed a reusable correction.";
  }
  if (metadata->layer == tools::ToolLayer::Operator && details.is_object()) {
    auto status = details.find("status");
    // Only a finished or accepted task earns the advice. A status of "running", or one that is not
    // a string, gives none.
    if (status != details.end() && status->is_string() && (*status == "completed" || *status == "accepted")) {
      return "Consider using reflection to save a scoped lesson if this task outcome should influence future work.";
    }
  }
  return std::nullopt;
}

}  // namespace tamsu::runtime
