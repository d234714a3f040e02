/*
 * Runs the find tool on a small tree of files, with the programs it can start chosen through PATH.
 * Tests put scripts or links in place of fd and find before the call, which lets them stage a
 * failure, a partial result, a hanging search or no program at all. Where a result came from can
 * be read off its form: fd's paths are relative to the searched folder, those of find are
 * absolute. The last test checks the glob matching alone, without a process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "search_fixture.hpp"
#include "tamsu/tools/find.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::lines_of;
using testing::run_tool;
using testing::text_of;

class FindToolTest : public testing::SearchTest {
 protected:
  // The names matter, not the content. other/src/z.spec.ts is there to catch a pattern starting
  // with src/ that matches further down the tree.
  void SetUp() override {
    for (const char* f : {"a.txt", "notes/b.txt", "notes/deep/c.txt", "src/x.spec.ts", "src/a/b/y.spec.ts",
                          "src/plain.ts", "other/src/z.spec.ts", "d.md"}) {
      dir.write(f, "x");
    }
  }
  // Errors leave as exceptions, which find_error turns into text. The default token is never
  // cancelled.
  ToolResult find(nlohmann::json args, core::CancellationToken cancel = {}) {
    return run_tool(tool, std::move(args), context_in(dir.path()), std::move(cancel));
  }
  std::string find_error(nlohmann::json args) {
    return error_of([&] { find(std::move(args)); });
  }
  // Some Linux distributions, such as Debian, install the program as fdfind. The answer is fdfind
  // even if neither is there, so a test has to check that first.
  std::string fd_name() { return have("fd") ? "fd" : "fdfind"; }
  // The installed fd on one thread: on all cores it spends far longer
  // starting its threads than searching this small tree, and finds the same.
  void use_fd_on_one_thread() {
    // The real program's full path goes into the script, since a bare fd would lead back to the
    // script itself once PATH is replaced. The quoted "$@" keeps each argument whole, even a
    // pattern with spaces or stars.
    bin.script("fd", "exec " + testing::FakeBin::which(fd_name()).string() + " --threads=1 \"$@\"");
    path_override.emplace("PATH", bin.path());
  }
  FindTool tool;
};

TEST_F(FindToolTest, FindsFilesWithFd) {
  if (!have("fd") && !have("fdfind")) GTEST_SKIP() << "fd is not installed";
  use_fd_on_one_thread();
  ToolResult r = find({{"pattern", "*.txt"}});
  // Compared as a set because the order of the results is not fixed.
  EXPECT_EQ(lines_of(text_of(r)), (std::set<std::string>{"a.txt", "notes/b.txt", "notes/deep/c.txt"}));
  EXPECT_EQ(*r.details, (nlohmann::json{{"matchCount", 3}, {"truncated", false}}));

  // The ** also stands for no folder at all, so src/x.spec.ts matches as well as
  // src/a/b/y.spec.ts.
  r = find({{"pattern", "src/**/*.spec.ts"}});
  EXPECT_EQ(lines_of(text_of(r)), (std::set<std::string>{"src/x.spec.ts", "src/a/b/y.spec.ts"}));
  r = find({{"pattern", "**/*.md"}});
  EXPECT_EQ(text_of(r), "d.md");
  // Results are relative to the folder searched, so "notes/" does not appear in them.
  r = find({{"pattern", "*.txt"}, {"path", "notes"}});
  EXPECT_EQ(lines_of(text_of(r)), (std::set<std::string>{"b.txt", "deep/c.txt"}));

  r = find({{"pattern", "*.txt"}, {"limit", 2}});
  // Three files match, and which two are kept may vary, so only the count is checked.
  EXPECT_EQ(r.details->at("matchCount"), 2);
  EXPECT_TRUE(r.details->at("truncated"));
  EXPECT_NE(text_of(r).find("\n\n[Results truncated at 2 matches]"), std::string::npos);

  EXPECT_EQ(text_of(find({{"pattern", "*.none"}})), "No files found.");
  // A limit of 0 still tells the reader that results were cut off, which sets it apart from a
  // search that found nothing.
  EXPECT_EQ(text_of(find({{"pattern", "*.txt"}, {"limit", 0}})), "No files found.\n\n[Results truncated at 0 matches]");
  EXPECT_EQ(text_of(find({{"pattern", "-x"}})), "No files found.") << "a leading dash is a pattern, not an option";
}

TEST_F(FindToolTest, FallsBackToFindWithoutFd) {
  use_only({"find"});
  ToolResult r = find({{"pattern", "*.txt"}});
  const std::string root = dir.path().string();
  EXPECT_EQ(lines_of(text_of(r)),
            (std::set<std::string>{root + "/a.txt", root + "/notes/b.txt", root + "/notes/deep/c.txt"}));

  r = find({{"pattern", "src/**/*.spec.ts"}});
  EXPECT_EQ(lines_of(text_of(r)), (std::set<std::string>{root + "/src/x.spec.ts", root + "/src/a/b/y.spec.ts"}));

  r = find({{"pattern", "*.txt"}, {"limit", 1}});
  EXPECT_EQ(r.details->at("matchCount"), 1);
  // Any of the three files may come first, so only the absolute root in front is checked.
  EXPECT_EQ(text_of(r).rfind(root + "/", 0), 0u);
  EXPECT_NE(text_of(r).find("\n\n[Results truncated at 1 matches]"), std::string::npos);

  r = find({{"pattern", "a.txt"}, {"path", "a.txt"}});
  EXPECT_EQ(text_of(r), root + "/a.txt") << "a file cannot be fd's working folder";
}

