/*
 * Settles whether a bash command may run and turns the outcome into the JSON and text handed back
 * with its result. The approval step either grants the run or yields a finished refusal, so a
 * caller needs no text of its own for a blocked command. Refusals and ordinary results take their
 * safety object from one helper, which keeps its keys the same in both. Apart from that object and
 * the command, a refusal carries none of the run details.
 */
#include "tamsu/tools/bash/safety.hpp"
#include "tamsu/core/text/utf8.hpp"

#include <nlohmann/json.hpp>

namespace tamsu::tools::bash::safety {
namespace {

using core::text::trim_ascii;

nlohmann::json safety_value(ToolExecutionPolicy policy, bool approval_required, bool approved,
                            const BashCommandClassification& classification) {
  return nlohmann::json{{"executionPolicy", execution_policy_name(policy)},
                        {"approvalRequired", approval_required},
                        {"approved", approved},
                        {"title", classification.title},
                        {"reason", classification.reason}};
}

}  // namespace

// Enabled but not applied tells a reader that optimization was wanted and did not happen; the
// reason says why. The version may be empty, and build_details then leaves its key out.
BashOutputOptimization BashOutputOptimization::rtk_fallback(std::string reason, std::optional<std::string> version) {
  BashOutputOptimization o;
  o.enabled = true;
  o.applied = false;
  o.provider = "rtk";
  o.version = std::move(version);
  o.fallback_reason = std::move(reason);
  return o;
}

nlohmann::json build_details(const BashResultDetails& d) {
  nlohmann::json optimization{{"enabled", d.output_optimization.enabled}, {"applied", d.output_optimization.applied}};
  if (d.output_optimization.provider) optimization["provider"] = *d.output_optimization.provider;
  if (d.output_optimization.version) optimization["version"] = *d.output_optimization.version;
  if (d.output_optimization.fallback_reason) optimization["fallbackReason"] = *d.output_optimization.fallback_reason;

  // An unset exit code stays in the object as null, unlike the optional optimization fields above,
  // whose keys are absent when unset.
  nlohmann::json details{
      {"command", d.command},
      {"exitCode", d.exit_code ? nlohmann::json(*d.exit_code) : nlohmann::json(nullptr)},
      {"cancelled", d.cancelled},
      {"timedOut", d.timed_out},
      {"truncated", d.truncated},
      {"safety", safety_value(d.execution_policy, d.approval_required, d.approved, d.classification)},
      {"outputOptimization", std::move(optimization)},
  };
  // A sandbox failure is reported only within this object, so one set while sandboxed is false
  // does not reach the details.
  if (d.sandboxed) {
    nlohmann::json sandbox{{"mode", "safety"}, {"backend", "bwrap"}};
    if (d.sandbox_failure) sandbox["failure"] = d.sandbox_failure->to_value();
    details["sandbox"] = std::move(sandbox);
  }
  return details;
}

ToolResult approval_denied_result(std::string_view command, const BashCommandClassification& classification,
                                  std::string_view message, ToolExecutionPolicy policy) {
  // Approval is written as required and not given, whatever the classification says, since each
  // refusal here comes from a missing or denied approval.
  nlohmann::json details{{"command", command},
                         {"blockedBySafetyPolicy", true},
                         {"safety", safety_value(policy, true, false, classification)}};
  return text_result_with("Bash command blocked: " + std::string(message) + "\n\nReason: " + classification.reason,
                          std::move(details), true);
}

ToolResult structured_error_result(std::string message, const BashResultDetails& details) {
  return text_result_with(std::move(message), build_details(details), true);
}

std::string render_sandbox_failure_output(const SandboxFailureDetails& failure, std::string_view output) {
  std::string text = failure.message + "\n\n" + failure.escalation.message;
  std::string_view trimmed = trim_ascii(output);
  // Output that merely repeats the failure message, once trimmed, would show the same text twice.
  if (!trimmed.empty() && trimmed != failure.message) {
    text += "\n\nOriginal sandbox output:\n";
    text.append(trimmed);
  }
  return text;
}

// The arguments are references that are read again after the wait for the user, so the caller must
// keep all three alive until the awaitable completes.
asio::awaitable<std::variant<ApprovalGranted, ToolResult>> request_bash_approval(
    const ToolContext& ctx, const std::string& command, const BashCommandClassification& classification) {
  // Outside Safety mode even a command flagged for approval passes without a question.
  if (ctx.execution_policy != ToolExecutionPolicy::Safety || !classification.approval_required) {
    co_return ApprovalGranted{false, false};
  }
  // Checked before the approval callback, so a non-interactive run is refused for that reason even
  // when a callback is set.
  if (ctx.non_interactive) {
    co_return approval_denied_result(command, classification,
                                     "Command requires approval in interactive mode and cannot run in "
                                     "non-interactive mode",
                                     ctx.execution_policy);
  }
  if (!ctx.tool_approval || !*ctx.tool_approval) {
    co_return approval_denied_result(command, classification, "Interactive approval UI is unavailable for this command",
                                     ctx.execution_policy);
  }
  ToolApprovalRequest request{"bash", classification.title, command, classification.reason};
  ToolApprovalOutcome outcome = co_await (*ctx.tool_approval)(std::move(request));
  // Deny alone blocks; any other outcome falls through to the grant.
  if (outcome == ToolApprovalOutcome::Deny) {
    co_return approval_denied_result(command, classification, "Command was denied by the interactive approval flow",
                                     ctx.execution_policy);
  }
  co_return ApprovalGranted{true, true};
}

}  // namespace tamsu::tools::bash::safety
