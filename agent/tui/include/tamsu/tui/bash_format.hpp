#pragma once
// The body of a shell-command block in the transcript: a status line, the
// last lines of the output wrapped to the width (all of it when expanded), a
// footer with the elapsed time and the toggle key, and the full-output file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/types/content.hpp"

namespace tamsu::tui::bash_format {

struct BashVisualResult {
  std::optional<std::string> artifact_path;  // the file holding the full output
  std::optional<std::string> elapsed;        // from format_elapsed_ms; "0ms" when absent
  std::string label;                         // "Took" or "Elapsed"
  std::vector<core::types::ContentBlock> content;
  const nlohmann::json* details = nullptr;  // exitCode, truncated, cancelled; borrowed
  std::uint16_t width = 0;
  bool is_error = false;
  bool expanded = false;
};

std::string format_bash_visual_result_content(const BashVisualResult& result);

// A running command: label "Elapsed", the output so far, no details.
std::string format_live_bash_result_content(std::string_view live_output, bool expanded, std::uint16_t width,
                                            const std::optional<std::string>& elapsed);

// "Took 1.2s • 7 earlier lines hidden • Ctrl+Shift+O to expand".
std::string format_bash_footer(std::string_view label, const std::optional<std::string>& elapsed, std::size_t hidden,
                               bool expanded);

}  // namespace tamsu::tui::bash_format
