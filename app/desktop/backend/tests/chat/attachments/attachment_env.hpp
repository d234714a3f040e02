#pragma once
// A private APP_DATA_DIR and HOME for attachment tests: the storage folder is
// APP_DATA_DIR/tmp/attachments, the download folder HOME/Downloads. The usual
// umask, so a mode the code leaves to it shows as readable by everyone.

#include <filesystem>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat::test {

struct AttachmentEnv {
  std::filesystem::path storage() const { return dir.path() / "data" / "tmp" / "attachments"; }
  std::filesystem::path downloads() const { return dir.path() / "home" / "Downloads"; }

  tamsu::testing::ScopedUmask umask{022};
  tamsu::testing::TempDir dir{"attachments"};
  core::env::ScopedOverride app_data{"APP_DATA_DIR", (dir.path() / "data").string()};
  core::env::ScopedOverride home{"HOME", (dir.path() / "home").string()};
};

// Whether `name` is `stem` + "-" + a lower-case v4 UUID + `suffix`.
inline bool is_stored_name(const std::string& name, const std::string& stem, const std::string& suffix) {
  if (name.size() != stem.size() + 37 + suffix.size()) return false;
  if (name.rfind(stem + "-", 0) != 0 || name.substr(name.size() - suffix.size()) != suffix) return false;
  const std::string uuid = name.substr(stem.size() + 1, 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return uuid[14] == '4';
}

}  // namespace tamsu::desktop::chat::test
