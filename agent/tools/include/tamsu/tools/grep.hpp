#pragma once
// The grep tool: file contents searched by rg with a fixed set of options, or
// by the system grep when rg fails; output read with a byte cap, lines in the
// excluded folders dropped, at most `limit` lines kept. Cancelling the call
// ends the search's whole process group at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

inline constexpr std::uint64_t kGrepDefaultLimit = 100;
inline constexpr std::size_t kGrepStreamCap = 524288;

class GrepTool final : public Tool {
 public:
  std::string_view name() const override { return "grep"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

namespace grep {

// ".git", ".multi-instance-data", ".multi-instance-logs", "node_modules", "target".
const std::vector<std::string_view>& excluded_dirs();

// True when the line begins with "{d}/" or "./{d}/", or holds "/{d}/", for an excluded folder.
bool result_line_has_excluded_dir(std::string_view line);

// The result text ("No matches found." when empty) with "matchCount" and "truncated".
ToolResult format_results(std::vector<std::string> lines, std::uint64_t limit);

}  // namespace grep

}  // namespace tamsu::tools
