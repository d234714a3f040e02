/*
 * Implements ContentRenderer as plain string building, without wrapping, styling or use of the
 * width, so a test can work out a block's expected text by hand. Result and shell bodies both go
 * through text_of, and fixed words in front mark an expanded call or a failed result.
 */
#pragma once
// Tool titles and bodies that show exactly what they were given, so tests
// can tell which values reached them.

#include <string>

#include "tamsu/tui/content_renderer.hpp"

namespace tamsu::cli::client {

class TestRenderer : public ::tamsu::tui::ContentRenderer {
 public:
  static std::string text_of(const std::vector<core::types::ContentBlock>& content) {
    // Blocks other than text are skipped, and the texts are joined with nothing between them.
    std::string out;
    for (const auto& b : content) {
      if (const auto* t = std::get_if<core::types::ContentBlock::Text>(&b.value)) out += t->text;
    }
    return out;
  }
  std::vector<std::string> render_markdown(std::string_view markdown, std::size_t) const override {
    return {std::string(markdown)};
  }
  std::string format_tool_call_title(std::string_view name, std::string_view args) const override {
    return std::string(name) + "(" + std::string(args) + ")";
  }
  std::string format_tool_call_content(std::string_view, std::string_view args, bool expanded) const override {
    // The arguments {"path":"a"} come out as full {"path":"a"} when expanded and unchanged when
    // not.
    return (expanded ? "full " : "") + std::string(args);
  }
  std::string format_tool_result_content(std::string_view, const std::vector<core::types::ContentBlock>& content,
                                         const nlohmann::json* details, const std::optional<std::string>&,
                                         bool is_error, bool) const override {
    // Details follow the text after one space as compact JSON; a null pointer adds nothing.
    return (is_error ? "failed: " : "") + text_of(content) + (details ? " " + details->dump() : "");
  }
  std::string format_bash_visual_result_content(const ::tamsu::tui::BashVisualResult& r) const override {
    return text_of(r.content);
  }
  std::string format_live_bash_result_content(std::string_view live, bool, std::size_t,
                                              const std::optional<std::string>&) const override {
    return std::string(live);
  }
};

}  // namespace tamsu::cli::client
