// Loading and saving settings files.

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/settings/json.hpp"
#include "tamsu/core/settings/merge.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/migration.hpp"
#include "uncached.hpp"

namespace tamsu::core::settings {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kFileName = "settings.json";

void warn_load_failure(const stdfs::path& path, const IoError& error) {
  std::fputs(fmt::format("Warning: failed to load settings from {}: {}\n", path.string(), error.what()).c_str(),
             stderr);
}

// The whole file as bytes; a missing file gives nothing.
std::optional<std::string> read_file(const stdfs::path& path) {
  // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw IoError::from_errno(err);
  }
  std::string data;
  char buffer[8192];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    data.append(buffer, n);
    // A short read means the end or an error, told apart below by ferror. A file of exactly 8192
    // bytes takes a second read, which returns 0.
    if (n < sizeof buffer) break;
  }
  // A folder opens fine but fails on the first read (EISDIR).
  int err = std::ferror(f) ? errno : 0;
  // The error was saved first because fclose may change errno.
  std::fclose(f);
  if (err) throw IoError::from_errno(err);
  return data;
}

// What the thread's outermost SettingsReadScope has read, by file.
struct ReadMemo {
  std::map<std::string, Settings, std::less<>> read;
};
// Null outside a scope, which turns remembering off. Being per thread, the memo needs no lock.
thread_local ReadMemo* t_memo = nullptr;

// Returns a copy, so a caller may change its settings without touching the memo. If load throws,
// nothing is stored and the next call tries again.
template <class Load>
Settings remembered(std::string key, Load load) {
  if (!t_memo) return load();
  if (auto it = t_memo->read.find(key); it != t_memo->read.end()) return it->second;
  Settings settings = load();
  t_memo->read.emplace(std::move(key), settings);
  return settings;
}

}  // namespace

// A nested scope finds the memo in place and shares it. Only the scope that made it sets owner_
// and later deletes it, so scopes must end on the thread they began on, inner ones first.
SettingsReadScope::SettingsReadScope() {
  if (t_memo) return;
  t_memo = new ReadMemo;
  owner_ = true;
}

SettingsReadScope::~SettingsReadScope() {
  if (!owner_) return;
  delete t_memo;
  t_memo = nullptr;
}

namespace detail {

Settings load_global_from_disk() {
  (void)config::migrate_legacy_global_config();
  // A file that fails to load yields defaults here, so the storage migration below then works from
  // the default storage settings.
  Settings settings = Settings::load_from_file(config::global_settings_path());
  // The record just read says where legacy storage files belong.
  (void)config::migrate_legacy_global_storage(settings.storage);
  return settings;
}

Settings load_project_from_disk(const stdfs::path& base) {
  (void)config::migrate_legacy_project_config_at(base);
  return Settings::load_from_file(config::project_settings_path_at(base));
}

}  // namespace detail

Settings Settings::parse_result(std::string_view text) {
  try {
    // Turns the reader's exception into IoError, the type that load_from_file and save_to_file
    // catch.
    return read_settings(json::parse(text));
  } catch (const json::ReadError& e) {
    throw IoError(IoError::Kind::InvalidData, fmt::format("Failed to parse settings JSON: {}", e.what()));
  }
}

// A missing file counts as default settings, not as a failure. That is also what lets the first
// save through the check in save_to_file.
Settings Settings::load_from_file_result(const stdfs::path& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) return Settings{};
  // Text that sanitizing would change was not valid UTF-8. It is refused rather than repaired, so
  // altered strings never reach the settings.
  if (json::sanitize_utf8(*text) != *text) {
    throw IoError(IoError::Kind::InvalidData, "stream did not contain valid UTF-8");
  }
  return parse_result(*text);
}

// The lenient form: a bad file costs a warning and gives defaults. Use load_from_file_result where
// defaults and failure must be told apart.
Settings Settings::load_from_file(const stdfs::path& path) {
  try {
    return load_from_file_result(path);
  } catch (const IoError& e) {
    warn_load_failure(path, e);
    return Settings{};
  }
}

Settings Settings::load_global() {
  // The storage root may change between two calls (the desktop's accounts).
  return remembered("global " + config::global_settings_path().string(), detail::load_global_from_disk);
}

Settings Settings::load_project(const stdfs::path& dir) { return load_project_at(config::project_base(dir)); }

Settings Settings::load_project_at(const stdfs::path& base) {
  // The prefix keeps this entry apart from a global one with the same path. The base is used as
  // spelled, so two spellings of one folder make two entries.
  return remembered("project " + base.string(), [&] { return detail::load_project_from_disk(base); });
}

Settings Settings::load_merged(const stdfs::path& dir) {
  Settings global = load_global();
  Settings project = load_project(dir);
  return merge_settings(global, project);
}

void Settings::save_global() const {
  (void)config::migrate_legacy_global_config();
  save_to_file(config::preferred_global_settings_dir() / kFileName);
}

void Settings::save_project(const stdfs::path& dir) const {
  (void)config::migrate_legacy_project_config(dir);
  save_to_file(config::preferred_project_settings_dir(dir) / kFileName);
}

// The memo is cleared before the steps that can throw, so even a failed save makes later loads in
// the scope read the disk again.
void Settings::save_to_file(const stdfs::path& path) const {
  // What the scope read may be what this replaces.
  if (t_memo) t_memo->read.clear();
  if (path.has_parent_path()) fs::create_private_directories(path.parent_path());
  std::string text = to_settings_file_text(*this);

  // A file that does not load was answered with the defaults; writing now
  // would replace the user's settings with them. Leave it for the user to fix.
  try {
    (void)load_from_file_result(path);
  } catch (const IoError& e) {
    std::fputs(fmt::format("Warning: not saving settings to {}: the existing file failed to load: {}\n", path.string(),
                           e.what())
                   .c_str(),
               stderr);
    // The kind is InvalidData whatever the first error was, even a failed open; the message keeps
    // the cause.
    throw IoError(IoError::Kind::InvalidData,
                  fmt::format("Refusing to overwrite {}, which failed to load: {}", path.string(), e.what()));
  }

  fs::write_file_atomically(path, text, {.mode = 0600, .keep_existing_mode = true});
}

}  // namespace tamsu::core::settings
