#pragma once
// The find tool: files whose names match a glob, found by fd (Debian names it
// fdfind) or, when that fails, the system find, within 30 seconds.
//
// A pattern with a folder part ("src/**/*.spec.ts") is matched against the
// path below the search folder rather than the file name alone.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

inline constexpr std::uint64_t kFindDefaultLimit = 1000;
inline constexpr std::chrono::seconds kFindTimeout{30};

class FindTool final : public Tool {
 public:
  // The time limit can be shortened (tests).
  explicit FindTool(std::chrono::milliseconds timeout = kFindTimeout) : timeout_(timeout) {}

  std::string_view name() const override { return "find"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;

 private:
  std::chrono::milliseconds timeout_;
};

namespace find {

// The result text ("No files found." when empty) with "matchCount" and "truncated".
ToolResult format_results(std::vector<std::string> results, std::uint64_t limit);

// Glob matching on "/"-separated paths: "*", "?" and "[...]" within one
// segment, "**" as a whole segment for any number of segments, "\" escapes.
bool glob_match_path(std::string_view pattern, std::string_view path);

}  // namespace find

}  // namespace tamsu::tools
