/*
 * Works out which extension folders, extension entries and packages come from a project the user
 * has not trusted. project_trust_scope builds that scope from the working folder, leaving out
 * whatever the global folders or settings already hold. is_untrusted_package then tests one
 * package source against it; both sides trim the source and reduce it to an identity, so the keys
 * compare equal.
 */
#include "tamsu/runtime/extensions/trust_scope.hpp"

#include "tamsu/core/settings/merge.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/project_trust.hpp"
#include "util.hpp"

namespace tamsu::runtime::extensions::detail {

namespace config = core::config;
using core::settings::Settings;

namespace {

bool is_global_folder(const Path& dir) {
  return config::same_path(dir, config::preferred_global_settings_dir()) ||
         config::same_path(dir, config::global_dir());
}

}  // namespace

ProjectTrustScope project_trust_scope(const Path& cwd) {
  ProjectTrustScope scope;
  scope.project = trusted_project_key(cwd);
  // In the home folder the project folder can be the global one, which the user wrote.
  if (is_global_folder(config::preferred_project_settings_dir(cwd)) && is_global_folder(config::project_dir(cwd))) {
    // Both project locations must be global to stop here; when only one is, the other can still
    // hold project files.
    return scope;
  }
  if (is_project_trusted(cwd)) return scope;
  scope.trusted = false;
  for (const auto& dir : config::project_resource_dir_candidates(cwd, "extensions")) {
    // The candidate is the extensions folder itself, so its parent is what is compared with the
    // global folders.
    if (!is_global_folder(dir.parent_path())) scope.extension_folders.push_back(dir);
  }
  if (is_global_folder(config::preferred_project_settings_dir(cwd))) return scope;
  const Settings global = Settings::load_global();
  const Settings project = Settings::load_project(cwd);
  std::set<std::string> global_extensions;
  for (const auto& e : global.extensions) global_extensions.insert(std::string(core::text::trim(e)));
  for (const auto& e : project.extensions) {
    std::string t(core::text::trim(e));
    // Global entries {"a"} and project entries {" a ", "b", ""} leave only "b".
    if (!t.empty() && !global_extensions.count(t)) scope.extension_entries.insert(t);
  }
  std::set<std::string> global_packages;
  for (const auto& p : global.packages) {
    global_packages.insert(core::settings::package_entry_identity(core::text::trim(p.source())));
  }
  for (const auto& p : project.packages) {
    std::string id = core::settings::package_entry_identity(core::text::trim(p.source()));
    if (!global_packages.count(id)) scope.package_identities.insert(std::move(id));
  }
  return scope;
}

bool is_untrusted_package(const ProjectTrustScope& scope, const std::string& source) {
  if (scope.trusted) return false;
  return scope.package_identities.count(core::settings::package_entry_identity(core::text::trim(source))) > 0;
}

}  // namespace tamsu::runtime::extensions::detail
