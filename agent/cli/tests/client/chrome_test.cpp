/*
 * Checks the text around the conversation: status line, model label, footer, start-up notes, slash
 * items and the start-up configuration built from them. Most tests pass plain values to a
 * formatting function and compare the whole string, so separators and order count too. Tests whose
 * paths are shortened to "~" use a fixture that points HOME at a temporary folder. The last test
 * covers the modification time used to notice a changed settings file.
 */
#include "tamsu/cli/client/chrome.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::cli::client {
namespace {

using tools::ToolExecutionPolicy;

TEST(StatusLine, FirstMatchWins) {
  std::deque<QueuedPrompt> none;
  std::deque<QueuedPrompt> three{{false, "first"}, {false, "second"}, {true, "third\nline " + std::string(100, 'x')}};
  std::deque<QueuedPrompt> two{{false, "a"}, {false, "b"}};
  // An explicit status hides everything else, even with both compaction flags set and prompts
  // queued.
  EXPECT_EQ(build_status_line(std::string("Retrying"), true, true, three), "Retrying");
  EXPECT_EQ(build_status_line(std::nullopt, true, false, two), "Compacting session... • 2 queued");
  EXPECT_EQ(build_status_line(std::nullopt, false, true, none), "Auto-compacting session...");
  EXPECT_EQ(build_status_line(std::nullopt, false, false, none), "");
  auto steering = build_status_line(std::nullopt, false, false, three);
  EXPECT_EQ(steering, "Steering: third \u23ce line " + std::string(80 - 13, 'x'));
}

TEST(Chrome, CompactContextWindows) {
  // One decimal below ten units and none from there on: 8192 is 8.2k, 10'000 is 10k. Halves round
  // up, so 200'500 gives 201k and 12'500'000 gives 13M, where rounding half to even would give
  // 200k and 12M.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.0k"},
      {8192, "8.2k"},
      {10'000, "10k"},
      {128'000, "128k"},
      {200'500, "201k"},
      {1'000'000, "1.0M"},
      {2'000'000, "2.0M"},
      {10'000'000, "10M"},
      {12'500'000, "13M"},
  };
  for (auto [tokens, text] : cases) EXPECT_EQ(format_context_window(tokens), text) << tokens;
}

TEST(Chrome, ModelLabels) {
  runtime::login::ResolvedProviderAuth key;
  key.method = runtime::login::ProviderAuthMethod::ApiKey;
  runtime::login::ResolvedProviderAuth env = key;
  env.source = runtime::login::AuthSource::Environment;
  runtime::login::ResolvedProviderAuth oauth = key;
  oauth.method = runtime::login::ProviderAuthMethod::OAuth;
  EXPECT_EQ(model_label("openai", key, "gpt-5", "high", ToolExecutionPolicy::Safety),
            "(openai/api-key) gpt-5 • high • mode safety/project-only");
  // Exactly "off" is spelled out as "thinking off"; other levels, including "Off" in the last
  // case, are shown as given.
  EXPECT_EQ(model_label("openai", env, "gpt-5", "off", ToolExecutionPolicy::Yolo),
            "(openai/api-key(env)) gpt-5 • thinking off • mode yolo/full-access");
  EXPECT_EQ(model_label("anthropic", oauth, "claude", "medium", ToolExecutionPolicy::Shared),
            "(anthropic/oauth) claude • medium • mode shared/public-only");
  // No resolved credential reads as "unauth" in place of a method.
  EXPECT_EQ(model_label("groq", std::nullopt, "llama", "Off", ToolExecutionPolicy::Safety),
            "(groq/unauth) llama • Off • mode safety/project-only");
}

// Points HOME at a temporary folder for each test, so the expected "~" paths do not depend on who
// runs it.
class ChromeWithHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before HOME is changed, or TearDown would put back the temporary folder.
    saved_ = core::env::get("HOME");
    core::env::set("HOME", home_.path().string());
  }
  void TearDown() override {
    if (saved_) core::env::set("HOME", *saved_);
  }
  testing::TempDir home_;
  std::optional<std::string> saved_;
};

TEST_F(ChromeWithHome, HomeIsShortenedOnlyAtAComponentBoundary) {
  auto home = home_.path().string();
  EXPECT_EQ(shorten_home_path(home + "/project"), "~/project");
  EXPECT_EQ(shorten_home_path(home), "~");
  // A sibling folder whose name merely starts with the home folder's name.
  EXPECT_EQ(shorten_home_path(home + "-other/x"), home + "-other/x");
  // Home plus "ice" shares every character of the home path but no separator follows, so it stays
  // whole.
  EXPECT_EQ(shorten_home_path(home + "ice"), home + "ice");
  EXPECT_EQ(shorten_home_path("/srv/x"), "/srv/x");
}

TEST_F(ChromeWithHome, FooterLineNamesTheBranchAndTheSession) {
  auto cwd = home_.mkdir("project").string();
  const std::optional<std::string> none;
  const std::optional<std::string> trunk("trunk");
  const std::optional<std::string> named("My session");
  // A session name that is set but empty must not leave a dangling bullet.
  const std::optional<std::string> empty("");
  EXPECT_EQ(footer_line1(cwd, none, none), "~/project");
  EXPECT_EQ(footer_line1(cwd, trunk, none), "~/project (trunk)");
  EXPECT_EQ(footer_line1(cwd, none, named), "~/project • My session");
  EXPECT_EQ(footer_line1(cwd, trunk, named), "~/project (trunk) • My session");
  EXPECT_EQ(footer_line1(cwd, trunk, empty), "~/project (trunk)");
}

TEST_F(ChromeWithHome, ConfigHeaderFooterAndSlashItems) {
  core::agent_session_runtime::AgentSessionRuntimeBootstrap bootstrap;
  // With nothing loaded there is no note at all, not an empty one.
  EXPECT_FALSE(startup_resources_note(bootstrap));
  bootstrap.skills.push_back({{"review", "Reviews", home_.path().string() + "/skills/review/SKILL.md", "s"}, ""});
  bootstrap.prompt_templates.push_back({{"fix", "Fix a bug", "/etc/prompts/fix.md", "s"}, ""});
  // The exact comparison below shows that registered commands stay out of the note, though they do
  // become slash items.
  bootstrap.registered_commands.push_back({"deploy", "Deploys", "<cmd>", "plugin"});
  EXPECT_EQ(*startup_resources_note(bootstrap),
            "[Skills]\n  /skill:review\n    ~/skills/review/SKILL.md\n[Prompts]\n  /fix\n    /etc/prompts/fix.md");
  bootstrap.extensions.push_back({home_.path().string() + "/ext.js"});
  EXPECT_TRUE(startup_resources_note(bootstrap)->ends_with("\n[Extensions]\n~/ext.js"));

  // Items follow the order skills, prompt templates, commands, and each value carries the text to
  // type, "/skill:" included.
  auto items = build_dynamic_slash_items(bootstrap);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].value, "/skill:review");
  // The skill has the description "Reviews", but its item leaves it out, unlike the prompt
  // template's.
  EXPECT_FALSE(items[0].description);
  EXPECT_EQ(items[1].description, "Fix a bug");
  EXPECT_EQ(items[2].label, "/deploy");

  // Credential and execution policy are left at their defaults, which the footer below shows as
  // "unauth" and "safety/project-only".
  TuiConfigInputs in;
  in.cwd = home_.mkdir("work").string();
  in.provider = "openai";
  in.model_id = "gpt-5";
  in.context_window = 128'000;
  in.thinking = "off";
  // An empty label and "default" both mean there is no prompt worth naming in the header.
  for (const char* label : {"", "default"}) {
    in.prompt_label = label;
    EXPECT_EQ(build_tui_config(in, {}).header, "♡ Tamsu v0.0.18");
  }
  in.prompt_label = "reviewer";
  auto config = build_tui_config(in, items);
  EXPECT_EQ(config.header, "♡ Tamsu v0.0.18 • prompt: reviewer");
  EXPECT_EQ(config.input_placeholder, "Type a prompt for Tamsu...");
  EXPECT_EQ(config.footer.top_left, "~/work");
  // The inputs set a window size but no usage, hence "?" before the compact form of 128'000.
  EXPECT_EQ(config.footer.bottom_left, "?/128k (auto)");
  EXPECT_EQ(config.footer.bottom_right, "(openai/unauth) gpt-5 • thinking off • mode safety/project-only");
  EXPECT_EQ(config.slash_items.size(), 3u);
  // The run loop sends the session's history after start-up.
  EXPECT_TRUE(config.history_follows);
}

TEST(ResourceWatch, AbsentAndChangedFiles) {
  testing::TempDir dir;
  // A missing file gives an empty result and no exception.
  EXPECT_FALSE(settings_mtime(dir / "missing.json"));
  auto file = dir.write("settings.json", "{}");
  auto before = settings_mtime(file);
  ASSERT_TRUE(before);
  // Moves the time by hand: a second write right after the first could fall on the same timestamp.
  std::filesystem::last_write_time(file, *before + std::chrono::seconds(5));
  EXPECT_NE(settings_mtime(file), before);
}

}  // namespace
}  // namespace tamsu::cli::client
