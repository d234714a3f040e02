/*
 * Pins down two things the slash module promises: the order and wording of the command list, and
 * how a typed line becomes a skill command. Small builders make skills and prompts that carry
 * little more than a name, and the list tests compare whole items, so a changed label or
 * description fails here as well as a changed order. The parser tests feed raw text through a
 * table and compare either a command variant or no value.
 */
#include "tamsu/runtime/slash.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/agent_session_extensions/types.hpp"

namespace {

namespace ext = tamsu::core::agent_session_extensions;
using tamsu::runtime::slash::build_slash_command_items;
using tamsu::runtime::slash::parse_skill_command;
using tamsu::runtime::slash::RuntimeSlashCommandItem;
using tamsu::runtime::slash::SkillCommand;
using tamsu::runtime::slash::SkillDisable;
using tamsu::runtime::slash::SkillEnable;
using tamsu::runtime::slash::SkillHelp;
using tamsu::runtime::slash::SkillList;

// Sets the name alone; the list test expects such a skill to appear without a description.
ext::SkillDefinition skill(std::string name) {
  ext::SkillDefinition s;
  s.info.name = std::move(name);
  return s;
}

ext::PromptTemplateDefinition prompt(std::string name, std::string description) {
  ext::PromptTemplateDefinition p;
  p.info.name = std::move(name);
  p.info.description = std::move(description);
  return p;
}

TEST(SlashItems, BuiltInsOnly) {
  const auto items = build_slash_command_items({});
  ASSERT_EQ(items.size(), 17u);
  EXPECT_EQ(items.front(), (RuntimeSlashCommandItem{"/export", "/export", "Export session (JSONL)"}));
  EXPECT_EQ(items.back(), (RuntimeSlashCommandItem{"/exit", "/exit", "Quit (alias)"}));
  std::vector<std::string> labels;
  for (const auto& item : items) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"/export", "/import", "/name", "/session", "/fork", "/tree", "/new",
                                              "/compact", "/resume", "/reload", "/install", "/skill", "/update",
                                              "/image", "/help", "/quit", "/exit"}));
}

// Eight resources go in and four come out, after the 17 built-ins: skills, then prompts, then
// registered commands. Dropped are the second pdf, the prompt help (a built-in has that label),
// the command review (the prompt came first) and skill:web (the skill itself came first).
TEST(SlashItems, ResourcesFollowAndTheFirstLabelWins) {
  ext::SessionResourceBootstrap resources;
  resources.skills = {skill("pdf"), skill("pdf"), skill("web")};
  resources.prompt_templates = {prompt("help", "my help"), prompt("review", "Review code")};
  resources.registered_commands = {
      {"review", "ext review", "", ""}, {"deploy", "Deploy it", "", ""}, {"skill:web", "clash", "", ""}};
  const auto items = build_slash_command_items(resources);
  ASSERT_EQ(items.size(), 17u + 4u);
  EXPECT_EQ(items[14], (RuntimeSlashCommandItem{"/help", "/help", "Show help"}));
  EXPECT_EQ(items[17], (RuntimeSlashCommandItem{"/skill:pdf", "/skill:pdf", std::nullopt}));
  EXPECT_EQ(items[18], (RuntimeSlashCommandItem{"/skill:web", "/skill:web", std::nullopt}));
  EXPECT_EQ(items[19], (RuntimeSlashCommandItem{"/review", "/review", "Review code"}));
  EXPECT_EQ(items[20], (RuntimeSlashCommandItem{"/deploy", "/deploy", "Deploy it"}));
}

TEST(SkillCommandParse, Table) {
  struct Case {
    const char* text;
    std::optional<SkillCommand> expected;
  };
  // No value means the text is not a /skill command at all, while SkillHelp answers one that is
  // incomplete or not understood. Subcommands are case-sensitive, so LIST gives help. An
  // ideographic space may separate /skill from list, but a tab after disable does not introduce a
  // name. Names lose their outer spaces and keep inner ones, as in "web search".
  const Case cases[] = {
      {"/skill", SkillHelp{}},
      {"   /skill  ", SkillHelp{}},
      {"/skill --help", SkillHelp{}},
      {"/skill -h", SkillHelp{}},
      {"/skill help", SkillHelp{}},
      {"/skill LIST", SkillHelp{}},
      {"/skill ls", SkillList{}},
      {"/skill list", SkillList{}},
      {"/skill\u3000list", SkillList{}},
      {"/skill disable", SkillHelp{}},
      {"/skill disable    ", SkillHelp{}},
      {"/skill disable pdf", SkillDisable{"pdf"}},
      {"/skill disable  web search ", SkillDisable{"web search"}},
      {"/skill disable\tpdf", SkillHelp{}},
      {"/skill enable pdf", SkillEnable{"pdf"}},
      {"/skill enable ", SkillHelp{}},
      {"/skill frobnicate", SkillHelp{}},
      {"/skillset", std::nullopt},
      {"/skill:pdf", std::nullopt},
      {"/skil", std::nullopt},
      {"skill list", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_skill_command(c.text), c.expected) << c.text;
}

TEST(SkillCommandParse, HelpText) {
  EXPECT_EQ(tamsu::runtime::slash::skill_help_text(),
            "/skill — manage which skills are loaded this session\n\n"
            "  /skill                  Show this help\n"
            "  /skill list             Show loaded skills and any disabled ones\n"
            "  /skill disable <name>   Disable a skill (source file is kept; it just won't load)\n"
            "  /skill enable  <name>   Re-enable a previously disabled skill\n\n"
            "The disabled list is persisted to global settings and applied on /reload.");
}

}  // namespace
