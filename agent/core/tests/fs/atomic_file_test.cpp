/*
 * Exercises the atomic writer and the cleanup of its leftovers on real files in a temporary folder
 * of each test's own. A test sets up the old state with plain writes, chmod and links, calls the
 * writer once or more, then checks content, mode and the number of entries in the folder. That
 * count is how a forgotten temporary file shows, since it would lie beside the target.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "file_checks.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"

namespace {

using tamsu::core::IoError;
using tamsu::core::fs::write_file_atomically;
using namespace tamsu_test;
namespace stdfs = std::filesystem;

using Umask = tamsu::testing::ScopedUmask;

TEST(AtomicFile, NewFileIsPrivateWhateverTheUmask) {
  TempDir dir;
  // A umask of 0 strips no permission bits, so the 0600 seen below can only come from the writer
  // itself.
  Umask open_umask(0);
  write_file_atomically(dir.path() / "a.json", "{}");
  EXPECT_EQ(read_text(dir.path() / "a.json"), "{}");
  EXPECT_EQ(mode_of(dir.path() / "a.json"), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1);

  write_file_atomically(dir.path() / "b.json", "x", {.mode = 0644});
  EXPECT_EQ(mode_of(dir.path() / "b.json"), 0644u);
}

TEST(AtomicFile, ReplacesContentAndModeUnlessAskedToKeepIt) {
  TempDir dir;
  stdfs::path file = dir.path() / "s.json";
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave a visible tail.
  write_text(file, "old content that is longer");
  ::chmod(file.c_str(), 0640);

  write_file_atomically(file, "new", {.mode = 0600, .keep_existing_mode = true});
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(mode_of(file), 0640u);

  // Without keep_existing_mode the file goes from 0640 back to the default 0600, even though it
  // exists.
  write_file_atomically(file, "newer");
  EXPECT_EQ(read_text(file), "newer");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(AtomicFile, ReplacesASymlinksTargetAndKeepsTheLink) {
  TempDir dir;
  stdfs::path real = dir.path() / "dotfiles" / "settings.json";
  write_text(real, "old");
  ::chmod(real.c_str(), 0644);
  stdfs::path link = dir.path() / "settings.json";
  // The link's text is relative, so it has to be resolved against the folder the link lies in and
  // not against the working directory.
  stdfs::create_symlink("dotfiles/settings.json", link);

  write_file_atomically(link, "new", {.keep_existing_mode = true});
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(read_text(real), "new");
  EXPECT_EQ(mode_of(real), 0644u);

  // A dangling link: its target is created.
  stdfs::path dangling = dir.path() / "other.json";
  stdfs::create_symlink(dir.path() / "dotfiles" / "other.json", dangling);
  write_file_atomically(dangling, "x");
  EXPECT_TRUE(stdfs::is_symlink(dangling));
  EXPECT_EQ(read_text(dir.path() / "dotfiles" / "other.json"), "x");
}

TEST(AtomicFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  try {
    write_file_atomically(dir.path() / "missing" / "a.json", "x");
    ADD_FAILURE() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::NotFound);
  }

  // A folder in the file's place: the rename fails after the data was written.
  stdfs::path folder = dir.path() / "taken";
  // A regular file cannot be renamed over a folder, and the entry inside would reveal a writer
  // that removed the folder to make room.
  stdfs::create_directories(folder / "inside");
  EXPECT_THROW(write_file_atomically(folder, "x"), IoError);
  EXPECT_TRUE(stdfs::is_directory(folder / "inside"));
  // Only "taken" is left: neither the temporary file nor the "missing" folder of the first case
  // may have been created.
  EXPECT_EQ(entries_in(dir.path()), 1);

  stdfs::path a = dir.path() / "loop-a", b = dir.path() / "loop-b";
  // The two links point at each other, so following them never reaches a file and the writer has
  // to stop with an error.
  stdfs::create_symlink(b, a);
  stdfs::create_symlink(a, b);
  EXPECT_THROW(write_file_atomically(a, "x"), IoError);
  EXPECT_TRUE(stdfs::is_symlink(a));
}

// What a writer killed before its rename left is removed; nothing else is.
TEST(AtomicFile, StaleTemporariesOfTheFileAreRemovedAndNothingElse) {
  TempDir dir;
  const stdfs::path file = dir.path() / "auth.json";
  write_text(file, "{}");
  const char* const stale[] = {".auth.json.tmp-a1B2c3", ".auth.json.tmp-ZZZZZZ"};
  // Near misses of the pattern, which is a dot, the file's name, ".tmp-" and six letters or
  // digits. In order they have three characters, seven characters, an underscore, another file's
  // name, no leading dot, and no temporary suffix at all.
  const char* const kept[] = {".auth.json.tmp-abc",     ".auth.json.tmp-abcdefg", ".auth.json.tmp-ab_cde",
                              ".other.json.tmp-a1B2c3", "auth.json.tmp-a1B2c3",   ".auth.json.lock"};
  for (const char* name : stale) write_text(dir.path() / name, "secret");
  for (const char* name : kept) write_text(dir.path() / name, "x");
  // "folder" has six letters, so this name fits the pattern and only being a directory keeps it
  // from removal.
  stdfs::create_directory(dir.path() / ".auth.json.tmp-folder");
  write_text(dir.path() / "dotfiles" / "real.json", "{}");
  stdfs::create_symlink("dotfiles/real.json", dir.path() / "linked.json");
  write_text(dir.path() / "dotfiles" / ".real.json.tmp-q1w2e3", "secret");

  tamsu::core::fs::remove_stale_temporaries(file);
  tamsu::core::fs::remove_stale_temporaries(dir.path() / "linked.json");
  for (const char* name : stale) EXPECT_FALSE(stdfs::exists(dir.path() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(stdfs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(stdfs::is_directory(dir.path() / ".auth.json.tmp-folder"));
  // A link is followed to the folder its writes go to.
  EXPECT_FALSE(stdfs::exists(dir.path() / "dotfiles" / ".real.json.tmp-q1w2e3"));
  EXPECT_EQ(read_text(file), "{}");
  // A missing file or folder is no error.
  EXPECT_NO_THROW(tamsu::core::fs::remove_stale_temporaries(dir.path() / "missing" / "auth.json"));
}

}  // namespace
