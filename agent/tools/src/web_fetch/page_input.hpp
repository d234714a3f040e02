#pragma once
// The parameters shared by web_fetch and browser_fetch: url, max_chars and
// timeout, from an object or a positional array of the three.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/tools/web_fetch/tool.hpp"

namespace tamsu::tools::detail {

struct PageFetchInput {
  std::string url;
  std::optional<std::uint64_t> max_chars;
  std::optional<double> timeout;
};

// Throws json::ReadError with the reader's sentence.
PageFetchInput read_page_fetch_input(const nlohmann::json& args, std::string_view record_name);

inline constexpr std::uint64_t kDefaultMaxChars = 20000;
inline constexpr std::uint64_t kMaxCharsCeiling = 100000;
// No single call may wait longer than this, whatever time-out it asks for.
inline constexpr double kTimeoutCeilingSeconds = 120.0;

// Checks the values (max_chars first) and gives the effective limit and
// time-out, an asked time-out raised to `shortest_timeout`; `tool` names the
// tool in the sentences.
struct PageFetchSettings {
  std::uint64_t max_chars = kDefaultMaxChars;
  double timeout_seconds = 0;
};
PageFetchSettings page_fetch_settings(const PageFetchInput& input, std::string_view tool, double default_timeout,
                                      double shortest_timeout = web_fetch::kShortestTimeoutSeconds);

}  // namespace tamsu::tools::detail
