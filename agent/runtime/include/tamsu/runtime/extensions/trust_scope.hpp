#pragma once
// What a project names for itself that runs code, so that it can be held back
// until the user trusts the project.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tamsu::runtime::extensions::detail {

struct ProjectTrustScope {
  // True when the project is trusted or has no folder of its own.
  bool trusted = true;
  std::filesystem::path project;
  // The project candidates for "extensions" that are not global folders.
  std::vector<std::filesystem::path> extension_folders;
  // Trimmed `extensions` entries only the project's settings name.
  std::set<std::string> extension_entries;
  // package_entry_identity of the packages only the project's settings name.
  std::set<std::string> package_identities;
};

ProjectTrustScope project_trust_scope(const std::filesystem::path& cwd);

// Whether a packages entry is held back by `scope`.
bool is_untrusted_package(const ProjectTrustScope& scope, const std::string& source);

}  // namespace tamsu::runtime::extensions::detail
