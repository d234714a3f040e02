#pragma once
// The `install`, `remove`, `list` and `update` subcommands over the package
// sources recorded in the settings, globally or for the working directory's
// project. Installing fetches first and records the source only after the
// fetch succeeded; removing never deletes an install folder; updating never
// changes the settings. Errors are ExtensionError (extensions/error.hpp),
// IoError and the settings writer's errors.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::cli {

enum class PackageScope { Global, Project, Both };

// Project with `local` (also together with `global`), else global with
// `global`, else both.
PackageScope package_scope(bool local, bool global);

// "local:<resolved path>", "npm:<name without version>" or "git:<repository
// without reference>". Throws ExtensionError "empty npm package spec".
std::string package_identity(std::string_view source, const std::filesystem::path& cwd);

// Fetches one source into its install folder (a local path is only checked:
// "package path does not exist: <path>"). npm and git run with the program's
// own standard streams, npm's install scripts included.
void install_package_source(std::string_view source, bool project, const std::filesystem::path& cwd);

void install_package(std::string_view source, bool project, const std::filesystem::path& cwd);
// Whether an entry was removed.
bool remove_package(std::string_view source, bool project, const std::filesystem::path& cwd);
std::vector<std::string> list_packages(PackageScope scope, const std::filesystem::path& cwd);
// The sources installed again; pinned npm specs, git sources with a
// reference and the packages only an untrusted project names are skipped.
std::vector<std::string> update_packages(PackageScope scope, const std::filesystem::path& cwd);

}  // namespace tamsu::cli
