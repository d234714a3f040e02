/*
 * Turns package sources into folders on disk. A source is parsed into a kind and a text; a local
 * one resolves against the working directory, while for npm and git the SHA-256 of the text names
 * the install folder. Automatic installation and directory resolution share that lookup and the
 * same trust check, so a package installed by the first is found by the second. No state is kept
 * between calls.
 */
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/core/text/digest.hpp"

#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "logger.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/extensions/discovery.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/trust_scope.hpp"
#include "util.hpp"

namespace tamsu::runtime::extensions {

namespace fs = std::filesystem;
namespace config = core::config;
using core::settings::PackageEntry;
using core::settings::Settings;

namespace {

fs::path global_root(PackageKind kind, const std::string& hash, bool legacy) {
  return (legacy ? config::global_dir() : config::preferred_global_settings_dir()) / package_kind_folder(kind) / hash;
}

fs::path project_root(PackageKind kind, const std::string& hash, bool legacy, const fs::path& cwd) {
  return (legacy ? config::project_dir(cwd) : config::preferred_project_settings_dir(cwd)) / package_kind_folder(kind) /
         hash;
}

PackageSearch package_search(const detail::ProjectTrustScope& scope) {
  return scope.trusted ? PackageSearch::ProjectThenGlobal : PackageSearch::GlobalOnly;
}

// Anything at the path, a dangling link included.
bool anything_at(const fs::path& p) {
  // An error other than a missing path, such as a parent that may not be searched, also counts as
  // nothing there.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Only npm loses its prefix: "npm:x@1" gives "x@1", while "git:host/a" stays whole and is hashed
// in that form. A bare "npm:" is an npm source with an empty text, which callers have to handle.
PackageSource PackageSource::parse(std::string_view source) {
  const auto kind = [&] {
    if (source.size() < 4) return Kind::Local;
    if (source.starts_with("npm:")) return Kind::Npm;
    if (source.starts_with("git:") || source.starts_with("https://") || source.starts_with("http://") ||
        source.starts_with("ssh://") || source.starts_with("git://")) {
      return Kind::Git;
    }
    return Kind::Local;
  }();
  if (kind == Kind::Npm) return {kind, std::string(source.substr(4))};
  return {kind, std::string(source)};
}

// An '@' starts a reference only when it comes after the last '/' and ':'. In "git@host:a/b@v1"
// the last '@' follows the slash, giving "git@host:a/b" and "v1"; in "git@host:a/b" it precedes
// the slash, so the user name is not taken for a reference. A trailing '@' gives an empty
// reference, not a missing one.
std::pair<std::string, std::optional<std::string>> strip_git_ref(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return {std::string(text), std::nullopt};
  std::size_t boundary = 0;
  for (char sep : {'/', ':'}) {
    const auto pos = text.rfind(sep);
    if (pos != std::string_view::npos && pos > boundary) boundary = pos;
  }
  if (boundary < at) return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
  return {std::string(text), std::nullopt};
}

std::string_view package_kind_folder(PackageKind kind) { return kind == PackageKind::Npm ? "npm" : "git"; }

// The key is hashed whole, version included, so "x@1" and "x@2" get separate folders. New installs
// go to the preferred folders, not the legacy ones.
fs::path package_install_root(PackageKind kind, std::string_view key, bool project, const fs::path& cwd) {
  const std::string hash = core::text::sha256_hex(key);
  return project ? project_root(kind, hash, false, cwd) : global_root(kind, hash, false);
}

// The first candidate that exists wins: project before global, and preferred before legacy within
// each. When none exists the preferred global path comes back, so a returned path does not prove
// that the package is installed.
fs::path resolve_install_root(PackageKind kind, std::string_view key, const fs::path& cwd, PackageSearch search) {
  const std::string hash = core::text::sha256_hex(key);
  std::vector<fs::path> candidates;
  if (search == PackageSearch::ProjectThenGlobal) {
    candidates = {project_root(kind, hash, false, cwd), project_root(kind, hash, true, cwd)};
  }
  candidates.push_back(global_root(kind, hash, false));
  candidates.push_back(global_root(kind, hash, true));
  for (const auto& candidate : candidates) {
    if (anything_at(candidate)) return candidate;
  }
  return global_root(kind, hash, false);
}

std::string npm_package_name(std::string_view spec) {
  if (spec.starts_with("@")) {
    const auto at = spec.rfind('@');
    // The '@' of a scope is not a version mark. "@a/b@2" has its last '@' after the slash and
    // gives "@a/b"; "@a/b" has only the one at 0 and stays whole.
    if (at != std::string_view::npos && at > 0 && spec.substr(0, at).find('/') != std::string_view::npos) {
      return std::string(spec.substr(0, at));
    }
    return std::string(spec);
  }
  const auto at = spec.rfind('@');
  return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
}

fs::path resolve_package_directory(const fs::path& cwd, std::string_view source, PackageSearch search) {
  const PackageSource parsed = PackageSource::parse(source);
  switch (parsed.kind) {
    case PackageSource::Kind::Local: return resolve_input_path(cwd, parsed.text);
    case PackageSource::Kind::Git: return resolve_install_root(PackageKind::Git, parsed.text, cwd, search);
    case PackageSource::Kind::Npm: break;
  }
  // An empty spec would otherwise hash to a valid folder and end in "node_modules" with no package
  // name.
  if (parsed.text.empty()) throw ExtensionError("empty npm package spec");
  return resolve_install_root(PackageKind::Npm, parsed.text, cwd, search) / "node_modules" /
         npm_package_name(parsed.text);
}

// Settings come before bootstrap sources, and the first to reach a folder keeps it, so a settings
// entry wins over a bootstrap source for the same package. The trust check applies to the settings
// entries alone.
std::vector<ResolvedPackage> resolve_package_directories(const fs::path& cwd, const Settings& settings,
                                                         const ExtensionBootstrap& bootstrap) {
  const detail::ProjectTrustScope scope = detail::project_trust_scope(cwd);
  const PackageSearch search = package_search(scope);
  std::vector<ResolvedPackage> out;
  std::set<std::string> seen;
  const auto add = [&](const std::string& source, const PackageEntry& entry) {
    fs::path dir = resolve_package_directory(cwd, source, search);
    if (!seen.insert(detail::path_key(dir)).second) return;
    out.push_back({std::move(dir), entry});
  };
  for (const auto& entry : settings.packages) {
    if (detail::is_untrusted_package(scope, entry.source())) continue;
    add(entry.source(), entry);
  }
  for (const auto& source : bootstrap.package_sources) add(source, PackageEntry(source));
  return out;
}

void auto_install_missing_packages(const fs::path& cwd, const Settings& settings) {
  const detail::ProjectTrustScope scope = detail::project_trust_scope(cwd);
  for (const auto& entry : settings.packages) {
    const std::string source(core::text::trim(entry.source()));
    if (source.empty()) continue;
    const PackageSource parsed = PackageSource::parse(source);
    if (parsed.kind == PackageSource::Kind::Local) continue;
    if (detail::is_untrusted_package(scope, source)) continue;
    const PackageKind kind = parsed.kind == PackageSource::Kind::Npm ? PackageKind::Npm : PackageKind::Git;
    // A dangling link at the root also counts as present, so no installation is tried over it.
    if (anything_at(resolve_install_root(kind, parsed.text, cwd, package_search(scope)))) continue;
    detail::logger()->info("auto-installing missing package {}", source);
    try {
      // The target is the global folder even when the search found the project trusted. A failure
      // is logged and the loop goes on, so one bad package does not hold back the rest.
      install_package(parsed, package_install_root(kind, parsed.text, false, cwd));
    } catch (const std::exception& e) {
      detail::logger()->warn("failed to auto-install {}: {}", source, e.what());
    }
  }
}

}  // namespace tamsu::runtime::extensions
