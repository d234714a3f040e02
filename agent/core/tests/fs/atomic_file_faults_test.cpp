// The atomic writer on a file layer that fails on command, over real files:
// whichever call fails, the caller gets an IoError naming it, the file keeps
// its old content and mode, and no temporary file stays behind.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/atomic_file.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/testing/faulty_file_system.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::core::fs {
namespace {

using tamsu::testing::FaultyFileSystem;
using Call = FaultyFileSystem::Call;

// Larger than one shortened write, so the rest needs further writes.
const std::string kNewContent(10000, 'n');

// One row of the fault table: `plan` arms the fault on the file layer, and the last three fields
// are what the caught IoError must report, from the failing call's name to the errno and the kind
// derived from it.
struct FaultCase {
  const char* name;
  std::function<void(FaultyFileSystem&)> plan;
  const char* operation;
  int error;
  IoError::Kind kind;
};

// Each row makes one call of the write sequence fail, so a step added to the writer needs a row of
// its own here. ENOSPC must come out as StorageFull whether it hits the open or the write, while
// errors such as EIO and EXDEV fall under Other.
const FaultCase kFaults[] = {
    {"a full disk on write", [](FaultyFileSystem& f) { f.fail(Call::Write, ENOSPC); }, "write", ENOSPC,
     IoError::Kind::StorageFull},
    {"a short write, then a full disk",
     [](FaultyFileSystem& f) {
       // The first write takes 100 of the 10000 bytes and the second fails, so the error arrives
       // while the temporary file is partly filled.
       f.shorten_write(100);
       f.fail(Call::Write, ENOSPC, 2);
     },
     "write", ENOSPC, IoError::Kind::StorageFull},
    {"no room for the temporary file", [](FaultyFileSystem& f) { f.fail(Call::Open, ENOSPC); }, "open", ENOSPC,
     IoError::Kind::StorageFull},
    {"a failed chmod", [](FaultyFileSystem& f) { f.fail(Call::Chmod, EPERM); }, "chmod", EPERM,
     IoError::Kind::PermissionDenied},
    {"a failed fsync", [](FaultyFileSystem& f) { f.fail(Call::Fsync, EIO); }, "fsync", EIO, IoError::Kind::Other},
    {"a deferred error at close", [](FaultyFileSystem& f) { f.fail(Call::Close, EIO); }, "close", EIO,
     IoError::Kind::Other},
    {"a failed rename", [](FaultyFileSystem& f) { f.fail(Call::Rename, EXDEV); }, "rename", EXDEV,
     IoError::Kind::Other},
};

class AtomicFileFaults : public ::testing::Test {
 protected:
  // Declaration order matters in this fixture: file_ is built from dir_, and options_ keeps a
  // pointer to files_, so both sources have to be constructed first and destroyed last.
  tamsu::testing::TempDir dir_{"atomic-faults"};
  std::filesystem::path file_ = dir_ / "settings.json";
  FaultyFileSystem files_;
  AtomicWriteOptions options_{.mode = 0600, .keep_existing_mode = true, .file_system = &files_};
};

TEST_F(AtomicFileFaults, EachFailedCallLeavesTheOldFileAndNothingElse) {
  // All rows share one files_, so a fault that its own write did not use up would leak into the
  // next round. The second write at the end of each round guards against that.
  for (const auto& c : kFaults) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", replacing a file" : ", writing a new file"));
      // The round before ended with a successful write, so its file has to go or the new-file case
      // would start with one in place.
      std::filesystem::remove(file_);
      if (existed) {
        tamsu::testing::write_text(file_, "old");
        ::chmod(file_.c_str(), 0640);
      }
      c.plan(files_);
      try {
        write_file_atomically(file_, kNewContent, options_);
        // ADD_FAILURE only records the failure and throws nothing, so the checks on the folder
        // below still run.
        ADD_FAILURE() << "the write reported success";
      } catch (const IoError& e) {
        EXPECT_EQ(e.operation(), c.operation);
        EXPECT_EQ(e.raw_os_error(), c.error);
        EXPECT_EQ(e.kind(), c.kind);
      }
      if (existed) {
        EXPECT_EQ(tamsu::testing::read_text(file_), "old");
        EXPECT_EQ(tamsu::testing::mode_of(file_), 0640u);
        EXPECT_EQ(tamsu::testing::names_in(dir_.path()), std::set<std::string>{"settings.json"});
      } else {
        EXPECT_EQ(tamsu::testing::names_in(dir_.path()), std::set<std::string>{});
      }
      // The fault was used up: the next write goes through.
      write_file_atomically(file_, kNewContent, options_);
      EXPECT_EQ(tamsu::testing::read_text(file_), kNewContent);
      EXPECT_EQ(tamsu::testing::names_in(dir_.path()), std::set<std::string>{"settings.json"});
    }
  }
}

TEST_F(AtomicFileFaults, ShortWritesAloneStillWriteEverything) {
  tamsu::testing::write_text(file_, "old");
  // The first write takes 1 byte and the second 4096, which leaves 10000 - 4097 = 5903 bytes for
  // at least a third. The count below is a lower bound, since the system may shorten a write too.
  files_.shorten_write(1);
  files_.shorten_write(4096, 2);
  write_file_atomically(file_, kNewContent, options_);
  EXPECT_EQ(tamsu::testing::read_text(file_), kNewContent);
  EXPECT_GE(files_.count(Call::Write), 3);
}

TEST_F(AtomicFileFaults, AWriteThatMakesNoProgressFailsInsteadOfSpinning) {
  tamsu::testing::write_text(file_, "old");
  // A write that returns 0 sets no errno, so the writer needs an error kind of its own for it.
  // Retrying as after an ordinary short write could loop forever.
  files_.shorten_write(0);
  try {
    write_file_atomically(file_, kNewContent, options_);
    ADD_FAILURE() << "the write reported success";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::WriteZero);
  }
  EXPECT_EQ(tamsu::testing::read_text(file_), "old");
  EXPECT_EQ(tamsu::testing::names_in(dir_.path()), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFileFaults, TheFolderIsSyncedAfterTheRenameAndItsFailureIsNoWriteFailure) {
  // The file's fsync, then the folder's: a folder that cannot be synced does
  // not undo a rename that has happened.
  files_.fail(Call::Fsync, EIO, 2);
  write_file_atomically(file_, kNewContent, options_);
  EXPECT_EQ(tamsu::testing::read_text(file_), kNewContent);
  // Shows that the second fsync was reached. Without this check the test would also pass if the
  // folder were never synced and the armed fault never met.
  EXPECT_GE(files_.count(Call::Fsync), 2);
}

TEST_F(AtomicFileFaults, AFailedWriteInsideAnOpenFolderLeavesItAsItWas) {
  tamsu::testing::write_text(file_, "old");
  // O_PATH gives a descriptor that can serve as the base of the *at calls but cannot itself be
  // read or synced, so the writer has to cope with a folder handle of that kind.
  const UniqueFd folder(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  files_.fail(Call::Fsync, EIO);
  EXPECT_THROW(write_file_atomically_at(folder.get(), "settings.json", kNewContent, options_), IoError);
  EXPECT_EQ(tamsu::testing::read_text(file_), "old");
  EXPECT_EQ(tamsu::testing::names_in(dir_.path()), std::set<std::string>{"settings.json"});
}

}  // namespace
}  // namespace tamsu::core::fs
