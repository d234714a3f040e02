/*
 * Turns the content it is given into short, predictable text, so that a projection test can tell
 * from the rows which arguments reached the renderer. Most methods only join their inputs with
 * fixed words, and markdown goes through the projection's own plain wrapping.
 */
#pragma once
// A stand-in for the markdown renderer and tool previews: plain wrapping and
// texts that show exactly what they were given.

#include <string>

#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/projection/projection.hpp"

namespace tamsu::tui::testing {

// Blocks that are not text are skipped, and the rest are joined with nothing between them.
inline std::string joined_text(const std::vector<core::types::ContentBlock>& content) {
  std::string out;
  for (const auto& b : content) {
    if (const auto* t = std::get_if<core::types::ContentBlock::Text>(&b.value)) out += t->text;
  }
  return out;
}

class PlainRenderer : public ContentRenderer {
 public:
  std::vector<std::string> render_markdown(std::string_view markdown, std::size_t width) const override {
    // Counted even though the method is const, hence the mutable field.
    ++markdown_calls;
    return projection::wrap_with_prefix(markdown, width, "", "");
  }
  std::string format_tool_call_title(std::string_view name, std::string_view args) const override {
    // For example, Bash with ls gives "Bash(ls)", and without arguments just "Bash".
    return args.empty() ? std::string(name) : std::string(name) + "(" + std::string(args) + ")";
  }
  std::string format_tool_call_content(std::string_view, std::string_view args, bool expanded) const override {
    return (expanded ? "full " : "") + std::string(args);
  }
  std::string format_tool_result_content(std::string_view, const std::vector<core::types::ContentBlock>& content,
                                         const nlohmann::json*, const std::optional<std::string>&, bool is_error,
                                         bool) const override {
    return (is_error ? "failed: " : "") + joined_text(content);
  }
  std::string format_bash_visual_result_content(const BashVisualResult& r) const override {
    // The label and time get a line of their own, only when a time is given.
    return joined_text(r.content) + (r.elapsed ? "\n" + r.label + " " + *r.elapsed : "");
  }
  std::string format_live_bash_result_content(std::string_view live, bool, std::size_t,
                                              const std::optional<std::string>& elapsed) const override {
    return "live: " + std::string(live) + (elapsed ? " (" + *elapsed + ")" : "");
  }
  // Nothing in this class resets the count, so compare differences when one renderer is shared.
  mutable std::size_t markdown_calls = 0;
};

}  // namespace tamsu::tui::testing
