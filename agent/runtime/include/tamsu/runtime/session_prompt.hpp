#pragma once
// A session's system prompt, composed in one place for every front end and
// every change of it (the start, a reload, a shaped agent): the base prompt,
// then the shared project memory, the skills, the available tools by big
// group and the scoped lesson files. Each section is empty or begins with
// "\n\n".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/tool_registry.hpp"

namespace tamsu::core::settings {
struct Settings;
}
namespace tamsu::core::agent_session_extensions {
struct SessionResourceBootstrap;
}

namespace tamsu::runtime::session_bootstrap {

// 23 lines joined with "\n", 3858 bytes, no final line feed.
extern const std::string_view kDefaultSystemPrompt;

// `custom` or else the default prompt, then "\n\n" and `appended` or else
// the project instructions, when that text is not empty.
std::string compose_base_system_prompt(const std::optional<std::string>& custom,
                                       const std::optional<std::string>& appended,
                                       const std::optional<std::string>& instructions);

// What the sections after the base prompt are made from.
struct SystemPromptInputs {
  std::string_view base;
  // The project's own settings file, not the merged settings.
  const core::settings::Settings& project_settings;
  const std::filesystem::path& project_dir;
  // Its skills and prompt templates.
  const core::agent_session_extensions::SessionResourceBootstrap& resources;
  const std::vector<RegisteredTool>& tools;
  const std::filesystem::path& artifacts_dir;
  std::string_view session_id;
  // Without it the project memory and the tool list are left out.
  bool describe_project_and_tools = true;
};

// Looks for the lesson files, so it runs where file access may block.
std::string compose_system_prompt(const SystemPromptInputs& inputs);

// From the project's own settings file, not the merged settings.
std::string build_project_system_prompt_section(const core::settings::Settings& project_settings,
                                                const std::filesystem::path& cwd);

std::string format_big_tool_group(std::string_view group, const std::vector<std::string>& lines);

std::string build_available_tools_system_prompt_section(const std::vector<RegisteredTool>& tools);

// Lists the lesson files that exist, when the session has the reflection tool.
std::string build_reflection_lesson_artifacts_system_prompt_section(const std::vector<RegisteredTool>& tools,
                                                                    const std::filesystem::path& artifacts_dir,
                                                                    std::string_view session_id,
                                                                    const std::filesystem::path& cwd);

}  // namespace tamsu::runtime::session_bootstrap
