#pragma once
// reach_out: contacts a visible, connected person or agent of the current
// conversation through the host's outreach callback and can wait for the
// reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

// What the tool hands to the outreach callback.
struct ReachOutRequest {
  std::string target;
  // "bridge-agent" or "bridge-person".
  std::optional<std::string> target_kind;
  std::string message;
  // "last-message", "recent-window", "summary" or "full-session".
  std::string context_policy;
  std::optional<std::string> context;
  bool include_project_context = true;
  bool wait_for_response = true;
  std::optional<std::uint64_t> timeout_seconds;
  // Filled by a host that routes the outreach; the tool leaves them empty.
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> requester_id;
  std::optional<std::string> requester_name;
  std::optional<std::string> workspace_id;

  bool operator==(const ReachOutRequest&) const = default;
};

// What the callback answers; also the result's details.
struct ReachOutResponse {
  std::string conversation_id;
  std::string target_kind;
  std::string target_display_name;
  std::optional<std::string> target_owner_name;
  std::optional<std::string> response_text;
  std::string status;
  bool timed_out = false;
};

nlohmann::json to_json_value(const ReachOutResponse& response);

namespace outreach {

std::string default_context_policy();
// Trimmed, ASCII lower case; empty gives the default; anything but the four
// policies fails with the tool's sentence.
std::string normalize_context_policy(std::string_view policy);

class ReachOutTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  ToolMetadata metadata() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

std::string render_reach_out_response(const ReachOutResponse& response);

}  // namespace outreach

using outreach::ReachOutTool;

}  // namespace tamsu::tools
