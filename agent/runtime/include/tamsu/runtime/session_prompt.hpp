#pragma once
// The system-prompt sections a session adds after its base prompt: shared
// project memory, the available tools by big group, and the scoped lesson
// files. Each is empty or begins with "\n\n## ".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/tool_registry.hpp"

namespace tamsu::core::settings {
struct Settings;
}

namespace tamsu::runtime::session_bootstrap {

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
