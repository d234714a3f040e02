/*
 * These tests pin the text that the session's system prompt is assembled from, mostly by comparing
 * whole strings. The first three cover one section builder each: project memory, available tools
 * and lesson files. The last two cover the joining: one picks the base text, the other checks the
 * order of the sections after it. Each builder returns an empty string when it has nothing to say,
 * and otherwise text that starts with its own blank line, so the parts can be concatenated without
 * separators. Tests that need folders or lesson files create them under a temporary directory.
 */
#include "tamsu/runtime/session_prompt.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/reflection.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace {

namespace sb = tamsu::runtime::session_bootstrap;
namespace tools = tamsu::tools;
using tamsu::core::settings::Settings;

// A tool with a chosen name, description and layer, which is what the tools section is built from.
// `execute` only completes the interface; the tests here read the listing and run nothing.
class NamedTool : public tools::Tool {
 public:
  NamedTool(std::string name, std::string description, tools::ToolLayer layer)
      : name_(std::move(name)), description_(std::move(description)), layer_(layer) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json parameters_schema() const override { return nlohmann::json::object(); }
  // Only the layer varies between instances. The other fields are constant, so a difference in
  // grouping below can come only from the name, the description or the layer.
  tools::ToolMetadata metadata() const override { return {true, tools::ToolRiskLevel::ReadOnly, layer_}; }
  asio::awaitable<tools::ToolResult> execute(nlohmann::json, const tools::ToolContext&,
                                             tamsu::core::CancellationToken) const override {
    co_return tools::text_result_with("");
  }

 private:
  std::string name_, description_;
  tools::ToolLayer layer_;
};

// The layer defaults to Observation, so a tool built without one that lands in another group was
// placed there by something other than its layer.
tamsu::runtime::RegisteredTool tool(std::string name, std::string description,
                                    tools::ToolLayer layer = tools::ToolLayer::Observation) {
  return std::make_shared<NamedTool>(std::move(name), std::move(description), layer);
}

// Spelled out in full instead of taken from the builder, so any change to the wording there has to
// be repeated here.
const std::string kToolsIntro =
    "\n\n## Available tools\nUse these four big tool groups for selection: choose a big tool group first, then "
    "call an active subtool listed under it. The callable subtools are the tool names from the runtime catalog; "
    "tool descriptions and schemas remain the source of truth for arguments, side effects, retry safety, and "
    "errors.\n";

TEST(ProjectSection, AppearsOnlyWithContentFields) {
  tamsu::testing::TempDir dir;
  dir.mkdir("proj/.git");
  const auto cwd = dir.path() / "proj";
  Settings s;
  s.project_name = "Atlas";
  // A project name alone does not bring the section up.
  EXPECT_EQ(sb::build_project_system_prompt_section(s, cwd), "");
  // Blank context is enough to make the section appear, but it trims to nothing, so only the title
  // and root are printed and no context heading follows.
  s.project_context = "   ";
  EXPECT_EQ(sb::build_project_system_prompt_section(s, cwd),
            "\n\n## Shared project memory\nProject: Atlas\n\nProject root: " + cwd.string());
  // Without a configured name the title falls back to the folder's own name, here "proj".
  s.project_name.reset();
  s.project_context = " ctx ";
  s.project_system_prompt = "\tbe kind\n";
  // The second field of a source is printed in parentheses and the third after a colon, both
  // trimmed. The empty label of the first source still takes its place, which is why "-  (wiki)"
  // has two spaces.
  s.project_shared_sources = {{"", "  wiki ", std::nullopt}, {"Docs", std::nullopt, " d "}};
  EXPECT_EQ(sb::build_project_system_prompt_section(s, cwd),
            "\n\n## Shared project memory\nProject: proj\n\nProject root: " + cwd.string() +
                "\n\nShared project context:\nctx\n\nProject background instructions:\nbe kind"
                "\n\nShared information sources:\n-  (wiki)\n- Docs: d");
  // The byte 0xff cannot occur in valid UTF-8, so this folder name is unusable as a title and the
  // fixed word "Project" is printed instead. The explicit length 2 counts that byte as one
  // character.
  const auto odd = dir.mkdir(std::string("x\xff", 2));
  dir.mkdir(std::string("x\xff/.git", 6));
  // The first 44 characters end with the line break after the title, so the comparison stops
  // before the root path with its odd byte.
  EXPECT_EQ(sb::build_project_system_prompt_section(s, odd).substr(0, 44),
            "\n\n## Shared project memory\nProject: Project\n");
}

