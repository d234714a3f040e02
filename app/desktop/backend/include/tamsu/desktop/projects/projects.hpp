#pragma once
// Project folders of the desktop: reading, editing and creating them. A
// project's own settings (name, context, system prompt, shared sources) live
// in its exact settings file (".tamsu/settings.json", read from
// ".ovra-agent/settings.json" when only that exists), never merged with the
// global ones; the folder is registered in the session database's project
// list. Saves go through the settings lock. Failures throw ProjectError with
// the sentence the interface shows.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/settings.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::shell {
class CommandRegistry;
}

namespace tamsu::desktop::projects {

class ProjectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DesktopProjectSource {
  std::string label{};
  std::optional<std::string> path{};
  std::optional<std::string> detail{};
  bool operator==(const DesktopProjectSource&) const = default;
};

struct DesktopProjectSettings {
  std::string root{};
  std::string name{};
  std::string context{};
  std::string system_prompt{};
  std::vector<DesktopProjectSource> shared_sources{};
  bool operator==(const DesktopProjectSettings&) const = default;
};

void write_json(core::json::Writer& w, const DesktopProjectSettings& v);
std::string to_json_text(const DesktopProjectSettings& v);
// `label` required; a missing `path` or `detail` is null.
DesktopProjectSource read_desktop_project_source(const core::json::Value& v);

// "~" and "~/…" against HOME; anything else unchanged.
std::filesystem::path expand_home_path(std::string_view text);
// The folder a read or an edit refers to: the given one (expanded, absolute,
// canonical when it can be), else the project root of the current folder.
std::filesystem::path resolve_project_root(std::optional<std::string_view> project_root);
// A folder the user named: absolute, without white space, created with its
// ancestors when `create`; it must exist and be a folder.
std::filesystem::path resolve_explicit_project_folder(std::string_view text, bool create);
// "Project folder paths cannot contain spaces. …" for any Unicode white space.
void ensure_project_path_has_no_spaces(const std::filesystem::path& path);
// Lower-cased, every character but ASCII letters and digits a "-", runs of
// "-" folded, none at the ends; "project" when nothing is left.
std::string project_folder_name(std::string_view name);

core::settings::Settings load_exact_project_settings(const std::filesystem::path& root);
DesktopProjectSettings load_project_settings_for_root(const std::filesystem::path& root);
// Registers the folder in the session database and, for a non-blank name
// that differs from the stored one, writes it into the project settings.
void register_project_folder(const std::filesystem::path& root, std::optional<std::string_view> name);

// The four commands.
DesktopProjectSettings desktop_project_settings(std::optional<std::string_view> project_root);
DesktopProjectSettings desktop_save_project_settings(std::optional<std::string_view> project_root,
                                                     std::string_view name, std::string_view context,
                                                     std::string_view system_prompt,
                                                     const std::vector<DesktopProjectSource>& shared_sources);
DesktopProjectSettings desktop_project_create_new(std::string_view name, std::optional<std::string_view> parent_dir);
DesktopProjectSettings desktop_project_create_from_folder(std::string_view folder_path,
                                                          std::optional<std::string_view> name);

// The bodies of the four project commands of the table.
void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::projects
