/*
 * Checks that private folders and files are created for their owner alone, and that existing ones
 * keep the mode they have. The tests vary the umask and the starting state, call the creating
 * functions on real paths and read the modes back. Failures are checked in the three ways they are
 * reported: an IoError, an error_code, or an invalid descriptor with errno set.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "file_checks.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/private_files.hpp"

namespace {

using tamsu::core::IoError;
using tamsu::core::fs::create_private_directories;
using tamsu::core::fs::open_private_file;
using tamsu::core::fs::write_private_file;
using tamsu::testing::ScopedUmask;
using namespace tamsu_test;
namespace stdfs = std::filesystem;

TEST(PrivateFiles, NewFoldersAndFilesAreTheOwnersOnlyWhateverTheUmask) {
  // A mask of 0 strips nothing, so too wide a creation mode would show there, while 077 would hide
  // it.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ScopedUmask umask(mask);
    const stdfs::path deep = dir.path() / "a" / "b" / "c";
    create_private_directories(deep);
    for (const auto& folder : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    const auto file = deep / "f.jsonl";
    // The flags carry no O_CREAT, yet the file has to appear: open_private_file creates it by
    // itself.
    ASSERT_TRUE(open_private_file(file, O_WRONLY | O_APPEND).valid());
    EXPECT_EQ(mode_of(file), 0600u);
    const auto whole = deep / "whole.txt";
    write_private_file(whole, "text", O_EXCL);
    EXPECT_EQ(read_text(whole), "text");
    EXPECT_EQ(mode_of(whole), 0600u);
  }
}

TEST(PrivateFiles, ExistingFoldersAndFilesKeepTheirMode) {
  TempDir dir;
  ScopedUmask umask(0);
  const auto shared = dir.path() / "shared";
  stdfs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  create_private_directories(shared / "inner");
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "inner"), 0700u);
  // A trailing separator names the same folder.
  create_private_directories(shared / "inner" / "");
  EXPECT_EQ(mode_of(shared / "inner"), 0700u);

  const auto file = shared / "log";
  write_text(file, "old\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(open_private_file(file, O_WRONLY | O_APPEND).valid());
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(read_text(file), "old\n");
  // O_TRUNC empties the existing file in place, which is why its 0644 survives the rewrite.
  write_private_file(file, "new\n", O_TRUNC);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(read_text(file), "new\n");

  // A link to a folder counts as the folder.
  stdfs::create_directory_symlink(shared, dir.path() / "link");
  EXPECT_NO_THROW(create_private_directories(dir.path() / "link"));
}

TEST(PrivateFiles, FailuresAreReported) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  try {
    create_private_directories(dir.path() / "file" / "below");
    ADD_FAILURE() << "made a folder below a file";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::NotADirectory);
  }
  std::error_code ec;
  create_private_directories(dir.path() / "file", ec);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_FALSE(open_private_file(dir.path() / "missing" / "f", O_WRONLY).valid());
  // errno is the only account of the reason here, so it is read before another call can change it.
  EXPECT_EQ(errno, ENOENT);
  // O_EXCL keeps its meaning: an existing file is not opened.
  EXPECT_FALSE(open_private_file(dir.path() / "file", O_WRONLY | O_EXCL).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_THROW(write_private_file(dir.path() / "file", "y", O_EXCL), IoError);
  // The refused O_EXCL write must not have truncated or changed the file that was there.
  EXPECT_EQ(read_text(dir.path() / "file"), "x");
}

}  // namespace
