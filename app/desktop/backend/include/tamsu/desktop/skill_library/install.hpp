#pragma once
// Installing a community skill, but only the files the user reviewed, and
// the installed-skill library commands. Every change to the library ends by
// reloading the open agent sessions through `reload`, whose failure sentence
// becomes the command's error although the change stays.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/runtime/skills/library.hpp"

namespace tamsu::desktop::skill_library {

// Reloads the skills of every open agent session; throws its sentence.
using ReloadSessions = std::function<void()>;

enum class InstallScope { Global, Project };

// The text trimmed: "global" or "project", else "Skill install scope must be global or project".
InstallScope install_scope(std::string_view text);

// The process's working directory, read on every call; the system's text on failure.
std::filesystem::path command_cwd();

struct CommunityInstallRequest {
  std::string provider;
  std::optional<std::string> owner;
  std::string slug;
  std::optional<std::string> version;
  std::string scope;
  std::string reviewed_digest;
};

// Fetches the skill again, compares its digest with the reviewed one,
// installs it (a first installation switched off before it is swapped in),
// reloads and answers the new entry. Blocking.
runtime::skills::SkillLibraryEntry community_install(const CommunityInstallRequest& request,
                                                     const ReloadSessions& reload);

// The library commands; each lists anew. Blocking.
std::string library_list_json(const std::filesystem::path& cwd);
std::string library_detail_json(const std::filesystem::path& cwd, std::string_view skill_id);
std::string library_read_file_json(const std::filesystem::path& cwd, std::string_view skill_id, std::string_view path);
std::string library_write_file_json(const std::filesystem::path& cwd, std::string_view skill_id, std::string_view path,
                                    std::string_view content, const ReloadSessions& reload);
std::string library_remove_json(const std::filesystem::path& cwd, std::string_view skill_id,
                                const ReloadSessions& reload);
std::string library_set_enabled_json(std::string_view name, bool enabled, const ReloadSessions& reload);

}  // namespace tamsu::desktop::skill_library
