#pragma once
// Discovery of extension entry files, skills and prompt templates.
//
// Sources are searched in a fixed order (global folders, project folders,
// settings lists, the front end's paths, packages); a file is keyed by its
// canonical path and the first source that yields it wins. Only the file
// system is read, nothing is cached.
//
// Code that only a project names (its `extensions` folders, its settings'
// `extensions` entries, its own packages) is held back until the user trusts
// the project (project_trust.hpp); its skills and templates are text and are
// still found.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/agent_session_extensions/types.hpp"

namespace tamsu::core::settings {
struct Settings;
}  // namespace tamsu::core::settings

namespace tamsu::runtime::extensions {

struct ExtensionBootstrap;
struct ResolvedPackage;

using core::agent_session_extensions::PromptTemplateDefinition;
using core::agent_session_extensions::SkillDefinition;

struct DiscoveredResources {
  std::vector<std::filesystem::path> extension_files;
  std::vector<SkillDefinition> skills;
  std::vector<PromptTemplateDefinition> prompt_templates;
  std::set<std::string> seen_extension_paths;
  std::set<std::string> seen_skill_paths;
  std::set<std::string> seen_prompt_paths;
};

// What one package contributes, before filtering.
struct PackageResources {
  std::vector<std::filesystem::path> extensions;
  std::vector<std::filesystem::path> skills;
  std::vector<std::filesystem::path> prompts;
};

// Throws ExtensionError ("read <path>" / "parse <path>") for the first
// package.json that cannot be read or parsed.
DiscoveredResources discover_runtime_resources(const std::filesystem::path& cwd,
                                               const core::settings::Settings& settings,
                                               const ExtensionBootstrap& bootstrap,
                                               const std::vector<ResolvedPackage>& packages);

// Every skill of the merged settings' sources, disabled ones included.
std::vector<SkillDefinition> discover_skills_for_library(const std::filesystem::path& cwd);

// Absolute inputs as they are, others joined to `base`; canonical when possible.
std::filesystem::path resolve_input_path(const std::filesystem::path& base, std::string_view input);

bool is_extension_file(const std::filesystem::path& path);

// The first line that is not blank, "---" or a "#" heading, trimmed.
std::optional<std::string> first_meaningful_line(std::string_view text);

// "package:<folder>", "settings:global", "settings:project" or "settings:external".
std::string resource_source_label(const std::filesystem::path& path, const std::filesystem::path& cwd,
                                  const std::optional<std::filesystem::path>& package_dir);

// A package entry's filter list applied to one file; no list keeps everything,
// an empty one nothing.
bool filter_matches(const std::filesystem::path& path, const std::filesystem::path& base,
                    const std::optional<std::vector<std::string>>& patterns);

void collect_extension_files_from_entry(const std::filesystem::path& entry, std::vector<std::filesystem::path>& files,
                                        std::set<std::string>& keys);
void collect_skills_from_entry(const std::filesystem::path& entry, std::vector<SkillDefinition>& skills,
                               std::set<std::string>& keys, const std::filesystem::path& cwd,
                               const std::optional<std::filesystem::path>& package_dir);
void collect_prompts_from_entry(const std::filesystem::path& entry, std::vector<PromptTemplateDefinition>& prompts,
                                std::set<std::string>& keys, const std::filesystem::path& cwd,
                                const std::optional<std::filesystem::path>& package_dir);

void push_unique_path(const std::filesystem::path& path, std::vector<std::filesystem::path>& files,
                      std::set<std::string>& keys);
void push_skill_definition(const std::filesystem::path& path, std::vector<SkillDefinition>& skills,
                           std::set<std::string>& keys, const std::filesystem::path& cwd,
                           const std::optional<std::filesystem::path>& package_dir);
void push_prompt_definition(const std::filesystem::path& path, std::vector<PromptTemplateDefinition>& prompts,
                            std::set<std::string>& keys, const std::filesystem::path& cwd,
                            const std::optional<std::filesystem::path>& package_dir);

}  // namespace tamsu::runtime::extensions
