/*
 * Installs, removes, lists and updates packages, and keeps the package list in the settings in
 * step. An identity computed from a source string, with its version or git reference left out,
 * decides whether two entries name the same package: installing replaces by it and removing erases
 * by it. Installing fetches first and edits the settings afterwards, so a failed fetch leaves them
 * as they were. Updating walks the listed sources, skips pinned and untrusted ones, and runs the
 * same fetch step without touching the settings.
 */
#include "tamsu/cli/package_commands.hpp"

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/settings/update.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/extensions/trust_scope.hpp"

namespace tamsu::cli {

namespace fs = std::filesystem;
using core::settings::Settings;
using runtime::extensions::PackageSource;

namespace {

// Load, change and save one scope's settings under the settings lock.
void update_scope(bool project, const fs::path& cwd, const core::settings::SettingsChange& change) {
  if (project) {
    core::settings::update_project_settings(cwd, change);
  } else {
    core::settings::update_global_settings(change);
  }
}

// Drops one leading prefix, so "git:host/a/b" becomes "host/a/b" and text without the prefix comes
// back as it is. The result is a view into the argument and must not outlive it.
std::string_view without_git_prefix(std::string_view text) { return text.starts_with("git:") ? text.substr(4) : text; }

// None when the entry's identity cannot be computed.
std::optional<std::string> try_identity(std::string_view source, const fs::path& cwd) {
  try {
    return package_identity(source, cwd);
  } catch (const runtime::extensions::ExtensionError&) {
    // An empty optional never equals an identity, so one malformed stored entry is passed over
    // instead of aborting the whole edit.
    return std::nullopt;
  }
}

std::vector<std::string> sources_of(const std::vector<core::settings::PackageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.emplace_back(entry.source());
  return out;
}

}  // namespace

// The local flag wins when both flags are set; with neither, both scopes apply.
PackageScope package_scope(bool local, bool global) {
  if (local) return PackageScope::Project;
  if (global) return PackageScope::Global;
  return PackageScope::Both;
}

// The kind leads the result, so a local path and an npm package of the same text stay distinct.
// Throws for an empty npm spec; callers that walk stored entries go through try_identity instead.
std::string package_identity(std::string_view source, const fs::path& cwd) {
  const PackageSource parsed = PackageSource::parse(source);
  switch (parsed.kind) {
    case PackageSource::Kind::Local:
      return "local:" + runtime::extensions::resolve_input_path(cwd, parsed.text).string();
    case PackageSource::Kind::Git:
      // Both spellings, with and without "git:", end in the same identity, and the reference is
      // dropped, so entries at two references of one repository match.
      return "git:" + runtime::extensions::strip_git_ref(without_git_prefix(parsed.text)).first;
    case PackageSource::Kind::Npm: break;
  }
  if (parsed.text.empty()) throw runtime::extensions::ExtensionError("empty npm package spec");
  return "npm:" + runtime::extensions::npm_package_name(parsed.text);
}

void install_package_source(std::string_view source, bool project, const fs::path& cwd) {
  const PackageSource parsed = PackageSource::parse(source);
  if (parsed.kind == PackageSource::Kind::Local) {
    const fs::path path = runtime::extensions::resolve_input_path(cwd, parsed.text);
    // With an error code, a path that cannot be examined counts as missing and gets the same
    // error, not a filesystem exception.
    std::error_code ec;
    if (!fs::exists(path, ec))
      throw runtime::extensions::ExtensionError("package path does not exist: " + path.string());
    // A local package is used where it lies, so there is nothing to fetch.
    return;
  }
  const auto kind = parsed.kind == PackageSource::Kind::Npm ? runtime::extensions::PackageKind::Npm
                                                            : runtime::extensions::PackageKind::Git;
  runtime::extensions::install_package(parsed,
                                       runtime::extensions::package_install_root(kind, parsed.text, project, cwd),
                                       runtime::extensions::InstallOptions{.run_npm_scripts = true});
}

void install_package(std::string_view source, bool project, const fs::path& cwd) {
  // Must come before the settings change: an exception here means the source is never recorded.
  install_package_source(source, project, cwd);
  const std::string identity = package_identity(source, cwd);
  update_scope(project, cwd, [&](Settings& settings) {
    bool replaced = false;
    for (auto& entry : settings.packages) {
      if (try_identity(entry.source(), cwd) == identity) {
        // The entry is built afresh from the new source and keeps its place in the list. This is
        // how installing "name@2" over "name@1" changes the pin instead of adding a second entry.
        entry = core::settings::PackageEntry(std::string(source));
        replaced = true;
        break;
      }
    }
    if (!replaced) settings.packages.emplace_back(std::string(source));
    return true;
  });
}

bool remove_package(std::string_view source, bool project, const fs::path& cwd) {
  const std::string identity = package_identity(source, cwd);
  bool removed = false;
  update_scope(project, cwd, [&](Settings& settings) {
    const auto before = settings.packages.size();
    // Erases every entry with this identity, whatever version or reference each one names.
    std::erase_if(settings.packages, [&](const core::settings::PackageEntry& entry) {
      return try_identity(entry.source(), cwd) == identity;
    });
    removed = settings.packages.size() != before;
    return removed;
  });
  return removed;
}

std::vector<std::string> list_packages(PackageScope scope, const fs::path& cwd) {
  switch (scope) {
    case PackageScope::Global: return sources_of(Settings::load_global().packages);
    case PackageScope::Project: return sources_of(Settings::load_project(cwd).packages);
    case PackageScope::Both: break;
  }
  // Only the package lists go into the otherwise default settings, so the merge works on nothing
  // else.
  Settings global;
  global.packages = Settings::load_global().packages;
  Settings project;
  project.packages = Settings::load_project(cwd).packages;
  return sources_of(Settings::merge(global, project).packages);
}

std::vector<std::string> update_packages(PackageScope scope, const fs::path& cwd) {
  std::vector<std::string> updated;
  std::optional<runtime::extensions::detail::ProjectTrustScope> trust;
  // Trust matters only when project entries can be in the list; for the global scope it stays
  // empty and the trust test below is skipped.
  if (scope != PackageScope::Global) trust = runtime::extensions::detail::project_trust_scope(cwd);
  for (const auto& source : list_packages(scope, cwd)) {
    const PackageSource parsed = PackageSource::parse(source);
    // A package only an untrusted project names is not fetched: npm and git would run its code.
    if (parsed.kind != PackageSource::Kind::Local && trust &&
        runtime::extensions::detail::is_untrusted_package(*trust, source)) {
      continue;
    }
    if (parsed.kind == PackageSource::Kind::Npm && !parsed.text.empty() &&
        runtime::extensions::npm_package_name(parsed.text) != parsed.text) {
      continue;  // pinned to a version or tag
    }
    if (parsed.kind == PackageSource::Kind::Git &&
        runtime::extensions::strip_git_ref(without_git_prefix(parsed.text)).second) {
      continue;  // pinned to a reference
    }
    // Local sources reach this point too; for them it only checks that the path exists, and they
    // are still reported as updated.
    install_package_source(source, scope == PackageScope::Project, cwd);
    updated.push_back(source);
  }
  return updated;
}

}  // namespace tamsu::cli
