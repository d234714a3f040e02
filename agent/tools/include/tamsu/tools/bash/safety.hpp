#pragma once
// The safety step of the shell tool and the shapes of its answers: when a
// command must be approved, the refusal results, and the details object
// every bash result carries.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/tools/bash/policy.hpp"
#include "tamsu/tools/bash/sandbox.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::bash::safety {

using bash_policy::BashCommandClassification;
using sandbox::SandboxFailureDetails;

// What the result reports about the output optimiser.
struct BashOutputOptimization {
  std::optional<std::string> version;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> provider;  // "rtk" whenever it is switched on
  bool enabled = false;
  bool applied = false;

  // Switched on but not used, for `reason`.
  static BashOutputOptimization rtk_fallback(std::string reason, std::optional<std::string> version = std::nullopt);
};

struct BashResultDetails {
  std::string command;
  std::optional<int> exit_code;
  bool cancelled = false;
  bool timed_out = false;
  bool truncated = false;
  bool sandboxed = false;
  std::optional<SandboxFailureDetails> sandbox_failure;
  BashOutputOptimization output_optimization;
  ToolExecutionPolicy execution_policy = ToolExecutionPolicy::Safety;
  bool approval_required = false;
  bool approved = false;
  BashCommandClassification classification;
};

nlohmann::json build_details(const BashResultDetails& details);

// Error-flagged: "Bash command blocked: {message}\n\nReason: {reason}".
ToolResult approval_denied_result(std::string_view command, const BashCommandClassification& classification,
                                  std::string_view message, ToolExecutionPolicy policy);

// Error-flagged: the message as text, the details object.
ToolResult structured_error_result(std::string message, const BashResultDetails& details);

// The failure's message and escalation, then the command's own output when it
// says more than the message.
std::string render_sandbox_failure_output(const SandboxFailureDetails& failure, std::string_view output);

// The call may go on: was approval needed, and was it given.
struct ApprovalGranted {
  bool approval_required = false;
  bool approved = false;
};

// Asks the user when safety mode needs approval for the command; without a
// way to ask, or on a denial, the refusal result ends the call.
asio::awaitable<std::variant<ApprovalGranted, ToolResult>> request_bash_approval(
    const ToolContext& ctx, const std::string& command, const BashCommandClassification& classification);

}  // namespace tamsu::tools::bash::safety
