/*
 * Pins down the exact text built for a bash result: status line, wrapped tail of the output,
 * footer and artifact line. Most expectations sit in a table of Case rows, which render turns into
 * a BashVisualResult and formats. The remaining tests call the formatters directly for images,
 * still running commands and the footer alone.
 */
#include "tamsu/tui/bash_format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "preview_support.hpp"
#include "tamsu/core/env.hpp"

namespace tamsu::tui::bash_format {
namespace {

using nlohmann::json;
using tool_preview::testing::joined;
using tool_preview::testing::numbered_lines;
using tool_preview::testing::numbered_vector;
using tool_preview::testing::text_content;

// The fields up to elapsed are the input and text is the whole expected output, compared exactly.
struct Case {
  std::string output;
  std::optional<json> details;
  std::uint16_t width;
  bool is_error;
  bool expanded;
  std::optional<std::string> elapsed;
  std::string text;
};

std::string render(const Case& c, std::optional<std::string> artifact = std::nullopt) {
  BashVisualResult r;
  r.artifact_path = std::move(artifact);
  r.elapsed = c.elapsed;
  r.label = "Took";
  r.content = text_content(c.output);
  // Points into the Case, which stays alive until the formatter has returned; a row without
  // details passes null.
  r.details = c.details ? &*c.details : nullptr;
  r.width = c.width;
  r.is_error = c.is_error;
  r.expanded = c.expanded;
  return format_bash_visual_result_content(r);
}

TEST(BashVisualResult, StatusOutputAndFooter) {
  const std::string twelve = numbered_lines(12);
  // Collapsed output keeps the last five wrapped lines: of twelve, 8 to 12 stay and 7 are hidden.
  // At width 5 the text wraps at 3 columns, so sixteen letters make six lines and one is hidden;
  // widths 0 and 2 still wrap at one column. Exit code 0 is named only beside a flag such as
  // cancelled, and details of the wrong type, 1.0 or 1, are ignored.
  const std::vector<Case> cases = {
      {"a\nb\nc", json{{"exitCode", 0}}, 80, false, false, "120ms", "a\nb\nc\nTook 120ms • Ctrl+Shift+O to expand"},
      {twelve, std::nullopt, 80, false, false, "1.0s",
       joined(numbered_vector(8, 12)) + "\nTook 1.0s • 7 earlier lines hidden • Ctrl+Shift+O to expand"},
      {twelve, std::nullopt, 80, false, true, "1.0s", twelve + "\nTook 1.0s • Ctrl+Shift+O to collapse"},
      {"x", json{{"exitCode", 2}, {"truncated", true}}, 80, false, false, std::nullopt,
       "exit code: 2 [truncated]\n\nx\nTook 0ms • Ctrl+Shift+O to expand"},
      {"", json{{"exitCode", 0}, {"cancelled", true}}, 80, false, false, "5ms",
       "exit code: 0 [cancelled]\nTook 5ms • Ctrl+Shift+O to expand"},
      {" \n", json{{"truncated", true}, {"cancelled", true}}, 80, false, false, "5ms",
       "status: truncated, cancelled\nTook 5ms • Ctrl+Shift+O to expand"},
      {"", std::nullopt, 80, false, false, "5ms", "(no textual output)"},
      {"", json{{"exitCode", 0}}, 80, true, false, "5ms", "tool failed with no textual output"},
      {"", json{{"exitCode", 1.0}, {"truncated", 1}}, 80, false, false, "5ms", "(no textual output)"},
      {"a\tb", std::nullopt, 80, false, false, "1ms", "a   b\nTook 1ms • Ctrl+Shift+O to expand"},
      // Wrapped at width - 2; the five-line limit counts wrapped lines.
      {"abcdefgh\nij", std::nullopt, 5, false, false, "1ms", "abc\ndef\ngh\nij\nTook 1ms • Ctrl+Shift+O to expand"},
      {"abcdefghijklmnop", std::nullopt, 5, false, false, "1ms",
       "def\nghi\njkl\nmno\np\nTook 1ms • 1 earlier lines hidden • Ctrl+Shift+O to expand"},
      {"abc", std::nullopt, 0, false, false, "1ms", "a\nb\nc\nTook 1ms • Ctrl+Shift+O to expand"},
      {"abc", std::nullopt, 2, false, false, "1ms", "a\nb\nc\nTook 1ms • Ctrl+Shift+O to expand"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c), c.text) << c.output << " / " << c.width;
}

TEST(BashVisualResult, ImagesAndTheArtifactLine) {
  // Pins HOME so that the artifact path below it can be expected with a ~ on any machine.
  core::env::ScopedOverride home("HOME", "/Users/al");
  BashVisualResult r;
  r.label = "Took";
  r.content = {core::types::ContentBlock::Text{"done"}, core::types::ContentBlock::Image{"AAAA", "image/png"}};
  r.width = 40;
  r.artifact_path = "/Users/al/.tamsu/out.log";
  EXPECT_EQ(format_bash_visual_result_content(r),
            "done\n[image: image/png]\nTook 0ms • Ctrl+Shift+O to expand\n\nartifact: ~/.tamsu/out.log");
  // A failure without output has no footer, yet the artifact line stays. The path lies outside
  // HOME and is printed in full.
  EXPECT_EQ(render(Case{"", std::nullopt, 40, true, false, std::nullopt, ""}, "/tmp/o.log"),
            "tool failed with no textual output\n\nartifact: /tmp/o.log");
}

TEST(LiveBashResult, RunningCommandsSayElapsed) {
  EXPECT_EQ(format_live_bash_result_content("step 1\nstep 2", false, 80, "2.5s"),
            "step 1\nstep 2\nElapsed 2.5s • Ctrl+Shift+O to expand");
  EXPECT_EQ(format_live_bash_result_content("x", true, 80, std::nullopt), "x\nElapsed 0ms • Ctrl+Shift+O to collapse");
  // With no output there is no footer either, so the elapsed time given here does not appear.
  EXPECT_EQ(format_live_bash_result_content("", false, 80, "1s"), "(no textual output)");
}

TEST(BashFooter, PartsJoinedByBullets) {
  EXPECT_EQ(format_bash_footer("Took", "120ms", 0, false), "Took 120ms • Ctrl+Shift+O to expand");
  // A missing time reads 0ms, and the hidden part appears because the count is above 0; the call
  // before passes 0 and has no such part.
  EXPECT_EQ(format_bash_footer("Took", std::nullopt, 3, false),
            "Took 0ms • 3 earlier lines hidden • Ctrl+Shift+O to expand");
  // The expanded flag changes just the hint at the end; the hidden count is printed as given.
  EXPECT_EQ(format_bash_footer("Elapsed", "1.0m", 3, true),
            "Elapsed 1.0m • 3 earlier lines hidden • Ctrl+Shift+O to collapse");
}

}  // namespace
}  // namespace tamsu::tui::bash_format
