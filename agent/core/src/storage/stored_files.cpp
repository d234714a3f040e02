// Paths of the stored files that the settings' storage record steers.

#include <string>
#include <string_view>

#include "storage/layout.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/migration.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::core::config {
namespace {

using detail::EnvSnapshot;
using detail::StorageChoice;

// Each text is passed on as it stands, so unset remains distinct from empty.
StorageChoice choice_of(const settings::StorageSettings& storage) {
  return {storage.root_dir, storage.db_path, storage.artifacts_dir};
}

// The explicit credential file: valid UTF-8, not blank, trimmed, "~" expanded.
std::optional<Path> explicit_auth_path(const EnvSnapshot& env) {
  const std::optional<std::string> raw = env::get("TAMSU_AUTH_PATH");
  // If sanitizing changes the text, the bytes were not valid UTF-8. The variable then counts as
  // unset, rather than naming a file whose name was repaired.
  if (!raw || json::sanitize_utf8(*raw) != *raw) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return env.expand(trimmed);
}

// Whether the storage folder is pinned, so the legacy copy plays no part.
bool storage_pinned(const EnvSnapshot& env, const settings::StorageSettings& storage) {
  // Presence alone decides for `root_dir`: one that is set but empty pins the folder as well.
  return env.root().has_value() || storage.root_dir.has_value();
}

// Takes its own snapshot. Functions that already hold one call `storage_folder` directly, so that
// their whole answer rests on a single reading of the environment.
Path in_storage(const settings::StorageSettings& storage, std::string_view name) {
  return detail::storage_folder(EnvSnapshot::read(), choice_of(storage)) / name;
}

// The preferred path when pinned; else the global folder's copy, or the
// legacy one while only it exists.
Path open_path(const EnvSnapshot& env, bool pinned, const Path& preferred, std::string_view name) {
  if (pinned) return preferred;
  // `preferred` plays no part here: without a pin the two candidates are the global and the legacy
  // folder.
  return choose_existing_path(env.global_folder() / name, env.legacy_global_folder() / name);
}

}  // namespace

// The place where the database belongs, without a look at whether a legacy copy is still in use;
// `session_db_path` makes that choice.
Path preferred_session_db_path(const settings::StorageSettings& storage) {
  return detail::preferred_session_db(EnvSnapshot::read(), choice_of(storage));
}

Path session_db_path(const settings::StorageSettings& storage) {
  const EnvSnapshot env = EnvSnapshot::read();
  const Path preferred = detail::preferred_session_db(env, choice_of(storage));
  // A `db_path` pins the database even when the storage folder is not pinned, because a legacy
  // copy must not stand in for a file the settings name.
  return open_path(env, storage.db_path.has_value() || storage_pinned(env, storage), preferred, detail::kSessionsDb);
}

Path preferred_artifacts_dir(const settings::StorageSettings& storage) {
  return detail::preferred_artifacts(EnvSnapshot::read(), choice_of(storage));
}

Path artifacts_dir(const settings::StorageSettings& storage) {
  const EnvSnapshot env = EnvSnapshot::read();
  const Path preferred = detail::preferred_artifacts(env, choice_of(storage));
  // As with the database, an `artifacts_dir` in the settings is enough to rule out the legacy
  // folder.
  return open_path(env, storage.artifacts_dir.has_value() || storage_pinned(env, storage), preferred,
                   detail::kArtifacts);
}

Path preferred_request_metrics_log_path(const settings::StorageSettings& storage) {
  return in_storage(storage, detail::kRequestMetrics);
}

Path request_metrics_log_path(const settings::StorageSettings& storage) {
  const EnvSnapshot env = EnvSnapshot::read();
  const Path preferred = detail::storage_folder(env, choice_of(storage)) / detail::kRequestMetrics;
  // No setting names this file by itself, so the storage folder alone decides whether it is
  // pinned.
  return open_path(env, storage_pinned(env, storage), preferred, detail::kRequestMetrics);
}

// Leaves TAMSU_AUTH_PATH out of account, so it can differ from `auth_path` even when the storage
// folder is pinned.
Path preferred_auth_path(const settings::StorageSettings& storage) { return in_storage(storage, detail::kAuthJson); }

Path auth_path(const settings::StorageSettings& storage) {
  const EnvSnapshot env = EnvSnapshot::read();
  // The variable wins over the settings and over a pinned folder, and its path is returned without
  // asking whether the file exists.
  if (auto explicit_path = explicit_auth_path(env)) return *explicit_path;
  const Path preferred = detail::storage_folder(env, choice_of(storage)) / detail::kAuthJson;
  return open_path(env, storage_pinned(env, storage), preferred, detail::kAuthJson);
}

Path preferred_update_check_cache_path(const settings::StorageSettings& storage) {
  return in_storage(storage, detail::kUpdateCheck);
}

Path update_check_cache_path(const settings::StorageSettings& storage) {
  const EnvSnapshot env = EnvSnapshot::read();
  const Path preferred = detail::storage_folder(env, choice_of(storage)) / detail::kUpdateCheck;
  return open_path(env, storage_pinned(env, storage), preferred, detail::kUpdateCheck);
}

Path preferred_tui_debug_log_path(const settings::StorageSettings& storage) {
  return in_storage(storage, detail::kTuiDebugLog);
}

// One snapshot serves the whole run, so sources and targets agree. An error on one item ends the
// run, while items moved before it stay at their new place; a later call skips those because their
// targets exist.
std::error_code migrate_legacy_global_storage(const settings::StorageSettings& storage) {
  return detail::migrate_global_storage(EnvSnapshot::read(), choice_of(storage));
}

}  // namespace tamsu::core::config
