#include "tamsu/core/storage/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "storage/layout.hpp"
#include "tamsu/core/fs/private_files.hpp"

namespace tamsu::core::config {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Moves `source` to `target` and never replaces whatever lies at `target`,
// even when it appeared after our existence test.
std::error_code rename_no_replace(const Path& source, const Path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return errno_code(err);

  // The file system has no no-replace rename. A file goes through link and
  // unlink, which fail on an existing target. A folder falls back to rename,
  // which at worst replaces an empty folder and never one with content.
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return errno_code(errno);
  if (S_ISDIR(st.st_mode)) {
    if (path_exists(target)) return errno_code(EEXIST);
    if (::rename(source.c_str(), target.c_str()) != 0) return errno_code(errno == ENOTEMPTY ? EEXIST : errno);
    return {};
  }
  if (::link(source.c_str(), target.c_str()) != 0) return errno_code(errno);
  if (::unlink(source.c_str()) != 0) return errno_code(errno);
  return {};
}

bool is_exists_error(const std::error_code& ec) { return ec == std::errc::file_exists; }

std::error_code create_parent(const Path& target) {
  const Path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_private_directories(parent, ec);
  return ec;
}

Path with_suffix(const Path& path, std::string_view suffix) {
  Path out = path;
  out += suffix;
  return out;
}

// SQLite keeps committed data in the -wal file (and recovery data in a hot
// -journal) beside the database; a database moved without them loses or
// corrupts what they hold. They move first and the database last, so an
// interrupted run leaves the database in the legacy place and the next run
// completes the move.
constexpr std::array<std::string_view, 3> kDbCompanions = {"-wal", "-shm", "-journal"};

std::error_code migrate_session_db_if_needed(const Path& target, const Path& source) {
  if (same_path(target, source)) return {};
  if (path_exists(target)) return {};
  if (!path_exists(source)) return {};
  // A stray journal at the target would be replayed into the moved database.
  for (std::string_view suffix : kDbCompanions) {
    if (path_exists(with_suffix(target, suffix))) return errno_code(EEXIST);
  }
  if (auto ec = create_parent(target)) return ec;

  std::vector<std::string_view> moved;
  auto roll_back = [&] {
    for (std::string_view suffix : moved) rename_no_replace(with_suffix(target, suffix), with_suffix(source, suffix));
  };
  for (std::string_view suffix : kDbCompanions) {
    const Path from = with_suffix(source, suffix);
    if (!path_exists(from)) continue;
    if (auto ec = rename_no_replace(from, with_suffix(target, suffix))) {
      roll_back();
      return ec;
    }
    moved.push_back(suffix);
  }
  if (auto ec = rename_no_replace(source, target)) {
    roll_back();
    // Another process put a database there meanwhile: already migrated.
    return is_exists_error(ec) ? std::error_code() : ec;
  }
  return {};
}

using Pairs = std::vector<std::pair<Path, Path>>;

// Every source lies in the legacy folder `from`: without that folder there is
// nothing to move, which one look tells instead of one per item.
std::error_code move_all(const Path& from, const Pairs& pairs) {
  if (!path_exists(from)) return {};
  for (const auto& [target, source] : pairs) {
    if (auto ec = migrate_path_if_needed(target, source)) return ec;
  }
  return {};
}

}  // namespace

std::error_code migrate_path_if_needed(const Path& target, const Path& source) {
  if (same_path(target, source)) return {};
  if (path_exists(target)) return {};
  if (!path_exists(source)) return {};
  if (auto ec = create_parent(target)) return ec;
  std::error_code ec = rename_no_replace(source, target);
  // The target appeared between the test and the rename: already migrated.
  if (is_exists_error(ec)) return {};
  return ec;
}

std::error_code migrate_legacy_global_config() {
  static constexpr std::array<std::string_view, 9> kItems = {
      "settings.json", "AGENTS.md", "system-prompts", "skills", "extensions", "prompts", "agents", "npm", "git"};
  const auto env = detail::EnvSnapshot::read();
  const Path current = env.global_folder();
  const Path legacy = env.legacy_global_folder();
  Pairs pairs;
  for (std::string_view item : kItems) pairs.emplace_back(current / item, legacy / item);
  return move_all(legacy, pairs);
}

std::error_code migrate_legacy_project_config(const Path& dir) {
  return migrate_legacy_project_config_at(detail::project_base(detail::EnvSnapshot::read(), dir));
}

std::error_code migrate_legacy_project_config_at(const Path& base) {
  static constexpr std::array<std::string_view, 6> kItems = {"settings.json", "skills", "extensions",
                                                             "prompts",       "npm",    "git"};
  const Path current = base / kFolderName;
  const Path legacy = base / kLegacyFolderName;
  Pairs pairs;
  for (std::string_view item : kItems) pairs.emplace_back(current / item, legacy / item);
  return move_all(legacy, pairs);
}

namespace detail {

std::error_code migrate_global_storage(const EnvSnapshot& env, const StorageChoice& storage) {
  const Path legacy = env.legacy_global_folder();
  const Path folder = storage_folder(env, storage);
  const Path db_target = preferred_session_db(env, storage);
  const Pairs rest = {
      {folder / kAuthJson, legacy / kAuthJson},       {preferred_artifacts(env, storage), legacy / kArtifacts},
      {folder / kUpdateCheck, legacy / kUpdateCheck}, {folder / kRequestMetrics, legacy / kRequestMetrics},
      {folder / kTuiDebugLog, legacy / kTuiDebugLog},
  };
  if (!path_exists(legacy)) return {};  // as in `move_all`
  if (auto ec = migrate_session_db_if_needed(db_target, legacy / kSessionsDb)) return ec;
  return move_all(legacy, rest);
}

}  // namespace detail
}  // namespace tamsu::core::config
