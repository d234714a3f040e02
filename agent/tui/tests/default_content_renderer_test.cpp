/*
 * Plays one complete turn through a TuiState with the default renderer: a streamed Markdown
 * answer, a file read and a shell command. The fixture's apply feeds in the commands, and project
 * refreshes the projection and returns its rows without styling. The checks then search those rows
 * joined into one string, and go back to the raw rows or the transcript for what stripping hides.
 * Time comes from the fixture's own clock.
 */
#include "tamsu/tui/default_content_renderer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/tui/state.hpp"
#include "tamsu/tui/utils.hpp"

namespace tamsu::tui {
namespace {

namespace cmd = events::cmd;
using core::types::ContentBlock;

std::vector<std::string> plain_rows(const projection::TranscriptProjection& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows()) out.push_back(strip_ansi(r.text));
  return out;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  // The newline after each row lets a pattern with "\n" at both ends match a whole row.
  for (const auto& r : rows) out += r + "\n";
  return out;
}

struct ProjectedTurn : ::testing::Test {
  core::env::ScopedOverride home{"HOME", "/Users/al"};
  // Overridden with no value, so a NO_COLOR set on the machine cannot make the styling check fail.
  core::env::ScopedOverride no_color{"NO_COLOR", std::nullopt};
  std::unique_ptr<TuiState> state =
      std::make_unique<TuiState>(events::TuiAppConfig{}, 60, 40, std::make_shared<DefaultContentRenderer>());
  Clock::time_point now = Clock::now();

  void SetUp() override {
    // Reads now at every call, so a test moves time on by changing the member.
    state->clock = [this] { return now; };
  }
  void apply(events::TuiCommand c) { (void)state->apply_command(std::move(c)); }
  std::vector<std::string> project() {
    state->refresh_projection(false);
    return plain_rows(state->projection);
  }
};

TEST_F(ProjectedTurn, AnswerWithTableAndCodeThenAToolCallWithItsResult) {
  apply(cmd::TurnStarted{0});
  apply(
      cmd::TextDelta{"Here is **the plan**:\n\n| step | file |\n|---|---|\n| 1 | a.txt |\n\n```python\nx = 1\n```\n"});
  apply(cmd::ToolCallStarted{"c1", "read"});
  // The title follows the argument text as it streams.
  apply(cmd::ToolCallArgsDelta{"c1", R"({"path": "/Users/al/no)"});
  // The JSON breaks off inside a string, yet the title already shows the partial path, with HOME
  // shortened to ~.
  EXPECT_EQ(state->status, "Preparing Read(~/no)...");
  apply(cmd::ToolCallArgsDelta{"c1", R"(tes.txt", "offset": 2, "limit": 2})"});
  apply(cmd::ToolRunning{"c1"});
  // The same 40 ms as durationMs below, so the clock and the reported duration agree.
  now += std::chrono::milliseconds(40);
  apply(cmd::ToolResult{
      "c1",
      {ContentBlock::Text{"two\nthree"}},
      std::nullopt,
      nlohmann::json{
          {"path", "/Users/al/notes.txt"}, {"startLine", 2}, {"endLine", 3}, {"totalLines", 9}, {"durationMs", 40}},
      false});
  apply(cmd::ToolCallStarted{"c2", "bash"});
  // The assignment before the command holds a credential: the title must drop it and the body must
  // mask its value.
  apply(cmd::ToolCallArgsDelta{"c2", R"({"command": "GITHUB_TOKEN=ghp_1 gh pr list"})"});
  apply(cmd::ToolRunning{"c2"});
  apply(cmd::ToolResult{"c2",
                        {ContentBlock::Text{"#1 fix"}},
                        std::nullopt,
                        nlohmann::json{{"exitCode", 1}, {"durationMs", 1200}},
                        false});
  apply(cmd::TurnCompleted{});

  const auto rows = project();
  const std::string all = joined(rows);
  // Markdown: emphasis without its marks, a drawn table, a fenced code block.
  EXPECT_NE(all.find("Here is the plan:"), std::string::npos) << all;
  EXPECT_NE(all.find("┌──────┬───────┐"), std::string::npos) << all;
  EXPECT_NE(all.find("│ step │ file  │"), std::string::npos) << all;
  EXPECT_NE(all.find("│ 1    │ a.txt │"), std::string::npos) << all;
  EXPECT_NE(all.find("```python\nx = 1\n```"), std::string::npos) << all;
  // The answer was styled (not passed through plain).
  bool styled = false;
  // Reads the rows of the projection itself, because those in all have lost their escapes.
  for (const auto& r : state->projection.rows()) styled = styled || r.text.find("\x1b[") != std::string::npos;
  EXPECT_TRUE(styled);
  // The read call: its title with the line range, its result summary.
  EXPECT_NE(all.find("\n● Read(~/notes.txt:2-3)\n"), std::string::npos) << all;
  const auto& read = state->active_turn->tool_calls.at("c1");
  // The stored title carries the "done in" suffix, which the row matched above does not.
  EXPECT_EQ(state->transcript.block(read.call_block)->title, "Read(~/notes.txt:2-3) • done in 40ms");
  EXPECT_NE(all.find("duration: 40ms"), std::string::npos) << all;
  EXPECT_NE(all.find("read ~/notes.txt lines 2-3 / 9"), std::string::npos) << all;
  EXPECT_NE(all.find("three"), std::string::npos) << all;
  // The shell call: the command without its credential nor fence lines, the shell block.
  EXPECT_NE(all.find("\n● Bash(gh pr list)\n  ⎿  GITHUB_TOKEN=[REDACTED] gh pr list\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("```bash"), std::string::npos) << all;
  EXPECT_NE(all.find("exit code: 1"), std::string::npos) << all;
  // The clock stood still during this call, so 1.2s comes from the durationMs of 1200.
  EXPECT_NE(all.find("Took 1.2s • Ctrl+Shift+O to expand"), std::string::npos) << all;
  EXPECT_EQ(all.find("ghp_1"), std::string::npos) << all;
}

}  // namespace
}  // namespace tamsu::tui
