#pragma once
// What a front end names for one session beyond the settings, and the
// system-prompt section that lists the discovered skills and templates.

#include <filesystem>
#include <string>
#include <vector>

namespace tamsu::core::agent_session_extensions {
struct SessionResourceBootstrap;
}  // namespace tamsu::core::agent_session_extensions

namespace tamsu::runtime::extensions {

struct ExtensionBootstrap {
  // Local command-line sources, resolved (absolute; canonical when they exist).
  std::vector<std::filesystem::path> extension_paths;
  // npm and git command-line sources, as written.
  std::vector<std::string> package_sources;
  // Skills the front end names: searched first and never disabled.
  std::vector<std::filesystem::path> skill_paths;

  // Sorts each value by its package-source kind; values are neither trimmed
  // nor deduplicated (discovery and package resolution do that).
  static ExtensionBootstrap from_cli_values(const std::filesystem::path& cwd, const std::vector<std::string>& values);

  bool operator==(const ExtensionBootstrap&) const = default;
};

// "\n\n" + the <available_skills> block and the template list, the blocks
// joined by a blank line; empty when there is neither. Texts are inserted as
// they stand, nothing escaped.
std::string build_skill_system_prompt_section(
    const core::agent_session_extensions::SessionResourceBootstrap& resources);

}  // namespace tamsu::runtime::extensions
