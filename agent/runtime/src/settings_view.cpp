/*
 * Builds the settings a run uses from the global and the project file, holding back some project
 * values until the project is trusted. Loading hands both files to the view function, which makes
 * a full merge and a restricted copy and compares them. The trust lookup happens only if the two
 * differ, and its answer picks which one is returned.
 */
#include "tamsu/runtime/settings_view.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tamsu/core/settings/merge.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace tamsu::runtime {

using core::settings::ExecutionMode;
using core::settings::Settings;

namespace {

// The merge with endpoints, credential variables and the execution mode
// taken from the global file alone.
Settings global_endpoints_only(Settings merged, const Settings& global, const Settings& project) {
  merged.providers = global.providers;
  if (merged.models) {
    for (auto& model : *merged.models) {
      const core::settings::ModelOverride* own = nullptr;
      if (global.models) {
        for (const auto& g : *global.models) {
          if (g.id == model.id) {
            own = &g;
            break;
          }
        }
      }
      // Models match by id, the first global one winning. A model that only the project has stays
      // in the list with its other fields but loses its base URL.
      model.base_url = own ? own->base_url : std::nullopt;
    }
  }
  // This step can only set the mode to Safety; on another result the merged value stays as it is.
  if (core::settings::merge_execution_mode(global, project, false) == ExecutionMode::Safety) {
    merged.execution_mode = ExecutionMode::Safety;
  }
  return merged;
}

void warn_untrusted(const std::filesystem::path& project_dir, bool endpoints, bool mode) {
  std::string what;
  if (endpoints) what = "provider endpoints, headers, credential variables and model base URLs";
  if (mode) what += what.empty() ? "execution mode" : " and the execution mode";
  std::fputs(fmt::format("Warning: ignoring the {} of {}: the project is not trusted; trust the project to use them\n",
                         what, core::config::project_settings_path(project_dir).string())
                 .c_str(),
             stderr);
}

}  // namespace

Settings runtime_settings_view(const Settings& global, const Settings& project,
                               const std::filesystem::path& project_dir) {
  Settings merged = core::settings::merge_settings(global, project);
  // The helper takes its first argument by value, so merged stays whole for the comparison and for
  // the trusted return.
  Settings restricted = global_endpoints_only(merged, global, project);
  const bool endpoints = restricted.providers != merged.providers || restricted.models != merged.models;
  const bool mode = restricted.execution_mode != merged.execution_mode;
  // Only a project that asks for something is looked up in the trust list.
  if (!endpoints && !mode) return merged;
  if (is_project_trusted(project_dir)) return merged;
  warn_untrusted(project_dir, endpoints, mode);
  return restricted;
}

Settings load_runtime_settings(const std::filesystem::path& project_dir) {
  const Settings global = Settings::load_global();
  const Settings project = Settings::load_project(project_dir);
  return runtime_settings_view(global, project, project_dir);
}

}  // namespace tamsu::runtime