// Covers both halves of the listing: how a description is shortened to one line, and which of the
// four groups a tool is put in.
TEST(ToolsSection, SummariesAndGroups) {
  EXPECT_EQ(sb::build_available_tools_system_prompt_section({}), "");
  // Longer than a summary may be: the 200 letters come out as 159 plus an ellipsis, 160 characters
  // in all.
  const std::string long_text(200, 'a');
  // A description is cut where a sentence ends and more text follows, so "Read a file. Then more."
  // gives "Read a file" without its full stop. The stop in "now." is the last character and stays.
  // Runs of blanks, line breaks and the wide space U+3000 shrink to a single space.
  const auto section = sb::build_available_tools_system_prompt_section({
      tool("read", "Read a file. Then more."),
      tool("web_fetch", "Fetch  a\n  page\u3000now."),
      tool("write", "Write files", tools::ToolLayer::Observation),
      tool("custom_op", "Runs ops", tools::ToolLayer::Operator),
      tool("task_operator", "Child agents", tools::ToolLayer::Operator),
      tool("long", long_text),
  });
  // Grouping goes by name before layer: `write` is declared as Observation yet is listed under
  // Execution, while the unfamiliar `custom_op` follows its Operator layer. Tools of one group
  // keep the order they were passed in, `task_operator` gets its list of operations appended, and
  // a group without tools says so.
  EXPECT_EQ(section, kToolsIntro +
                         "- Observation:\n  - `read`: Read a file\n  - `web_fetch`: Fetch a page now.\n"
                         "  - `long`: " +
                         std::string(159, 'a') +
                         "…\n"
                         "- Planning & coordination:\n  - `custom_op`: Runs ops\n"
                         "  - `task_operator`: Child agents (manifest/estimate/spawn/message/wait/list/close)\n"
                         "- Execution:\n  - `write`: Write files\n"
                         "- Reflection:\n  - No active subtools.");
  // A single tool is enough for all four headings to be printed; only an empty tool list drops the
  // section.
  EXPECT_EQ(sb::build_available_tools_system_prompt_section({tool("ls", "List")}),
            kToolsIntro +
                "- Observation:\n  - `ls`: List\n- Planning & coordination:\n  - No active subtools.\n"
                "- Execution:\n  - No active subtools.\n- Reflection:\n  - No active subtools.");
}

// The section needs two things at once, a tool named `reflection` and at least one lesson file on
// disk. The steps add the files one by one and take the tool away at the end.
TEST(LessonsSection, ListsExistingFilesWithTheReflectionTool) {
  tamsu::testing::TempDir dir;
  dir.mkdir("proj/.git");
  const auto cwd = dir.path() / "proj";
  const auto art = dir.path() / "artifacts";
  // The project's file is keyed by the folder path and the conversation's by the session id, so
  // the lookups below must pass the same `cwd` and "s1" to find them.
  const auto project_file = tamsu::runtime::reflection::reflection_lesson_artifact_path(art, "project", cwd.string());
  const auto conversation_file = tamsu::runtime::reflection::reflection_lesson_artifact_path(art, "conversation", "s1");
  const std::vector<tamsu::runtime::RegisteredTool> with{tool("reflection", "Save lessons")};
  // The tool is there but no file has been written yet, so no heading is printed either.
  EXPECT_EQ(sb::build_reflection_lesson_artifacts_system_prompt_section(with, art, "s1", cwd), "");
  std::filesystem::create_directories(project_file.parent_path());
  dir.write(std::filesystem::relative(project_file, dir.path()).string(), "x");
  const std::string intro =
      "\n\n## Scoped lesson artifacts\nLesson content lives in files, not this prompt. Use `read` on the relevant "
      "artifact before relying on prior lessons; after corrections, repeated failures, or outcomes, report the "
      "update and call `reflection` to save a concise lesson.\n";
  EXPECT_EQ(sb::build_reflection_lesson_artifacts_system_prompt_section(with, art, "s1", cwd),
            intro + "- Project scope `" + cwd.string() + "`: " + project_file.string());
  dir.write(std::filesystem::relative(conversation_file, dir.path()).string(), "x");
  // The conversation line comes first although its file was written second: the order is by scope,
  // not by age.
  EXPECT_EQ(sb::build_reflection_lesson_artifacts_system_prompt_section(with, art, "s1", cwd),
            intro + "- Conversation scope `s1`: " + conversation_file.string() + "\n- Project scope `" + cwd.string() +
                "`: " + project_file.string());
  // Both files still exist here, so the missing `reflection` tool alone empties the section.
  EXPECT_EQ(sb::build_reflection_lesson_artifacts_system_prompt_section({tool("read", "r")}, art, "s1", cwd), "");
}

