/*
 * Lays out a shell command's result as one block of text: a status line when the details yield
 * one, then the wrapped output, a footer and an artifact path. The finished and the live form
 * share one layout, since the live call only fills a `BashVisualResult` and passes it on.
 * Collapsed output keeps its tail, and the footer says how much came before it.
 */
#include "tamsu/tui/bash_format.hpp"

#include <fmt/format.h>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tui/projection/projection.hpp"
#include "tamsu/tui/tool_format.hpp"
#include "tamsu/tui/tool_preview/helpers.hpp"
#include "tool_preview/common.hpp"

namespace tamsu::tui::bash_format {

std::string format_bash_footer(std::string_view label, const std::optional<std::string>& elapsed, std::size_t hidden,
                               bool expanded) {
  // With no elapsed time the label is still followed by a time: `Elapsed` gives `Elapsed 0ms • `
  // and then the hint.
  std::string out = fmt::format("{} {}", label, elapsed.value_or("0ms"));
  if (hidden > 0) out += fmt::format(" • {} earlier lines hidden", hidden);
  out += " • ";
  out += tool_preview::detail::toggle_hint(expanded);
  return out;
}

std::string format_bash_visual_result_content(const BashVisualResult& r) {
  std::vector<std::string> lines;
  auto status = tool_preview::detail::shell_status_line(r.details);
  const std::string output = tool_preview::detail::tabs_to_spaces(tool_preview::helpers::text_output(r.content));
  if (!core::text::is_blank(output)) {
    // Two columns are held back: 80 wraps at 78. Widths 0 to 2 become 1, which keeps the unsigned
    // subtraction from wrapping round.
    const std::size_t width = r.width > 2 ? r.width - 2u : 1u;
    auto wrapped = projection::wrap_visual_preview_lines(output, width);
    std::size_t first = 0;
    // Counts rows after wrapping, not source lines: of 12 rows, `first` is 7, so rows 7 to 11 show
    // and the footer reports 7 hidden.
    if (!r.expanded && wrapped.size() > 5) first = wrapped.size() - 5;
    if (status) {
      lines.push_back(std::move(*status));
      if (first < wrapped.size()) lines.emplace_back();
    }
    for (std::size_t i = first; i < wrapped.size(); ++i) lines.push_back(std::move(wrapped[i]));
    lines.push_back(format_bash_footer(r.label, r.elapsed, first, r.expanded));
  } else if (status) {
    lines.push_back(std::move(*status));
    lines.push_back(format_bash_footer(r.label, r.elapsed, 0, r.expanded));
  } else {
    lines.emplace_back(r.is_error ? "tool failed with no textual output" : "(no textual output)");
  }
  if (r.artifact_path) {
    lines.emplace_back();
    lines.push_back("artifact: " + tool_format::shorten_display_path(*r.artifact_path));
  }
  return tool_preview::detail::join_lines(lines);
}

std::string format_live_bash_result_content(std::string_view live_output, bool expanded, std::uint16_t width,
                                            const std::optional<std::string>& elapsed) {
  BashVisualResult r;
  r.elapsed = elapsed;
  r.label = "Elapsed";
  r.content.push_back(core::types::ContentBlock::Text{std::string(live_output)});
  r.width = width;
  r.expanded = expanded;
  return format_bash_visual_result_content(r);
}

}  // namespace tamsu::tui::bash_format
