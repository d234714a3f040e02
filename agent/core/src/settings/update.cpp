/*
 * Changes settings files by loading, editing and saving them as one step under a process-wide
 * mutex and an exclusive file lock. Each update function hands that step to under_lock and returns
 * the settings it ended with, written or not; the change callback's result decides whether to
 * save. The global and project updates run the legacy migration before taking the lock.
 */
#include "tamsu/core/settings/update.hpp"

#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "tamsu/core/error.hpp"

#include "tamsu/core/fs/file_lock.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/migration.hpp"
#include "uncached.hpp"

namespace tamsu::core::settings {

namespace {

namespace stdfs = std::filesystem;

// One writer of settings at a time in this process; the flock then orders
// this process against the others.
std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

template <class F>
Settings under_lock(const stdfs::path& settings_path, F&& work) {
  // The mutex is not recursive, so a change callback must not start another update. It is declared
  // before fd and so is released after fd is destroyed.
  std::lock_guard guard(process_lock());
  const stdfs::path lock_path = settings_lock_path(settings_path);
  if (lock_path.has_parent_path()) fs::create_private_directories(lock_path.parent_path());
  UniqueFd fd = fs::open_private_file(lock_path, O_RDWR);
  if (!fd) throw IoError::from_errno(errno, "open " + lock_path.string());
  fs::lock_file(fd, fs::LockMode::Exclusive);
  return work();
}

}  // namespace

stdfs::path settings_lock_path(const stdfs::path& settings_path) {
  stdfs::path lock = settings_path;
  // += appends to the file name, giving "settings.json.lock", where / would add a path component.
  lock += ".lock";
  return lock;
}

Settings update_settings_file(const stdfs::path& path, const SettingsChange& change) {
  return update_settings_file(path, path, change);
}

// The lock belongs to the file being written; a different load_from is read without a lock of its
// own.
Settings update_settings_file(const stdfs::path& path, const stdfs::path& load_from, const SettingsChange& change) {
  return under_lock(path, [&] {
    Settings settings = Settings::load_from_file(load_from);
    if (change(settings)) settings.save_to_file(path);
    return settings;
  });
}

Settings update_global_settings(const SettingsChange& change) {
  (void)config::migrate_legacy_global_config();
  return under_lock(config::preferred_global_settings_dir() / "settings.json", [&] {
    Settings settings = detail::load_global_from_disk();
    if (change(settings)) settings.save_global();
    return settings;
  });
}

Settings update_project_settings(const stdfs::path& dir, const SettingsChange& change) {
  (void)config::migrate_legacy_project_config(dir);
  return under_lock(config::preferred_project_settings_dir(dir) / "settings.json", [&] {
    Settings settings = detail::load_project_from_disk(config::project_base(dir));
    if (change(settings)) settings.save_project(dir);
    return settings;
  });
}

}  // namespace tamsu::core::settings
