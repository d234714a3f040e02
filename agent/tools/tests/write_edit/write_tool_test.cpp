/*
 * Runs the write tool against real temporary folders and checks the reported text, the file modes,
 * links, FIFOs, a write that fails halfway and the workspace limit of safety mode. The fixture's
 * write() runs the tool with the test folder as workspace, and write_error() wraps it so that a
 * test can compare the exact error text. Both default to Yolo, so a test of the limit has to pass
 * its policy. The last test calls ensure_write_allowed directly, without the tool.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "tamsu/tools/write.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::run_tool;
using testing::slurp;
using testing::TempDir;
using testing::text_of;

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits: a
// regular file with 0100750 gives 0750.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class WriteToolTest : public ::testing::Test {
 protected:
  ToolResult write(nlohmann::json args, ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
    return run_tool(tool, std::move(args), context_in(dir.path(), policy));
  }
  std::string write_error(nlohmann::json args, ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
    return error_of([&] { write(std::move(args), policy); });
  }
  TempDir dir;
  WriteTool tool;
};

TEST_F(WriteToolTest, CreatesFoldersAndReportsTheBytes) {
  ToolResult r = write({{"path", "notes/a.txt"}, {"content", "hello"}});
  EXPECT_EQ(text_of(r), "Successfully wrote 5 bytes to notes/a.txt");
  EXPECT_EQ(*r.details, (nlohmann::json{{"path", "notes/a.txt"}, {"bytes", 5}}));
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(slurp(dir / "notes/a.txt"), "hello");

  r = write({{"path", "empty.txt"}, {"content", ""}});
  EXPECT_EQ(text_of(r), "Successfully wrote 0 bytes to empty.txt");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "empty.txt"));

  // The old content is longer than the new one, so a write that did not truncate would leave its
  // tail after "short".
  dir.write("old.txt", "a much longer original content\n");
  write({{"path", "old.txt"}, {"content", "short"}});
  EXPECT_EQ(slurp(dir / "old.txt"), "short");

  EXPECT_EQ(write_error({{"content", "x"}}), "Tool error: Missing 'path' parameter");
  // Content of the wrong type counts as missing and is not converted; the refusal comes before the
  // file is created.
  EXPECT_EQ(write_error({{"path", "n.txt"}, {"content", 5}}), "Tool error: Missing 'content' parameter");
  EXPECT_FALSE(std::filesystem::exists(dir / "n.txt"));
}

TEST_F(WriteToolTest, KeepsTheModeOfAnExistingFileAndUsesTheUmaskForNewOnes) {
  dir.write("script.sh", "#!/bin/sh\n");
  ::chmod((dir / "script.sh").c_str(), 0750);
  // A file created from 0666 has no execute bits, so 0750 can only survive if the write keeps the
  // old mode.
  write({{"path", "script.sh"}, {"content", "#!/bin/sh\necho hi\n"}});
  EXPECT_EQ(mode_of(dir / "script.sh"), 0750u);

  // A new file gets 0666 & ~027 = 0640. The umask belongs to the whole process, so it is put back
  // right after the write.
  mode_t old = ::umask(027);
  write({{"path", "fresh.txt"}, {"content", "x"}});
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0640u);
}

TEST_F(WriteToolTest, WritesThroughALinkAndNeverReplacesAFifo) {
  dir.write("real.txt", "old");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  write({{"path", "link.txt"}, {"content", "new"}});
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(dir / "real.txt"), "new");

  // Nobody reads from this pipe. A blocking open for writing would hang here, while a non-blocking
  // one fails with ENXIO, the text expected below.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(write_error({{"path", "pipe"}, {"content", "x"}}),
            "Tool error: Failed to write " + (dir / "pipe").string() + ": No such device or address");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe"));
}

TEST_F(WriteToolTest, AFailedWriteLeavesTheOldContent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (a fresh run of this test with its own folder) may write at
  // most 1000 bytes to any file, so the new content cannot be written.
  auto attempt = [&] {
    // Written before the limit is set, because 4000 bytes are already over it. A tool that
    // truncated the file first could not restore this content.
    const std::string original(4000, 'o');
    dir.write("keep.txt", original);
    ::signal(SIGXFSZ, SIG_IGN);
    // Past the limit the kernel sends SIGXFSZ, which ends the process by default. With it ignored,
    // the write fails with EFBIG, "File too large".
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error = write_error({{"path", "keep.txt"}, {"content", std::string(5000, 'n')}});
    bool ok = error == "Tool error: Failed to write " + (dir / "keep.txt").string() + ": File too large" &&
              slurp(dir / "keep.txt") == original;
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) ok = ok && e.path().filename() == "keep.txt";
    // _Exit runs no destructors, so TempDir would not clean up after itself in the child.
    std::filesystem::remove_all(dir.path());
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WriteToolTest, SafetyModeKeepsWritesInsideTheWorkspace) {
  TempDir outside;
  auto root = dir.path().string();
  const auto safety = ToolExecutionPolicy::Safety;

  // The refusal names the resolved path, not the "../outside.txt" that was passed in.
  std::string escaped = (dir.path().parent_path() / "outside.txt").string();
  EXPECT_EQ(write_error({{"path", "../outside.txt"}, {"content", "x"}}, safety),
            "Tool error: write is restricted to the workspace in safety mode: " + escaped + " is outside " + root);
  EXPECT_NE(write_error({{"path", "../outside.txt"}, {"content", "x"}}, ToolExecutionPolicy::Shared), "");

  std::filesystem::create_symlink(outside.path(), dir / "out");
  EXPECT_EQ(write_error({{"path", "out/x.txt"}, {"content", "x"}}, safety),
            "Tool error: write is restricted to the workspace in safety mode: " + (outside / "x.txt").string() +
                " is outside " + root);
  std::filesystem::create_symlink(outside / "later.txt", dir / "dangling.txt");
  EXPECT_NE(write_error({{"path", "dangling.txt"}, {"content", "x"}}, safety), "")
      << "a dangling link is judged by where it points";
  EXPECT_FALSE(std::filesystem::exists(outside / "later.txt"));

  EXPECT_EQ(text_of(write({{"path", "a/b/c.txt"}, {"content", "deep"}}, safety)),
            "Successfully wrote 4 bytes to a/b/c.txt");
  // The folder has to exist for "sub/.." to resolve; the success text still repeats the path as
  // given.
  dir.mkdir("sub");
  EXPECT_EQ(text_of(write({{"path", "sub/../inside.txt"}, {"content", "x"}}, safety)),
            "Successfully wrote 1 bytes to sub/../inside.txt");

  // Yolo mode has no such limit.
  write({{"path", (outside / "free.txt").string()}, {"content", "ok"}});
  EXPECT_EQ(slurp(outside / "free.txt"), "ok");
}

TEST(EnsureWriteAllowed, JudgesCanonicalPaths) {
  TempDir dir;
  dir.mkdir("ws/inner");
  ToolContext ctx = context_in(dir / "ws", ToolExecutionPolicy::Safety);
  EXPECT_NO_THROW(ensure_write_allowed(ctx, dir / "ws/inner/../new/file", "edit"));
  EXPECT_NO_THROW(ensure_write_allowed(ctx, dir / "ws", "edit"));
  // A plain comparison of strings would accept this one, since "ws" is a prefix of "wsx".
  EXPECT_EQ(error_of([&] { ensure_write_allowed(ctx, dir / "wsx/file", "edit"); }),
            "Tool error: edit is restricted to the workspace in safety mode: " + (dir / "wsx/file").string() +
                " is outside " + (dir / "ws").string())
      << "a sibling sharing the prefix is outside";
  // By text alone this is ws/x, inside the workspace, but ".." after a missing folder cannot be
  // resolved and is refused.
  EXPECT_EQ(error_of([&] { ensure_write_allowed(ctx, dir / "ws/nosuch/../x", "write"); }),
            "Tool error: Cannot resolve write target outside filesystem root: " + (dir / "ws/nosuch/../x").string());
}

}  // namespace
}  // namespace tamsu::tools
