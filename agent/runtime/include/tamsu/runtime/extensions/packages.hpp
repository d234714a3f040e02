#pragma once
// Extension packages: the syntax of a source, where npm and git packages live
// on disk, and the folders that the configured sources resolve to.
//
// npm and git packages live under "<settings folder>/<kind>/<hash>", the hash
// being the SHA-256 of the npm spec or of the whole git source text. A git
// package's folder is that root; an npm package's is
// "<root>/node_modules/<name>".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/core/settings/packages.hpp"

namespace tamsu::core::settings {
struct Settings;
}  // namespace tamsu::core::settings

namespace tamsu::runtime::extensions {

struct ExtensionBootstrap;

struct PackageSource {
  enum class Kind { Local, Npm, Git };
  Kind kind = Kind::Local;
  // Local: the whole text; Npm: what follows "npm:"; Git: the whole text.
  std::string text;

  // Never fails; the text is taken as given (no trimming).
  static PackageSource parse(std::string_view source);

  bool operator==(const PackageSource&) const = default;
};

// Splits a trailing "@ref" off a repository text; an "@" before the last "/"
// or ":" (a user name in front of a host) is part of the repository.
std::pair<std::string, std::optional<std::string>> strip_git_ref(std::string_view text);

enum class PackageKind { Npm, Git };

// "npm" / "git".
std::string_view package_kind_folder(PackageKind kind);

// The preferred install root for the scope: "<project folder or global folder>/<kind>/<hash>".
std::filesystem::path package_install_root(PackageKind kind, std::string_view key, bool project,
                                           const std::filesystem::path& cwd);

// Whether an npm or git package may be taken from the project's folders. A
// project folder is outside input: a cloned project can ship a package under
// the name of one the user installed, so only a trusted project's folders
// are searched (see project_trust.hpp).
enum class PackageSearch { GlobalOnly, ProjectThenGlobal };

// Project preferred, project legacy (both only for ProjectThenGlobal), global
// preferred, global legacy: the first where anything exists; else the
// preferred global root.
std::filesystem::path resolve_install_root(PackageKind kind, std::string_view key, const std::filesystem::path& cwd,
                                           PackageSearch search);

// The npm package name of a package text such as "@scope/name@1.2": the text
// without its version or tag.
std::string npm_package_name(std::string_view spec);

// The folder of one source as written. Throws ExtensionError("empty npm
// package spec") for "npm:" alone.
std::filesystem::path resolve_package_directory(const std::filesystem::path& cwd, std::string_view source,
                                                PackageSearch search = PackageSearch::GlobalOnly);

struct ResolvedPackage {
  std::filesystem::path dir;  // as resolved, not canonicalised
  core::settings::PackageEntry entry;

  bool operator==(const ResolvedPackage&) const = default;
};

// The settings' packages, then the bootstrap's sources; one package per
// canonical folder, the first (a settings entry over a command-line source)
// kept. Packages that only an untrusted project's settings name are left
// out, and the others are found in the global folders alone while the
// project is untrusted (see project_trust.hpp). Throws the first resolution error.
std::vector<ResolvedPackage> resolve_package_directories(const std::filesystem::path& cwd,
                                                         const core::settings::Settings& settings,
                                                         const ExtensionBootstrap& bootstrap);

// Installs every npm or git package of the settings' list whose install
// root is missing (searched as resolve_package_directories does), into the
// global root. Failures are logged, never thrown; packages that only an
// untrusted project names are not installed.
void auto_install_missing_packages(const std::filesystem::path& cwd, const core::settings::Settings& settings);

struct InstallOptions {
  // Packages installed on the user's command run npm's install scripts;
  // automatic installs never do.
  bool run_npm_scripts = false;
};

// Installs one npm or git source (trimmed by the caller) into `root`. A
// missing root is filled through a hidden stage beside it that is renamed
// into place only when every command succeeded; an existing root is brought
// up to date in place (git: pulled and checked out; npm: installed again).
// Commands run with the agent's own standard streams. Throws ExtensionError
// (labelled command failures, refused option-like operands) or IoError.
void install_package(const PackageSource& source, const std::filesystem::path& root,
                     const InstallOptions& options = {});

}  // namespace tamsu::runtime::extensions
