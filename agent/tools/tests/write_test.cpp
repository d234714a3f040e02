/*
 * Runs the write tool against real temporary folders and checks what it reports, what ends up on
 * disk and what safety mode refuses: paths out of the workspace, paths into a .git folder, and
 * trees that change during the call. The fixture's write() and write_error() serve the tests
 * without a race and default to Yolo. The race test builds its own tool with a callback that
 * changes the tree between check and write, then compares the error, the place where the data
 * landed and the outside folder. The last test calls ensure_write_allowed without a tool.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "tamsu/tools/write.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::read_text;
using testing::run_tool;
using testing::TempDir;
using testing::text_of;

// The file type is masked off, so the result compares directly with an octal mode such as 0750;
// setuid, setgid and sticky bits stay in.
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
  // Gives the text of the error the write raised, or an empty string when it went through, so
  // comparing with "" asserts success. The lambda moves args away and is good for one call.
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
  EXPECT_EQ(read_text(dir / "notes/a.txt"), "hello");

  r = write({{"path", "empty.txt"}, {"content", ""}});
  EXPECT_EQ(text_of(r), "Successfully wrote 0 bytes to empty.txt");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "empty.txt"));

  // Starts with the longer content, so that leftovers of it would show if the file were not
  // truncated.
  dir.write("old.txt", "a much longer original content\n");
  write({{"path", "old.txt"}, {"content", "short"}});
  EXPECT_EQ(read_text(dir / "old.txt"), "short");

  EXPECT_EQ(write_error({{"content", "x"}}), "Tool error: Missing 'path' parameter");
  // A number is not turned into text: it is reported as missing, and no file may appear.
  EXPECT_EQ(write_error({{"path", "n.txt"}, {"content", 5}}), "Tool error: Missing 'content' parameter");
  EXPECT_FALSE(std::filesystem::exists(dir / "n.txt"));
}

TEST_F(WriteToolTest, KeepsTheModeOfAnExistingFileAndUsesTheUmaskForNewOnes) {
  // The execute bits matter here: a file newly created from 0666 would lack them, so 0750 shows
  // that the old mode was kept.
  dir.write("script.sh", "#!/bin/sh\n");
  ::chmod((dir / "script.sh").c_str(), 0750);
  write({{"path", "script.sh"}, {"content", "#!/bin/sh\necho hi\n"}});
  EXPECT_EQ(mode_of(dir / "script.sh"), 0750u);

  // With this umask a new file gets 0666 & ~027 = 0640. The old value is restored at once because
  // the umask is shared by the whole process.
  mode_t old = ::umask(027);
  write({{"path", "fresh.txt"}, {"content", "x"}});
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0640u);
}

TEST_F(WriteToolTest, WritesThroughALinkAndNeverReplacesAFifo) {
  dir.write("real.txt", "old");
  // Replacing the link itself with a regular file would also make "new" readable under link.txt,
  // so both the link and its target are checked.
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  write({{"path", "link.txt"}, {"content", "new"}});
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_text(dir / "real.txt"), "new");

  // With no reader on the pipe, a non-blocking open for writing fails with ENXIO, "No such device
  // or address"; a blocking open would never return.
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
    // Has to be on disk before the limit applies, being longer than 1000 bytes itself. It could
    // not be written back if the tool destroyed it first.
    const std::string original(4000, 'o');
    dir.write("keep.txt", original);
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG instead of ending
    // the child.
    rlimit limit;
    // Lowering the hard limit as well cannot be undone by an ordinary process, so this must stay
    // in the child.
    limit.rlim_cur = limit.rlim_max = 1000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error = write_error({{"path", "keep.txt"}, {"content", std::string(5000, 'n')}});
    bool ok = error == "Tool error: Failed to write " + (dir / "keep.txt").string() + ": File too large" &&
              read_text(dir / "keep.txt") == original;
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) ok = ok && e.path().filename() == "keep.txt";
    // Cleans up by hand, since _Exit skips the destructor of the folder. The content was compared
    // before this point.
    std::filesystem::remove_all(dir.path());
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(attempt(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WriteToolTest, SafetyModeKeepsWritesInsideTheWorkspace) {
  TempDir outside;
  auto root = dir.path().string();
  const auto safety = ToolExecutionPolicy::Safety;

  std::string escaped = (dir.path().parent_path() / "outside.txt").string();
  EXPECT_EQ(write_error({{"path", "../outside.txt"}, {"content", "x"}}, safety),
            "Tool error: write is restricted to the workspace in safety mode: " + escaped + " is outside " + root);
  // Shared mode must refuse this path too, but the wording is left open.
  EXPECT_NE(write_error({{"path", "../outside.txt"}, {"content", "x"}}, ToolExecutionPolicy::Shared), "");

  // The link is a folder in the middle of the path, so the text "out/x.txt" looks inside while the
  // resolved path is not.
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
  // Needed because ".." is resolved through real folders; a missing "sub" would make the next path
  // an error.
  dir.mkdir("sub");
  EXPECT_EQ(text_of(write({{"path", "sub/../inside.txt"}, {"content", "x"}}, safety)),
            "Successfully wrote 1 bytes to sub/../inside.txt");

  // Yolo mode has no such limit.
  write({{"path", (outside / "free.txt").string()}, {"content", "ok"}});
  EXPECT_EQ(read_text(outside / "free.txt"), "ok");
}

TEST_F(WriteToolTest, SafetyModeWritesThroughLinksThatStayInside) {
  const auto safety = ToolExecutionPolicy::Safety;
  dir.write("real.txt", "old");
  dir.mkdir("folder");
  // One link has an absolute target and the other a relative one; both lead inside, so neither may
  // be refused.
  std::filesystem::create_symlink(dir / "real.txt", dir / "abs-link.txt");
  std::filesystem::create_symlink("folder", dir / "folder-link");
  write({{"path", "abs-link.txt"}, {"content", "new"}}, safety);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "abs-link.txt"));
  EXPECT_EQ(read_text(dir / "real.txt"), "new");
  // The missing folder "deeper" is created below the link's target, not beside the link.
  write({{"path", "folder-link/deeper/x.txt"}, {"content", "x"}}, safety);
  EXPECT_EQ(read_text(dir / "folder/deeper/x.txt"), "x");

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(write_error({{"path", "pipe"}, {"content", "x"}}, safety),
            "Tool error: Failed to write " + (dir / "pipe").string() + ": No such device or address");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe"));
}

// git runs what .git/config names (core.fsmonitor, core.pager, hooks) on
// the next "git status", so a write there is code.
TEST_F(WriteToolTest, SafetyModeRefusesEveryPathIntoAGitFolder) {
  const auto safety = ToolExecutionPolicy::Safety;
  // Covers a .git folder at the root, one nested deeper, and a .git that is a plain file. Such a
  // file tells git where its folder is, so rewriting it could point git at other settings.
  dir.write(".git/config", "[core]\n");
  dir.write("vendor/lib/.git/HEAD", "ref\n");
  dir.write("module/.git", "gitdir: ../.git/modules/m\n");
  dir.mkdir("sub");
  std::filesystem::create_symlink(".git/config", dir / "config-link");
  std::filesystem::create_symlink(dir / ".git", dir / "git-link");
  // Takes the path relative to the workspace after links and ".." are resolved, since that is the
  // one the message names.
  auto refusal = [&](const std::string& canonical) {
    return "Tool error: write is refused in safety mode: " + (dir / canonical).string() +
           " is inside a .git folder, whose settings and hooks git runs as code";
  };
  // The path is what the tool is given, canonical what the refusal must show: "git-link/config" is
  // reported as ".git/config".
  struct Case {
    std::string path, canonical;
  };
  // The rows reach .git directly, through "..", by absolute path, through links and as the last
  // component itself. ".GIT" is refused although no such folder was made here, because a file
  // system that ignores case would open .git for it; the message keeps the given spelling.
  for (const Case& c : std::vector<Case>{
           {".git/config", ".git/config"},
           {"./.git/config", ".git/config"},
           {"sub/../.git/hooks/pre-commit", ".git/hooks/pre-commit"},
           {(dir / ".git/config").string(), ".git/config"},
           {"config-link", ".git/config"},
           {"git-link/config", ".git/config"},
           {".GIT/config", ".GIT/config"},
           {"vendor/lib/.git/HEAD", "vendor/lib/.git/HEAD"},
           {"module/.git", "module/.git"},
           {".git", ".git"},
       }) {
    EXPECT_EQ(write_error({{"path", c.path}, {"content", "[core]\n\tfsmonitor = evil\n"}}, safety),
              refusal(c.canonical))
        << c.path;
  }
  EXPECT_EQ(read_text(dir / ".git/config"), "[core]\n");
  EXPECT_EQ(read_text(dir / "module/.git"), "gitdir: ../.git/modules/m\n");
  // The hooks row names a folder that does not exist; a refused write must not create it on the
  // way.
  EXPECT_FALSE(std::filesystem::exists(dir / ".git/hooks"));

  // Names that only resemble it, and yolo mode, are not refused.
  EXPECT_EQ(write_error({{"path", ".gitignore"}, {"content", "x"}}, safety), "");
  EXPECT_EQ(write_error({{"path", ".github/ci.yml"}, {"content", "x"}}, safety), "");
  EXPECT_EQ(write_error({{"path", "sub/x.git"}, {"content", "x"}}, safety), "");
  EXPECT_EQ(write_error({{"path", ".git/config"}, {"content", "[user]\n"}}), "");
  EXPECT_EQ(read_text(dir / ".git/config"), "[user]\n");
}

// Everything in the folder, the hidden temporary files included.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // The iterator does not descend into linked folders by default, so only what really lies in this
  // folder is listed.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(std::filesystem::relative(e.path(), folder).string());
  }
  // Directory order is unspecified, so the names are sorted to make the comparison stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Swaps two existing entries in one atomic step, so neither name is missing in between. Both have
// to be on the same file system.
void swap_entries(const std::filesystem::path& a, const std::filesystem::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// A concurrent command changes the tree between the workspace check and the
// write; what the check allowed must still be where the write lands.
TEST(WriteToolRace, AFolderSwappedAfterTheCheckCannotCarryTheWriteOut) {
  // Shared by all cases and never written to by the test itself, so anything found in it came from
  // the tool.
  TempDir outside;
  struct Case {
    std::string name;
    std::string path;                             // what the model writes
    std::function<void(const TempDir&)> prepare;  // before the call
    // Called without a null check, so every case has to set it; prepare may be null.
    std::function<void(const TempDir&)> swap;     // between check and write
    std::string refusal;  // "outside" (naming `where` below the outside folder), "git", or "" when it goes ahead
    std::string where;    // for "outside": what the refusal names; otherwise where the write lands
  };
  // The returned function runs later, when the arguments are gone, so it captures them by copy.
  auto link_to = [](std::filesystem::path target, std::string name) {
    return [=](const TempDir& ws) { std::filesystem::create_symlink(target, ws / name); };
  };
  auto exchange = [](std::string a, std::string b) { return [=](const TempDir& ws) { swap_entries(ws / a, ws / b); }; };
  // In the first row "sub" is a real folder during the check. The exchange then puts the link
  // under that name, so sub/x.txt leads to x.txt in the outside folder, and the refusal names that
  // path. The row with a relative link relies on both temporary folders having the same parent.
  const std::vector<Case> cases = {
      {"folder becomes an absolute link out", "sub/x.txt", link_to(outside.path(), "swap"), exchange("sub", "swap"),
       "outside", "x.txt"},
      {"folder becomes a relative link out", "sub/x.txt", link_to("../" + outside.path().filename().string(), "swap"),
       exchange("sub", "swap"), "outside", "x.txt"},
      {"missing folder appears as a link out", "new/deep/x.txt", nullptr, link_to(outside.path(), "new"), "outside",
       "deep/x.txt"},
      {"file becomes a link out", "sub/x.txt", nullptr, link_to(outside.path() / "x.txt", "sub/x.txt"), "outside",
       "x.txt"},
      {"folder becomes a link into .git", "sub/config",
       [](const TempDir& ws) {
         // The content lets the check below show that the config was left alone.
         ws.write(".git/config", "[core]\n");
         std::filesystem::create_symlink(".git", ws / "swap");
       },
       exchange("sub", "swap"), "git", ""},
      {"folder becomes a link that stays inside", "sub/x.txt",
       [](const TempDir& ws) {
         // Here the swapped link is harmless: the write goes ahead and lands in other/x.txt, so a
         // change of the tree is not refused as such.
         ws.mkdir("other");
         std::filesystem::create_symlink(ws / "other", ws / "swap");
       },
       exchange("sub", "swap"), "", "other/x.txt"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh workspace, because the swap leaves the tree changed.
    TempDir ws;
    ws.mkdir("sub");
    if (c.prepare) c.prepare(ws);
    // The tool calls this after its check and before its write, which makes the race happen the
    // same way on each run.
    WriteTool tool([&] { c.swap(ws); });
    std::string error = error_of([&] {
      run_tool(tool, {{"path", c.path}, {"content", "data"}}, context_in(ws.path(), ToolExecutionPolicy::Safety));
    });
    if (c.refusal == "outside") {
      EXPECT_EQ(error, "Tool error: write is restricted to the workspace in safety mode: " +
                           (outside / c.where).string() + " is outside " + ws.path().string())
          << c.name;
    } else if (c.refusal == "git") {
      // The refusal names the .git folder that "sub" now leads to, not the config file below it.
      EXPECT_EQ(error, "Tool error: write is refused in safety mode: " + (ws / ".git").string() +
                           " is inside a .git folder, whose settings and hooks git runs as code")
          << c.name;
      EXPECT_EQ(read_text(ws / ".git/config"), "[core]\n") << c.name;
    } else {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(read_text(ws / c.where), "data") << c.name;
    }
    // Checked for every case, also the one that succeeds; a temporary file left outside would
    // count as well.
    EXPECT_EQ(entries_of(outside.path()), std::vector<std::string>{}) << c.name << ": nothing lands outside";
  }
}

TEST(EnsureWriteAllowed, JudgesCanonicalPaths) {
  TempDir dir;
  dir.mkdir("ws/inner");
  ToolContext ctx = context_in(dir / "ws", ToolExecutionPolicy::Safety);
  // "inner" exists, so ".." resolves and the path becomes ws/new/file; that "new" is missing does
  // not matter.
  EXPECT_NO_THROW(ensure_write_allowed(ctx, dir / "ws/inner/../new/file", "edit"));
  // The workspace folder itself counts as inside.
  EXPECT_NO_THROW(ensure_write_allowed(ctx, dir / "ws", "edit"));
  EXPECT_EQ(error_of([&] { ensure_write_allowed(ctx, dir / "wsx/file", "edit"); }),
            "Tool error: edit is restricted to the workspace in safety mode: " + (dir / "wsx/file").string() +
                " is outside " + (dir / "ws").string())
      << "a sibling sharing the prefix is outside";
  // The missing folder comes before "..", so the path is refused as unresolvable, although by text
  // it is ws/x.
  EXPECT_EQ(error_of([&] { ensure_write_allowed(ctx, dir / "ws/nosuch/../x", "write"); }),
            "Tool error: Cannot resolve write target outside filesystem root: " + (dir / "ws/nosuch/../x").string());
}

}  // namespace
}  // namespace tamsu::tools
