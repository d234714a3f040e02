#pragma once
// The read tool: a window of lines of a text file, or an image file as an
// image block. The choice is made by the file's extension alone.

#include <filesystem>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

inline constexpr std::uint64_t kReadDefaultLimit = 2000;
inline constexpr std::size_t kReadMaxBytes = 51200;

// True for the extensions jpg, jpeg, png, gif and webp, in any ASCII case.
bool is_image_path(const std::filesystem::path& path);

class ReadTool final : public Tool {
 public:
  std::string_view name() const override { return "read"; }
  std::string_view description() const override;
  nlohmann::json parameters_schema() const override;
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx,
                                      core::CancellationToken cancel) const override;
};

}  // namespace tamsu::tools