TEST_F(FindToolTest, UsesFindWhenFdFailsAndReportsFindFailures) {
  // This fd fails without printing a result, so the search is done again with find. The absolute
  // path expected below shows that find gave the answer.
  bin.script("fd", "echo 'fd exploded' >&2; exit 1");
  bin.link("find");
  path_override.emplace("PATH", bin.path());
  EXPECT_EQ(text_of(find({{"pattern", "d.md"}})), (dir / "d.md").string());

  testing::FakeBin broken(tools_dir / "broken");
  broken.script("find", "echo 'find: bad' >&2; exit 1");
  path_override.reset();
  path_override.emplace("PATH", broken.path());
  // There is no fd on this PATH either. What find wrote to its error output is passed on,
  // including its line end.
  EXPECT_EQ(find_error({{"pattern", "d.md"}}), "Tool error: Find failed: find failed: find: bad\n");

  path_override.reset();
  // No program can be started from this folder, so the message is the system's own error.
  path_override.emplace("PATH", (tools_dir / "nothing").string());
  EXPECT_EQ(find_error({{"pattern", "d.md"}}), "Tool error: Find failed: No such file or directory");
}

TEST_F(FindToolTest, KeepsResultsOfASearchThatStumbled) {
  // The same exit code as a failed search, but with a result printed first, so the result is kept
  // and find is not tried. The path is not in the tree and can only come from this script.
  bin.script("fd", "echo found/by-fd.txt; echo '[fd error]: Permission denied' >&2; exit 1");
  path_override.emplace("PATH", bin.path());
  EXPECT_EQ(text_of(find({{"pattern", "*.txt"}})), "found/by-fd.txt");

  testing::FakeBin only_find(tools_dir / "only_find");
  only_find.script("find", "echo /w/one.txt; echo 'find: /w/locked: Permission denied' >&2; exit 1");
  path_override.reset();
  path_override.emplace("PATH", only_find.path());
  EXPECT_EQ(text_of(find({{"pattern", "*.txt"}})), "/w/one.txt");
}

TEST_F(FindToolTest, CancellationEndsTheCallAndKillsFd) {
  auto pid_file = tools_dir / "fd.pid";
  // exec replaces the shell but keeps its process id, so the id in the file is that of the sleep
  // itself. The full path is needed because PATH holds only the test's own folder.
  bin.script("fd", "echo $$ > " + pid_file.string() + "; exec /bin/sleep 30");
  path_override.emplace("PATH", bin.path());
  core::CancellationToken cancel;
  // The call blocks this thread, so another one has to cancel it. It waits up to 500 * 10 ms = 5 s
  // for the script to start.
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The shell creates the file before echo writes into it. The pause gives the id time to
    // arrive, as it is read further down.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { find({{"pattern", "*"}}, cancel); }), "Aborted");
  canceller.join();
  // Well below the 30 seconds of the sleep, so the call cannot simply have waited for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  pid_t pid = std::stoi(testing::read_text(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. A dead child that nobody has
  // waited for still counts as existing, so this also shows that it was collected.
  EXPECT_NE(::kill(pid, 0), 0) << "the fd process is gone";
}

TEST_F(FindToolTest, GivesUpAfterTheTimeLimit) {
  auto pid_file = tools_dir.path() / "fd.pid";
  bin.script("fd", "echo $$ > " + pid_file.string() + "; exec /bin/sleep 30");
  path_override.emplace("PATH", bin.path());
  // A limit of 300 ms lets the test reach the time-out quickly.
  FindTool quick(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] {
              run_tool(quick, {{"pattern", "*"}}, context_in(dir.path()));
            }),
            "Tool error: File search timed out. Retry in a narrower project directory.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(::kill(std::stoi(testing::read_text(pid_file)), 0), 0) << "the fd process is gone";

  core::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(error_of([&] {
              run_tool(quick, {{"pattern", "*"}}, context_in(dir.path()), cancelled);
            }),
            "Aborted")
      << "the token wins";
}

TEST_F(FindToolTest, RefusesBadArguments) {
  // A number is reported in the same way as a missing pattern.
  EXPECT_EQ(find_error({{"pattern", 5}}), "Tool error: Missing 'pattern' parameter");
  EXPECT_EQ(find_error({{"pattern", "*"}, {"path", "missing"}}),
            "Tool error: Directory not found: " + (dir / "missing").string());
}

TEST(GlobMatchPath, MatchesSegments) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"src/**/*.spec.ts", "src/x.spec.ts", true},
                                         {"src/**/*.spec.ts", "src/a/b/y.spec.ts", true},
                                         {"src/**/*.spec.ts", "other/src/z.spec.ts", false},
                                         {"src/*.ts", "src/a/b.ts", false},
                                         {"**/*.json", "a.json", true},
                                         {"**/*.json", "x/y/a.json", true},
                                         {"a/?.[ch]", "a/x.c", true},
                                         {"a/?.[ch]", "a/xy.c", false},
                                         {"docs/**", "docs/a/b", true}}) {
    EXPECT_EQ(find::glob_match_path(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
}

}  // namespace
}  // namespace tamsu::tools
