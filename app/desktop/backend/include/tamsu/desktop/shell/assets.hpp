#pragma once
// What the two schemes serve: the interface's pages at tamsu://localhost/
// from an asset source, and at tamsu-asset:// the files inside the folders
// given to allow_asset_directory (a canonical path inside one of them).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::desktop::shell {

struct Asset {
  std::string bytes;
  std::string mime_type;
  std::string content_security_policy;  // sent as the header when not empty
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` as requested, beginning with "/"; "/" is the interface's index page.
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

class AssetScope {
 public:
  // Allows `folder` and everything below it, by its canonical path; the
  // error text when it cannot be resolved.
  std::optional<std::string> allow(const std::filesystem::path& folder);
  // The canonical path of `path` when it is a regular file inside an allowed folder.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace tamsu::desktop::shell
