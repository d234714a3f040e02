// Change stamps over real folders: each kind of change to a watched path
// (also by another process) ends a stamp, changes beside it do not, and what a
// stamp cannot follow is refused.

#include "tamsu/core/fs/change_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::core::fs {
namespace {

namespace stdfs = std::filesystem;
using tamsu::testing::write_text;

// One change made to a watched file. With `content` false the stamp follows only whether the path
// exists, so a rewrite must not end it but a removal must.
struct ChangeCase {
  std::string name;
  bool content;  // the file is watched for its bytes
  std::function<void(const stdfs::path& file)> change;
  bool ends_the_stamp;
};

TEST(ChangeStamp, EachChangeToAWatchedPathEndsItsStampAndOthersDoNot) {
  // The file starts as "{1}", so the rewrite to "{2}" keeps its size at 3 bytes and a comparison
  // of sizes alone would miss it.
  const std::vector<ChangeCase> cases = {
      {"rewritten in place with the same size", true, [](const auto& f) { write_text(f, "{2}"); }, true},
      {"replaced by a rename", true,
       [](const auto& f) {
         // The rename puts a different file under the watched name, so a stamp that followed only
         // the old file's bytes would see no write.
         write_text(f.parent_path() / "next.tmp", "{3}");
         stdfs::rename(f.parent_path() / "next.tmp", f);
       },
       true},
      {"removed", true, [](const auto& f) { stdfs::remove(f); }, true},
      {"mode changed", true, [](const auto& f) { ::chmod(f.c_str(), 0600); }, true},
      {"its folder renamed", true,
       [](const auto& f) { stdfs::rename(f.parent_path(), f.parent_path().parent_path() / "moved"); }, true},
      {"a folder above it replaced", true,
       [](const auto& f) {
         const auto top = f.parent_path().parent_path();
         // The old tree stays intact under another name and an empty "top" takes its place. The
         // watched path no longer leads to the file, although nothing in the file's own folder has
         // changed.
         stdfs::rename(top, top.parent_path() / "old");
         stdfs::create_directories(top);
       },
       true},
      {"a file beside it written", true, [](const auto& f) { write_text(f.parent_path() / "other.json", "x"); }, false},
      {"a file of another name created above it", true,
       [](const auto& f) { write_text(f.parent_path().parent_path() / "notes.txt", "x"); }, false},
      {"watched for existence, rewritten", false, [](const auto& f) { write_text(f, "{2}"); }, false},
      {"watched for existence, removed", false, [](const auto& f) { stdfs::remove(f); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, because several changes move or delete parts of the tree.
    tamsu::testing::TempDir dir("change-watch");
    // The file lies two folders deep so that the cases can change both its own folder and the one
    // above it.
    const stdfs::path file = dir.path() / "top" / "settings" / "settings.json";
    write_text(file, "{1}");
    const std::vector<WatchedPath> paths = {{file, c.content}};
    auto stamp = watch_changes(paths);
    ASSERT_TRUE(stamp);
    // Must hold before the change, or a stamp that was never current would pass the rows that
    // expect an end.
    EXPECT_TRUE(stamp->current());
    c.change(file);
    EXPECT_EQ(stamp->current(), !c.ends_the_stamp);
    // Guards against a check that uses up the notice of a change and then reports the stamp as
    // current again.
    EXPECT_EQ(stamp->current(), !c.ends_the_stamp) << "a second check answers the same";
  }
}

TEST(ChangeStamp, AMissingPathIsWatchedForItsCreationAndMergedStampsEndTogether) {
  tamsu::testing::TempDir dir("change-watch");
  // Two folders are missing on the way, so there is nothing yet at the file's own level that could
  // be watched.
  const stdfs::path missing = dir.path() / "not" / "yet" / "settings.json";
  const stdfs::path present = dir.write("present.json", "{}");
  const std::vector<WatchedPath> first = {{missing, true}};
  const std::vector<WatchedPath> second = {{present, true}};
  auto stamp = watch_changes(first);
  auto other = watch_changes(second);
  ASSERT_TRUE(stamp && other);
  stamp->merge(*other);
  // A new folder beside the missing "not" touches the same existing parent but is no part of the
  // watched path, so the stamp holds.
  stdfs::create_directories(dir.path() / "elsewhere");
  EXPECT_TRUE(stamp->current());
  // Creating the folders alone ends the stamp, although settings.json still does not exist.
  stdfs::create_directories(missing.parent_path());
  EXPECT_FALSE(stamp->current());

  // Now the folders exist and only the file is missing, so this stamp has to notice the creation
  // of the file itself.
  auto again = watch_changes(first);
  ASSERT_TRUE(again);
  write_text(missing, "{}");
  EXPECT_FALSE(again->current());

  auto merged = watch_changes(first);
  ASSERT_TRUE(merged);
  // The merged-in stamp is a temporary that is gone after this statement, so `merged` has to
  // follow present.json on its own from here on.
  merged->merge(*watch_changes(second));
  write_text(present, "{1}");
  EXPECT_FALSE(merged->current());
}

TEST(ChangeStamp, ASymbolicLinkOnTheWayOrARelativePathIsRefused) {
  tamsu::testing::TempDir dir("change-watch");
  const stdfs::path target = dir.write("real/settings.json", "{}");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  stdfs::create_symlink(target, dir.path() / "real" / "alias.json");
  // Three refusals: a link as a folder on the way, a link as the last part of the path, and a path
  // that depends on the working directory.
  for (const stdfs::path& p : {dir.path() / "linked" / "settings.json", dir.path() / "real" / "alias.json",
                               stdfs::path("relative/settings.json")}) {
    const std::vector<WatchedPath> paths = {{p, true}};
    EXPECT_FALSE(watch_changes(paths)) << p;
  }
}

// Writes TAMSU_TEST_FILE as another process would.
TEST(ChangeStampHelper, DISABLED_WritesTheFile) {
  const std::string path = env::get("TAMSU_TEST_FILE").value_or("");
  // Stops when the variable is unset, as when someone runs the disabled tests by hand.
  ASSERT_FALSE(path.empty());
  write_text(path, "{\"by\":\"another\"}");
}

TEST(ChangeStamp, AWriteByAnotherProcessIsSeenOnceItHasEnded) {
  tamsu::testing::TempDir dir("change-watch");
  const stdfs::path file = dir.write("auth.json", "{\"by\":\"us\"}");
  const std::vector<WatchedPath> paths = {{file, true}};
  auto stamp = watch_changes(paths);
  ASSERT_TRUE(stamp);
  // A helper that failed to write would leave the file unchanged, so its success has to be
  // established before the stamp is judged.
  ASSERT_EQ(
      tamsu::testing::run_helper("ChangeStampHelper.DISABLED_WritesTheFile", {{"TAMSU_TEST_FILE", file.string()}}), 0);
  EXPECT_FALSE(stamp->current());
}

}  // namespace
}  // namespace tamsu::core::fs
