#include "tamsu/desktop/canonical_sessions/attachment_storage_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::canonical_sessions {
namespace {

namespace fs = std::filesystem;
using tamsu::testing::mode_of;

TEST(AttachmentStorageDir, BeneathAppDataDirWithItsMissingParents) {
  tamsu::testing::TempDir dir("attachments");
  core::env::ScopedOverride app_data("APP_DATA_DIR", (dir.path() / "data").string());
  auto first = attachment_storage_dir();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, dir.path() / "data" / "tmp" / "attachments");
  EXPECT_TRUE(fs::is_directory(*first));
  // A folder removed while the application runs is made again by the next use.
  fs::remove_all(dir.path() / "data");
  ASSERT_TRUE(attachment_storage_dir().ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "tmp" / "attachments"));
}

// Received files are this user's alone: the folders made on the way are
// 0700, and a folder an earlier version left open to everyone is closed.
TEST(AttachmentStorageDir, TheFolderAndItsMissingParentsAreThisUsersAlone) {
  tamsu::testing::ScopedUmask umask(022);
  tamsu::testing::TempDir dir("attachments");
  core::env::ScopedOverride app_data("APP_DATA_DIR", (dir.path() / "data").string());
  auto made = attachment_storage_dir();
  ASSERT_TRUE(made.ok()) << made.error();
  for (const fs::path& folder : {dir.path() / "data", dir.path() / "data" / "tmp", *made})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;

  ::chmod(made->c_str(), 0755);
  ASSERT_TRUE(attachment_storage_dir().ok());
  EXPECT_EQ(mode_of(*made), 0700u);
}

TEST(AttachmentStorageDir, AFileInThePlaceOfAppDataFoldersIsTheSystemError) {
  tamsu::testing::TempDir dir("attachments");
  dir.write("data/tmp", "not a folder");
  core::env::ScopedOverride app_data("APP_DATA_DIR", (dir.path() / "data").string());
  auto r = attachment_storage_dir();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), kAttachmentUnavailable);
  EXPECT_FALSE(r.error().empty());
}

TEST(AttachmentStorageDir, TheSharedTemporaryFolderIsCreatedPrivate) {
  tamsu::testing::TempDir tmp("attachments-tmp");
  core::env::ScopedOverride tmpdir("TMPDIR", tmp.path().string());
  core::env::ScopedOverride app_data("APP_DATA_DIR", std::nullopt);
  tamsu::testing::ScopedUmask umask(0);
  auto r = attachment_storage_dir();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, tmp.path() / "tamsu-desktop-attachments");
  EXPECT_EQ(mode_of(*r), 0700u);
  // Ours already: taken again as it is.
  EXPECT_TRUE(attachment_storage_dir().ok());
}

TEST(AttachmentStorageDir, ATemporaryFolderThatIsNotOursAloneIsRefused) {
  const fs::path name = "tamsu-desktop-attachments";
  // Each case lays out the folder; false when this user cannot make it.
  const std::function<bool(const fs::path&)> cases[] = {
      // Others may write into it.
      [&](const fs::path& at) {
        fs::create_directory(at);
        return ::chmod(at.c_str(), 0777) == 0;
      },
      [&](const fs::path& at) {
        fs::create_directory(at);
        return ::chmod(at.c_str(), 0720) == 0;
      },
      // A link to a private folder somewhere else.
      [&](const fs::path& at) {
        fs::create_directory(at.parent_path() / "elsewhere");
        ::chmod((at.parent_path() / "elsewhere").c_str(), 0700);
        fs::create_directory_symlink(at.parent_path() / "elsewhere", at);
        return true;
      },
      // A plain file.
      [&](const fs::path& at) {
        tamsu::testing::write_text(at, "x");
        return true;
      },
      // Another user's private folder (the tests may run as root, who can hand it over).
      [&](const fs::path& at) {
        fs::create_directory(at);
        ::chmod(at.c_str(), 0700);
        return ::chown(at.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) == 0;
      },
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    tamsu::testing::TempDir tmp("attachments-tmp");
    core::env::ScopedOverride tmpdir("TMPDIR", tmp.path().string());
    core::env::ScopedOverride app_data("APP_DATA_DIR", std::nullopt);
    if (!cases[i](tmp.path() / name)) continue;
    auto r = attachment_storage_dir();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kAttachmentUnavailable);
  }
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions
