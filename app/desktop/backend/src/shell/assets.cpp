/*
 * Keeps a list of allowed folders and resolves a path only if it names a regular file below one of
 * them. Folders and files are both made canonical first, so symlinks and dot-dot parts cannot hide
 * where a file really lies.
 */
#include "tamsu/desktop/shell/assets.hpp"

#include <algorithm>
#include <system_error>

namespace tamsu::desktop::shell {

namespace {

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = file.begin();
  // Compares whole components, so /a/bc is not inside /a/b. A component must remain afterwards, so
  // a folder is not inside itself.
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

std::optional<std::string> AssetScope::allow(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return folder.string() + ": " + ec.message();
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), canonical) == folders_.end()) folders_.push_back(canonical);
  return std::nullopt;
}

std::optional<std::filesystem::path> AssetScope::resolve(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(canonical, ec)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& folder : folders_) {
    if (inside(canonical, folder)) return canonical;
  }
  return std::nullopt;
}

}  // namespace tamsu::desktop::shell
