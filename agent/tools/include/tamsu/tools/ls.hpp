#pragma once
// The ls tool: one directory as an indented tree of at most four levels,
// hiding dot entries and the names listed in the directory's own .gitignore.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

inline constexpr std::uint64_t kLsDefaultLimit = 200;

class LsTool final : public Tool {
 public:
  std::string_view name() const override { return "ls"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

namespace ls {

// The patterns of `dir`/.gitignore: no empty or comment lines, trailing "/" removed.
std::vector<std::string> read_ignore_patterns(const std::filesystem::path& dir);

// Appends the tree lines of `dir` (depth 0 for the root's entries) and counts
// them; true when `max` stopped the listing.
bool list_dir_recursive(const std::filesystem::path& dir, const std::string& prefix, unsigned depth, std::uint64_t max,
                        std::uint64_t& count, std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns);

}  // namespace ls

}  // namespace tamsu::tools
