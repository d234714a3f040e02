#pragma once
// Bounds on what a tool call hands back: every text block of a result is
// capped, and long command output can be moved to a file in the artifacts
// folder with a pointer left in its place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools {

inline constexpr std::size_t kMaxToolTextBytes = 51200;
inline constexpr std::size_t kDefaultOffloadThresholdBytes = 102400;

struct CappedContent {
  std::vector<ContentBlock> content;
  std::optional<nlohmann::json> details;
};

// Replaces content and details with the capped forms; artifact path and error flag stay.
ToolResult cap_tool_result(ToolResult result);

// Text blocks over the cap are shortened around a marker; when anything was
// cut the details record "outputTruncated", "originalOutputBytes" (largest
// original length) and "maxOutputBytes" (a non-object old value moves under
// "originalDetails").
CappedContent cap_tool_result_content(std::vector<ContentBlock> content, std::optional<nlohmann::json> details);

// At most `max_bytes`: head, a marker naming both sizes, tail; never splits a character.
std::string truncate_tool_text(std::string_view text, std::size_t max_bytes);

struct OffloadResult {
  std::string text;
  std::optional<std::filesystem::path> path;
};

// A text over the threshold is saved whole as "{uuid}.txt" in `artifacts_dir`
// and comes back as its head with a note pointing at the file. Never fails:
// when saving fails, the failure is logged and the whole text comes back.
OffloadResult maybe_offload(std::string_view text, const std::filesystem::path& artifacts_dir,
                            std::optional<std::size_t> threshold = std::nullopt);

}  // namespace tamsu::tools
