/*
 * Declares two lookup tools that share one shape: JSON arguments go into execute, and a typed host
 * answer has a matching render function that turns it into text.
 */
#pragma once
// search_sessions and read_session: the model looks back into conversations
// it may see, through the host's session-observation callbacks.

#include "tamsu/tools/tool.hpp"
#include "tamsu/tools/types/session_observation.hpp"

namespace tamsu::tools::session_observation {

// Neither metadata nor scheduling is overridden here, so the base defaults apply: read-only,
// observation layer, free to run beside any other admitted call.
class SearchSessionsTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  bool allows_shared_requests() const override { return true; }
  // The coroutine owns args and cancel by value but holds ctx by reference, so ctx must stay alive
  // until the awaited call finishes.
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

class ReadSessionTool final : public Tool {
 public:
  std::string_view name() const override;
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  // The base class answers false, which would bar requests from anyone but the owner.
  bool allows_shared_requests() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

// The texts the model reads.
std::string render_search_sessions(const SearchSessionsResponse& response);
// Messages arrive oldest first, and each may lack text or a time label.
std::string render_read_session(const ReadSessionResponse& response);

}  // namespace tamsu::tools::session_observation

namespace tamsu::tools {
using session_observation::ReadSessionTool;
using session_observation::SearchSessionsTool;
}  // namespace tamsu::tools