TEST(ComposedPrompt, BaseFromTheCustomOrDefaultPromptAndTheAppendedOrProjectText) {
  const std::optional<std::string> none;
  const std::string def(sb::kDefaultSystemPrompt);
  // Unset and empty are different inputs. An unset custom prompt selects the default one, whereas
  // an empty one counts as given: "" with "Rules." yields just "\n\nRules.", without the default
  // text.
  struct Case {
    std::optional<std::string> custom, appended, instructions;
    std::string expected;
  } cases[] = {
      {none, none, none, def},
      {"Custom.", none, none, "Custom."},
      {none, none, "Rules.", def + "\n\nRules."},
      {"Custom.", none, "Rules.", "Custom.\n\nRules."},
      // An appended text takes the place of the project instructions.
      {"Custom.", "Extra.", "Rules.", "Custom.\n\nExtra."},
      // An empty text adds nothing; an empty appended one still hides the instructions.
      {"Custom.", none, "", "Custom."},
      {"Custom.", "", "Rules.", "Custom."},
      {"", none, "Rules.", "\n\nRules."},
  };
  for (const auto& c : cases) {
    // The three inputs are added to the failure message because every row fails on this same line.
    EXPECT_EQ(sb::compose_base_system_prompt(c.custom, c.appended, c.instructions), c.expected)
        << c.custom.value_or("(default)") << " | " << c.appended.value_or("-") << " | " << c.instructions.value_or("-");
  }
}

// Checks the order and the joining of the sections, not their wording, which is why the expected
// parts are produced by the builders themselves.
TEST(ComposedPrompt, SectionsFollowTheBaseInTheirOrderAndPrintModeLeavesTwoOut) {
  tamsu::testing::TempDir dir;
  dir.mkdir("proj/.git");
  const auto cwd = dir.path() / "proj";
  const auto art = dir.path() / "artifacts";
  Settings project;
  project.project_context = "ctx";
  tamsu::core::agent_session_extensions::SessionResourceBootstrap resources;
  resources.skills.push_back({{"deploy", "Ships the build", "/s/deploy/SKILL.md", "settings:global"}, "body"});
  const std::vector<tamsu::runtime::RegisteredTool> tools{tool("reflection", "Save lessons"), tool("read", "Reads")};
  const auto lessons = tamsu::runtime::reflection::reflection_lesson_artifact_path(art, "conversation", "s1");
  std::filesystem::create_directories(lessons.parent_path());
  dir.write(std::filesystem::relative(lessons, dir.path()).string(), "x");

  const std::string project_part = sb::build_project_system_prompt_section(project, cwd);
  const std::string skills_part = tamsu::runtime::extensions::build_skill_system_prompt_section(resources);
  const std::string tools_part = sb::build_available_tools_system_prompt_section(tools);
  const std::string lessons_part = sb::build_reflection_lesson_artifacts_system_prompt_section(tools, art, "s1", cwd);
  // An empty part would let the comparisons below pass without showing where that section belongs,
  // so the test stops here if one is missing.
  for (const auto* part : {&project_part, &skills_part, &tools_part, &lessons_part}) ASSERT_FALSE(part->empty());

  sb::SystemPromptInputs in{.base = "Base.",
                            .project_settings = project,
                            .project_dir = cwd,
                            .resources = resources,
                            .tools = tools,
                            .artifacts_dir = art,
                            .session_id = "s1"};
  EXPECT_EQ(sb::compose_system_prompt(in), "Base." + project_part + skills_part + tools_part + lessons_part);
  // Clearing this flag drops the project and tools sections. The tool list is still passed in, and
  // the lessons section keeps depending on it to find `reflection`.
  in.describe_project_and_tools = false;
  EXPECT_EQ(sb::compose_system_prompt(in), "Base." + skills_part + lessons_part);
}

}  // namespace
