// The debug log that takes the standard error stream while the UI owns the
// terminal: it holds whatever the program logs, so it is the owner's only.

#include "tamsu/tui/terminal/log_redirect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::tui::terminal {
namespace {

using ::tamsu::testing::mode_of;
using ::tamsu::testing::read_text;

TEST(LogRedirect, TheLogAndItsFolderAreTheOwnersOnlyAndAnExistingLogKeepsItsMode) {
  ::tamsu::testing::TempDir dir;
  ::tamsu::testing::ScopedUmask umask(022);
  // A spare descriptor stands in for standard error.
  core::UniqueFd target(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(target);
  const auto log = dir.path() / "root" / "tui-debug.log";
  {
    LogRedirect redirect(log, target.get());
    ASSERT_EQ(::write(target.get(), "one\n", 4), 4);
  }
  EXPECT_EQ(read_text(log), "one\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "root"), 0700u);

  ::chmod(log.c_str(), 0640);
  {
    LogRedirect redirect(log, target.get());
    ASSERT_EQ(::write(target.get(), "two\n", 4), 4);
  }
  EXPECT_EQ(read_text(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log), 0640u);
}

}  // namespace
}  // namespace tamsu::tui::terminal
