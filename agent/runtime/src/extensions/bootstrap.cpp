/*
 * Sorts extension values from the command line into local paths and package sources, and renders
 * discovered skills and prompt templates as a section of the system prompt.
 */
#include "tamsu/runtime/extensions/bootstrap.hpp"

#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"
#include "tamsu/runtime/extensions/packages.hpp"

namespace tamsu::runtime::extensions {

// Only local values are resolved against cwd; a package source is kept as typed. Both lists keep
// the order of the input.
ExtensionBootstrap ExtensionBootstrap::from_cli_values(const std::filesystem::path& cwd,
                                                       const std::vector<std::string>& values) {
  ExtensionBootstrap out;
  for (const auto& value : values) {
    if (PackageSource::parse(value).kind == PackageSource::Kind::Local) {
      out.extension_paths.push_back(resolve_input_path(cwd, value));
    } else {
      out.package_sources.push_back(value);
    }
  }
  return out;
}

std::string build_skill_system_prompt_section(
    const core::agent_session_extensions::SessionResourceBootstrap& resources) {
  std::vector<std::string> blocks;
  if (!resources.skills.empty()) {
    std::string block = "<available_skills>";
    for (const auto& skill : resources.skills) {
      block += "\n  <skill>\n    <name>" + skill.info.name + "</name>\n    <description>" + skill.info.description +
               "</description>\n    <location>" + skill.info.file_path + "</location>\n  </skill>";
    }
    block += "\n</available_skills>";
    blocks.push_back(std::move(block));
  }
  if (!resources.prompt_templates.empty()) {
    std::string block = "Available prompt templates (invoke with /name):\n";
    bool first = true;
    for (const auto& prompt : resources.prompt_templates) {
      if (!first) block += "\n";
      first = false;
      block += "- /" + prompt.info.name + ": " + prompt.info.description;
    }
    blocks.push_back(std::move(block));
  }
  // With no skills and no templates the result is empty, so a caller can append it without a test.
  // Otherwise it starts with a blank line, which sets it off from the prompt before it, and a
  // blank line also separates the two blocks.
  if (blocks.empty()) return {};
  std::string out = "\n\n" + blocks[0];
  for (std::size_t i = 1; i < blocks.size(); ++i) out += "\n\n" + blocks[i];
  return out;
}

}  // namespace tamsu::runtime::extensions
