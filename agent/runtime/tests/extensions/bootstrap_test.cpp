/*
 * Covers two early steps of extension setup: sorting raw command-line values into package sources
 * and extension paths, and turning loaded skills and prompt templates into text for the system
 * prompt. Both are compared with complete expected values, so a change in order, spacing or line
 * breaks fails here. The helpers fill in just enough of a definition for the text builder.
 */
#include "tamsu/runtime/extensions/bootstrap.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "tamsu/core/agent_session_extensions/types.hpp"

namespace {

using namespace tamsu::runtime::extensions;
using tamsu::core::agent_session_extensions::PromptTemplateDefinition;
using tamsu::core::agent_session_extensions::SessionResourceBootstrap;
using tamsu::core::agent_session_extensions::SkillDefinition;

TEST(ExtensionBootstrap, SortsCommandLineValuesBySourceKind) {
  ext_test::Sandbox sandbox;
  const auto cwd = sandbox.project();
  std::filesystem::create_directories(cwd / "ext");
  const auto bootstrap =
      ExtensionBootstrap::from_cli_values(cwd, {"npm:@scope/tool@1.2.0", "./ext", "missing/dir",
                                                "git:github.com/a/b@v1", "https://host/r.git", "/abs/x", "./ext"});
  EXPECT_EQ(bootstrap.package_sources,
            (std::vector<std::string>{"npm:@scope/tool@1.2.0", "git:github.com/a/b@v1", "https://host/r.git"}));
  // An existing folder becomes canonical, a missing one stays joined; nothing is deduplicated.
  EXPECT_EQ(bootstrap.extension_paths,
            (std::vector<std::filesystem::path>{cwd / "ext", cwd / "missing/dir", "/abs/x", cwd / "ext"}));
  // Values from this list never become skill paths, even when they name an existing folder.
  EXPECT_TRUE(bootstrap.skill_paths.empty());
}

// Sets only the info part, because the prompt section shows a skill's name, description and
// location but not its content.
SkillDefinition skill(std::string name, std::string description, std::string path) {
  SkillDefinition s;
  s.info = {std::move(name), std::move(description), std::move(path), "settings:global"};
  return s;
}

PromptTemplateDefinition prompt(std::string name, std::string description) {
  PromptTemplateDefinition p;
  p.info = {std::move(name), std::move(description), "/p/" + p.info.name + ".md", "settings:global"};
  return p;
}

// Each non-empty section starts with its own blank line, so with both present the templates follow
// the closing skills tag after "\n\n", and with neither the result is an empty string.
TEST(SkillPromptSection, TextOfEachCombination) {
  struct Case {
    const char* label;
    std::vector<SkillDefinition> skills;
    std::vector<PromptTemplateDefinition> prompts;
    std::string expected;
  };
  // Descriptions go in raw: "<pdf> & co" keeps its brackets and ampersand. An empty description
  // still leaves its element, or the "/fix: " line with the trailing space.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, ""},
      {"templates only",
       {},
       {prompt("review", "Review the diff"), prompt("fix", "")},
       "\n\nAvailable prompt templates (invoke with /name):\n- /review: Review the diff\n- /fix: "},
      {"skills unescaped",
       {skill("pdf", "Use <pdf> & co", "/s/pdf/SKILL.md"), skill("x", "", "/s/x.md")},
       {},
       "\n\n<available_skills>\n  <skill>\n    <name>pdf</name>\n    <description>Use <pdf> & co</description>\n"
       "    <location>/s/pdf/SKILL.md</location>\n  </skill>\n  <skill>\n    <name>x</name>\n"
       "    <description></description>\n    <location>/s/x.md</location>\n  </skill>\n</available_skills>"},
      {"both",
       {skill("a", "d", "/a")},
       {prompt("t", "u")},
       "\n\n<available_skills>\n  <skill>\n    <name>a</name>\n    <description>d</description>\n"
       "    <location>/a</location>\n  </skill>\n</available_skills>\n\n"
       "Available prompt templates (invoke with /name):\n- /t: u"},
  };
  for (const auto& c : cases) {
    SessionResourceBootstrap resources;
    resources.skills = c.skills;
    resources.prompt_templates = c.prompts;
    EXPECT_EQ(build_skill_system_prompt_section(resources), c.expected) << c.label;
  }
}

}  // namespace
