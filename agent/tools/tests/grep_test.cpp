/*
 * Runs GrepTool on a small source tree and compares its text, its details and its error messages
 * with exact expected values. Arguments go in as JSON through the fixture's helpers, which search
 * from the fixture's directory, and come back as result text or as the message of a thrown error.
 * The first tests use the installed programs; later ones point PATH at shell scripts named rg and
 * grep, so a test decides the output, the stderr text and the exit code. The PATH override belongs
 * to the fixture and must be in place before the tool is called.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "search_fixture.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/tools/grep.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::lines_of;
using testing::run_tool;
using testing::text_of;

class GrepToolTest : public testing::SearchTest {
 protected:
  void SetUp() override {
    dir.write("src/main.rs", "fn main() {\n    println!(\"Hello\");\n}\n");
    dir.write("src/lib.rs", "pub fn hello() {}\n// -flag mentioned here\n");
    dir.write("node_modules/pkg/index.js", "hello from a dependency\n");
    dir.write("notes.txt", "see /node_modules/ for hello\nplain hello\n");
  }
  ToolResult grep(nlohmann::json args) { return run_tool(tool, std::move(args), context_in(dir.path())); }
  std::string grep_error(nlohmann::json args) {
    return error_of([&] { grep(std::move(args)); });
  }
  // The tool passes the search directory as an absolute path, so result lines from a directory
  // search begin with an absolute path too.
  std::string at(const std::string& rel) { return (dir / rel).string(); }
  GrepTool tool;
};

TEST_F(GrepToolTest, SearchesWithRg) {
  if (!have("rg")) GTEST_SKIP() << "rg is not installed";
  ToolResult r = grep({{"pattern", "println"}});
  EXPECT_EQ(text_of(r), at("src/main.rs") + ":2:    println!(\"Hello\");");
  EXPECT_EQ(*r.details, (nlohmann::json{{"matchCount", 1}, {"truncated", false}}));

  r = grep({{"pattern", "hello"}, {"ignoreCase", true}});
  // Compared as a set because rg searches files in parallel and their order can change between
  // runs.
  EXPECT_EQ(lines_of(text_of(r)),
            (std::set<std::string>{at("src/main.rs") + ":2:    println!(\"Hello\");",
                                   at("src/lib.rs") + ":1:pub fn hello() {}", at("notes.txt") + ":2:plain hello"}))
      << "node_modules is never entered, and a match text naming it is dropped";

  // A pattern that begins with a dash must reach rg as a pattern and not be read as an option.
  EXPECT_EQ(text_of(grep({{"pattern", "-flag"}})), at("src/lib.rs") + ":2:// -flag mentioned here");
  // lib.rs also contains "fn", so the single result shows that the glob was applied.
  EXPECT_EQ(text_of(grep({{"pattern", "fn"}, {"glob", "main.*"}})), at("src/main.rs") + ":1:fn main() {");
  // A lone "(" is not a valid regular expression, so this works only as a literal. Given a single
  // file, rg prints no file name, and the lines start with their number.
  EXPECT_EQ(text_of(grep({{"pattern", "("}, {"literal", true}, {"path", "src/main.rs"}})),
            "1:fn main() {\n2:    println!(\"Hello\");");

  r = grep({{"pattern", "nothing matches this"}});
  EXPECT_EQ(text_of(r), "No matches found.");
  EXPECT_EQ(*r.details, (nlohmann::json{{"matchCount", 0}, {"truncated", false}}));

  // lib.rs has one line with "fn", so nothing was cut here: reaching the limit is enough to be
  // reported as truncated. By the same rule a limit of 0 is truncated with no results.
  r = grep({{"pattern", "fn"}, {"path", "src/lib.rs"}, {"limit", 1}});
  EXPECT_EQ(text_of(r), "1:pub fn hello() {}\n\n[Results truncated at 1 matches]");
  EXPECT_TRUE(r.details->at("truncated"));
  EXPECT_EQ(text_of(grep({{"pattern", "fn"}, {"limit", 0}})), "No matches found.\n\n[Results truncated at 0 matches]");

  r = grep({{"pattern", "println"}, {"path", "src/main.rs"}, {"context", 1}});
  EXPECT_EQ(text_of(r), "1-fn main() {\n2:    println!(\"Hello\");\n3-}");
  EXPECT_EQ(r.details->at("matchCount"), 3) << "context lines count as result lines";
}

TEST_F(GrepToolTest, FallsBackToGrepWithoutRg) {
  use_only({"grep"});
  ToolResult r = grep({{"pattern", "hello"}, {"glob", "*.rs"}});
  // The search is case-sensitive, so "Hello" in main.rs does not match. notes.txt appears although
  // the glob asks for *.rs.
  EXPECT_EQ(lines_of(text_of(r)),
            (std::set<std::string>{at("src/lib.rs") + ":1:pub fn hello() {}", at("notes.txt") + ":2:plain hello"}))
      << "the glob is not passed; lines in excluded folders are still dropped";
  EXPECT_EQ(text_of(grep({{"pattern", "-flag"}, {"path", "src"}})), at("src/lib.rs") + ":2:// -flag mentioned here");
  // grep exits with 1 when nothing matches; that has to give the ordinary empty answer, not an
  // error.
  EXPECT_EQ(text_of(grep({{"pattern", "absent"}})), "No matches found.");
}

TEST_F(GrepToolTest, PassesTheFixedOptionsAndReadsArgumentsStrictly) {
  // This rg prints its arguments, one per line.
  bin.script("rg", "printf '%s\\n' \"$@\"");
  path_override.emplace("PATH", bin.path());
  // Splits the result text into a vector, which keeps the order and the repeats that a set would
  // lose. The last line has no line feed, so the loop ends there.
  auto args_of = [&](nlohmann::json call) {
    std::vector<std::string> lines;
    std::string text = text_of(grep(std::move(call)));
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    return lines;
  };
  // Values of the wrong kind are treated as not given: the string "true", the fraction 2.5 and the
  // negative limit, which leaves the default of 100.
  auto plain = args_of({{"pattern", "p"}, {"ignoreCase", "true"}, {"context", 2.5}, {"limit", -5}});
  std::vector<std::string> head(plain.begin(), plain.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::string>{"--line-number", "--no-heading", "--max-count", "100", "--max-columns",
                                            "2000", "--max-filesize", "1M"}));
  std::vector<std::string> tail(plain.end() - 3, plain.end());
  // The "--" has to stand directly before the pattern, so that a pattern such as -flag ends up as
  // an operand.
  EXPECT_EQ(tail, (std::vector<std::string>{"--", "p", dir.path().string()}));
  for (const char* absent : {"--ignore-case", "--fixed-strings", "--context"}) {
    EXPECT_EQ(std::count(plain.begin(), plain.end(), absent), 0) << absent;
  }
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--glob"), 10);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "!node_modules/**"), 1);

  auto all = args_of(
      {{"pattern", "p"}, {"ignoreCase", true}, {"literal", true}, {"context", 2}, {"glob", "*.rs"}, {"limit", 500}});
  // Whole arguments are compared, so "2" is not found inside "2000".
  for (const char* present : {"--ignore-case", "--fixed-strings", "--context", "2", "*.rs", "500"}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), present), 1) << present;
  }
}

// rg fails without output, so grep is tried, and the error carries grep's stderr, not rg's. With a
// PATH where neither program exists, the message is the system's text for a file that was not
// found.
TEST_F(GrepToolTest, UsesGrepWhenRgFailsAndReportsGrepFailures) {
  bin.script("rg", "echo 'regex parse error' >&2; exit 2");
  bin.script("grep", "echo 'grep: broken' >&2; exit 2");
  path_override.emplace("PATH", bin.path());
  EXPECT_EQ(grep_error({{"pattern", "x"}}), "Tool error: Grep failed: grep failed: grep: broken\n");

  path_override.reset();
  path_override.emplace("PATH", (tools_dir / "nothing").string());
  EXPECT_EQ(grep_error({{"pattern", "x"}}), "Tool error: Grep failed: No such file or directory");
}

// Exit code 2 with lines on stdout is a partial success: the lines are kept and the stderr text
// stays out of the result.
TEST_F(GrepToolTest, KeepsResultsOfASearchThatStumbled) {
  bin.script("rg", "echo 'a.txt:1:found'; echo 'locked.txt: Permission denied' >&2; exit 2");
  path_override.emplace("PATH", bin.path());
  EXPECT_EQ(text_of(grep({{"pattern", "found"}})), "a.txt:1:found");

  // A second folder is needed because the first one still holds the rg script.
  testing::FakeBin only_grep(tools_dir / "only_grep");
  only_grep.script("grep", "echo 'b.txt:3:found'; echo 'grep: locked: Permission denied' >&2; exit 2");
  path_override.reset();
  path_override.emplace("PATH", only_grep.path());
  EXPECT_EQ(text_of(grep({{"pattern", "found"}})), "b.txt:3:found");
}

TEST_F(GrepToolTest, FiltersExcludedFoldersAndCapsTheOutput) {
  // The first four lines each name an excluded folder, in the path or in the text, and the bare
  // echo adds an empty line; all five must vanish. yes and head have absolute paths because PATH
  // holds just the scripts.
  bin.script("rg",
             "echo 'target/a.rs:1:x'; echo './target/b.rs:1:x'; echo 'src/ok.rs:1:see /node_modules/x'; "
             "echo 'src/.git/c:1:x'; echo 'src/kept.rs:2:targets'; echo; "
             "/usr/bin/yes \"big.txt:0:$(printf '%092d' 0)\" | /usr/bin/head -n 7000");
  path_override.emplace("PATH", bin.path());
  // The limit lies far above the 7,000 lines, so only the byte cap can end the output. A big line
  // is 10 + 92 + 1 = 103 bytes, and 524,288 / 103 gives about 5,090 lines, inside the bounds
  // below.
  ToolResult r = grep({{"pattern", "x"}, {"limit", 100000}});
  std::string text = text_of(r);
  EXPECT_EQ(text.rfind("src/kept.rs:2:targets\nbig.txt:0:", 0), 0u);
  auto count = r.details->at("matchCount").get<std::size_t>();
  // Each big line is about 100 bytes; only the first 524,288 bytes of output are read.
  EXPECT_GT(count, 5000u);
  EXPECT_LT(count, 5300u);
  // The flag reports the match limit; output cut by the byte cap does not set it.
  EXPECT_FALSE(r.details->at("truncated"));
}

// A process that has exited but is not yet reaped counts as gone.
bool running(pid_t pid) { return tamsu::testing::process_alive(pid); }

TEST_F(GrepToolTest, CancellationEndsTheSearchGroup) {
  // Each program leaves a child in its group and waits on a search that would take seconds.
  auto pids = tools_dir / "pids";
  for (const char* program : {"rg", "grep"}) {
    std::filesystem::remove(pids);
    // exec keeps the shell's process id, so the second id written is that of the search itself,
    // and the first is the background child.
    bin.script(program,
               "/bin/sleep 30 & echo $! >> " + pids.string() + "; echo $$ >> " + pids.string() + "; exec /bin/sleep 3");
    path_override.reset();
    path_override.emplace("PATH", bin.path());
    core::CancellationToken cancel;
    // Written by the canceller thread and read after join(), which makes the unlocked access well
    // ordered.
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      auto both_written = [&] {
        std::string text = testing::read_text(pids);
        return std::count(text.begin(), text.end(), '\n') == 2;
      };
      // Cancelling before both ids are written would leave nothing to check, so this waits for two
      // lines, up to 5 seconds.
      for (int i = 0; i < 500 && !both_written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    std::string error = error_of([&] { run_tool(tool, {{"pattern", "x"}}, context_in(dir.path()), cancel); });
    auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(error, "Aborted") << program;
    // It ends within a few milliseconds; the bound leaves room for a loaded machine.
    EXPECT_LT(ended_at - cancelled_at, std::chrono::milliseconds(1000)) << program;
    std::istringstream list(testing::read_text(pids));
    for (pid_t pid; list >> pid;) {
      // A killed process can stay visible for a moment, so each gets up to a second to go.
      for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(running(pid)) << program << " left process " << pid;
    }
    bin.script(program, "exit 2");  // rg fails from here on, so grep runs
  }
}

TEST(ResultLineHasExcludedDir, MatchesTheFivePlaces) {
  for (const char* line : {".git/config:1:x", "./node_modules/a:1:x", "a/target/b:1:x", "src/x.rs:1:/target/y",
                           ".multi-instance-data/f:1:x", "deep/.multi-instance-logs/f:2:x"}) {
    EXPECT_TRUE(grep::result_line_has_excluded_dir(line)) << line;
  }
  // The folder name must match whole and be followed by a slash: "targets/" and "mytarget/" are
  // other names, and "src/target:1" is a file.
  for (const char* line : {"targets/a:1:x", "src/target:1:x", "x/mytarget/y:1:z", "git/a:1:x"}) {
    EXPECT_FALSE(grep::result_line_has_excluded_dir(line)) << line;
  }
}

TEST_F(GrepToolTest, RefusesBadArguments) {
  EXPECT_EQ(grep_error({{"path", "src"}}), "Tool error: Missing 'pattern' parameter");
  // The relative path is resolved against the search directory before it is reported.
  EXPECT_EQ(grep_error({{"pattern", "x"}, {"path", "missing"}}), "Tool error: Path not found: " + at("missing"));
}

}  // namespace
}  // namespace tamsu::tools
