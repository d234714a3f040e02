/*
 * Runs the edit tool on real temporary files and checks the line diff behind its answers. Tables
 * of cases go through run_case, which writes a fresh file, makes one call and compares the file,
 * the counts and the errors in the result's details. Other tests call the tool directly for bad
 * arguments, safety mode, an edit that changes nothing and the coloured answer. The remaining
 * tests leave the tool aside: compact_diff, render_diff and diff_lines get texts built in memory,
 * and the edit script is measured against a shortest length worked out separately.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>

#include "tamsu/tools/edit.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::read_text;
using testing::run_tool;
using testing::TempDir;
using testing::text_of;

struct EditCase {
  std::string name;
  std::string original;
  // Passed to the tool as it stands, so a case can hold an edit that lacks oldText or newText,
  // which edit() cannot build.
  nlohmann::json edits;
  std::string expected;  // the file afterwards
  // Edits that took effect. It need not equal the number of edits less the number of errors: two
  // overlapping edits give one error, yet neither is applied.
  int applied;
  // In the order of the edits, with the exact wording. Empty means that every edit was applied.
  std::vector<std::string> errors;
};

nlohmann::json edit(const std::string& old_text, const std::string& new_text) {
  return {{"oldText", old_text}, {"newText", new_text}};
}

// Runs one case on a fresh file and checks the file and the counts.
ToolResult run_case(const EditCase& c) {
  TempDir dir;
  dir.write("f.txt", c.original);
  EditTool tool;
  ToolResult r = run_tool(tool, {{"path", "f.txt"}, {"edits", c.edits}}, context_in(dir.path()));
  EXPECT_EQ(read_text(dir / "f.txt"), c.expected) << c.name;
  EXPECT_EQ(r.details->at("applied"), c.applied) << c.name;
  EXPECT_EQ(r.details->at("total"), c.edits.size()) << c.name;
  // An empty vector becomes the JSON array [] and not null, so the details must carry an "errors"
  // array even when nothing went wrong.
  EXPECT_EQ(r.details->at("errors"), nlohmann::json(c.errors)) << c.name;
  return r;
}

TEST(EditTool, AppliesTheValidEditsOfACall) {
  // Matches are counted without overlap: in "aaa" the text "aa" is found at 0 and the search goes
  // on at 2, so it counts once and gives "ba", while "aaaa" holds it at 0 and 2 and is refused.
  // All edits look at the file as it was before the call, so "Xb" is not found in "ab" although
  // the first edit would have made it.
  std::vector<EditCase> cases = {
      {"one match", "hello world\n", {edit("world", "there")}, "hello there\n", 1, {}},
      {"not unique",
       "a x a\n",
       {edit("a", "b")},
       "a x a\n",
       0,
       {"Edit 0: oldText matches 2 locations (must be unique)"}},
      {"matches do not overlap", "aaa", {edit("aa", "b")}, "ba", 1, {}},
      {"four letters hold two",
       "aaaa",
       {edit("aa", "b")},
       "aaaa",
       0,
       {"Edit 0: oldText matches 2 locations (must be unique)"}},
      {"adjacent ranges", "abcd", {edit("ab", "1"), edit("cd", "2")}, "12", 2, {}},
      {"same range twice",
       "abc",
       {edit("b", "1"), edit("b", "2")},
       "abc",
       0,
       {"Edits 0 and 1 overlap in the original file; merge nearby changes into one edit"}},
      {"middle one missing",
       "one two three",
       {edit("one", "1"), edit("zero", "0"), edit("three", "3")},
       "1 two 3",
       2,
       {"Edit 1: oldText not found in file"}},
      {"missing newText deletes", "keep cut keep", {{{"oldText", " cut"}}}, "keep keep", 1, {}},
      {"matched against the original",
       "ab",
       {edit("a", "X"), edit("Xb", "Y")},
       "Xb",
       1,
       {"Edit 1: oldText not found in file"}},
      {"empty oldText",
       "abc",
       {edit("", "x"), {{"newText", "y"}}},
       "abc",
       0,
       {"Edit 0: oldText is empty", "Edit 1: oldText is empty"}},
      {"later edit applied first keeps offsets", "1 2 3", {edit("3", "three"), edit("1", "one")}, "one 2 three", 2, {}},
  };
  for (const auto& c : cases) {
    ToolResult r = run_case(c);
    // One failed edit makes the whole call an error, even if others were written: "middle one
    // missing" applies 2 of 3 and still counts as an error.
    EXPECT_EQ(r.is_error, !c.errors.empty()) << c.name;
    std::string text = text_of(r);
    // Searching backwards from position 0 can match only at the start, so this checks the opening
    // words and leaves room for the diff or the errors after them.
    EXPECT_EQ(
        text.rfind("Applied " + std::to_string(c.applied) + "/" + std::to_string(c.edits.size()) + " edit(s) to f.txt",
                   0),
        0u)
        << c.name;
    if (!c.errors.empty()) {
      std::string joined;
      for (const auto& e : c.errors) joined += (joined.empty() ? "" : "\n") + e;
      // The 9 is the length of "\nErrors:\n". Taking exactly that tail shows that the errors come
      // last in the answer, one to a line.
      EXPECT_EQ(text.substr(text.size() - joined.size() - 9), "\nErrors:\n" + joined) << c.name;
    }
    EXPECT_EQ(r.details->at("diff").is_null(), c.applied == 0 || c.expected == c.original) << c.name;
  }
}

// The read tool shows "\r\n" as "\n"; edits match what it showed and keep
// the file's own line ends.
TEST(EditTool, MatchesWindowsLineEndsAsReadShowsThem) {
  // A line feed in newText is written as the line end of the line being edited: in "a\nb\r\nc\n"
  // the line b ends in "\r\n", so "x\ny" becomes "x\r\ny". A last line with no end of its own
  // takes the style of the line before it. In "x\r\nx\n" the bytes "x\n" occur once, but the shown
  // text holds them twice, so the edit is refused. Without any "\r\n" in the file, nothing is
  // converted either way.
  std::vector<EditCase> cases = {
      {"one line", "a\r\nb\r\nc\r\n", {edit("b", "B")}, "a\r\nB\r\nc\r\n", 1, {}},
      {"across lines", "a\r\nb\r\nc\r\n", {edit("a\nb", "x\ny\nz")}, "x\r\ny\r\nz\r\nc\r\n", 1, {}},
      {"whole lines with their ends", "a\r\nb\r\nc", {edit("b\n", "1\n2\n")}, "a\r\n1\r\n2\r\nc", 1, {}},
      {"line feeds take the end of the line edited", "a\nb\r\nc\n", {edit("b", "x\ny")}, "a\nx\r\ny\r\nc\n", 1, {}},
      {"each line end kept where the lines stay", "a\nb\r\nc\n", {edit("a\nb\n", "A\nB\n")}, "A\nB\r\nc\n", 1, {}},
      {"last line without an end", "a\r\nb", {edit("b", "b1\nb2")}, "a\r\nb1\r\nb2", 1, {}},
      {"oldText with Windows line ends", "a\r\nb\r\nc\r\n", {edit("a\r\nb", "q")}, "q\r\nc\r\n", 1, {}},
      {"a lone carriage return is text", "a\rb\r\nc\r\n", {edit("a\rb", "d")}, "d\r\nc\r\n", 1, {}},
      {"two edits keep the offsets",
       "1\r\n2\r\n3\r\n",
       {edit("3\n", "three\n"), edit("1", "one\n")},
       "one\r\n\r\n2\r\nthree\r\n",
       2,
       {}},
      {"uniqueness counted on the shown text",
       "x\r\nx\n",
       {edit("x\n", "y\n")},
       "x\r\nx\n",
       0,
       {"Edit 0: oldText matches 2 locations (must be unique)"}},
      {"a file without them is taken as it stands", "a\nb\n", {edit("b", "x\r\ny")}, "a\nx\r\ny\n", 1, {}},
  };
  for (const auto& c : cases) run_case(c);
}

TEST(EditTool, ReplacingATextByItselfWritesNoDiff) {
  TempDir dir;
  dir.write("f.txt", "same\n");
  ::chmod((dir / "f.txt").c_str(), 0604);
  EditTool tool;
  ToolResult r = run_tool(tool, {{"path", "f.txt"}, {"edits", {edit("same", "same")}}}, context_in(dir.path()));
  // The exact comparison also shows that no diff follows the first line.
  EXPECT_EQ(text_of(r), "Applied 1/1 edit(s) to f.txt");
  EXPECT_TRUE(r.details->at("diff").is_null());
  EXPECT_FALSE(r.is_error);
  struct stat st;
  ::stat((dir / "f.txt").c_str(), &st);
  // The mask drops the file type bits. 0604 is an unusual mode, so a file newly made with default
  // permissions would hardly have it by chance.
  EXPECT_EQ(st.st_mode & 0777, 0604u) << "the replaced file keeps its mode";
}

TEST(EditTool, FailsTheCallForBadArgumentsAndUnreadableFiles) {
  TempDir dir;
  EditTool tool;
  // Gives back the error text of one call. The folder starts empty, so missing.txt is never there
  // to be read.
  auto call = [&](nlohmann::json args, ToolExecutionPolicy policy = ToolExecutionPolicy::Yolo) {
    return error_of([&] { run_tool(tool, std::move(args), context_in(dir.path(), policy)); });
  };
  // The edits are empty here too, so this answer shows that the path is checked first.
  EXPECT_EQ(call({{"edits", nlohmann::json::array()}}), "Tool error: Missing 'path' parameter");
  EXPECT_EQ(call({{"path", "missing.txt"}}), "Tool error: Missing 'edits' array") << "checked before reading";
  // A value of the wrong type is reported like an absent one, while an empty array has its own
  // message. Neither answer mentions the missing file, so the arguments are judged before the file
  // is opened.
  EXPECT_EQ(call({{"path", "missing.txt"}, {"edits", "x"}}), "Tool error: Missing 'edits' array");
  EXPECT_EQ(call({{"path", "missing.txt"}, {"edits", nlohmann::json::array()}}), "Tool error: Empty edits array");
  EXPECT_EQ(call({{"path", "missing.txt"}, {"edits", {edit("a", "b")}}}),
            "Tool error: Failed to read " + (dir / "missing.txt").string() + ": No such file or directory");
  // The byte 0xFF cannot occur in UTF-8, so this file can be opened but not taken as text.
  dir.write("bin.dat", "\xFF\xFE");
  EXPECT_EQ(call({{"path", "bin.dat"}, {"edits", {edit("a", "b")}}}),
            "Tool error: Failed to read " + (dir / "bin.dat").string() + ": stream did not contain valid UTF-8");
  // The message names the path with its ".." already resolved, as the sibling of the workspace
  // folder.
  EXPECT_EQ(call({{"path", "../x.txt"}, {"edits", {edit("a", "b")}}}, ToolExecutionPolicy::Safety),
            "Tool error: edit is restricted to the workspace in safety mode: " +
                (dir.path().parent_path() / "x.txt").string() + " is outside " + dir.path().string());
}

TEST(EditTool, SafetyModeKeepsToTheWorkspaceAndOutOfGitFolders) {
  TempDir dir, outside;
  dir.write("sub/f.txt", "hello\n");
  outside.write("f.txt", "hello\n");
  dir.write(".git/config", "[core]\n");
  // A relative link target is resolved from the folder that holds the link, so this leads to the
  // .git folder of the workspace.
  std::filesystem::create_symlink(".git/config", dir / "config-link");
  std::filesystem::create_symlink(outside.path(), dir / "swap");
  const ToolContext ctx = context_in(dir.path(), ToolExecutionPolicy::Safety);
  const nlohmann::json hello = {edit("hello", "changed")};

  // A concurrent command swaps the folder for a link out between the check and the read.
  EditTool racing([&] {
    // RENAME_EXCHANGE swaps the two names in one step, so neither is missing at any moment.
    // Afterwards "sub" is the link to the outer folder and "swap" is the real folder with f.txt in
    // it.
    ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "sub").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);
  });
  // The path given was inside when first checked. The error names the file it leads to after the
  // swap, so the place must be judged again for the file that is really opened.
  EXPECT_EQ(error_of([&] {
              run_tool(racing, {{"path", "sub/f.txt"}, {"edits", hello}}, ctx);
            }),
            "Tool error: edit is restricted to the workspace in safety mode: " + (outside / "f.txt").string() +
                " is outside " + dir.path().string());
  EXPECT_EQ(read_text(outside / "f.txt"), "hello\n");

  EditTool tool;
  // Neither the link's name nor its own place is under .git. The refusal therefore depends on
  // where the link leads, and the message shows the target.
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"path", "config-link"}, {"edits", {edit("[core]", "[x]")}}}, ctx);
            }),
            "Tool error: edit is refused in safety mode: " + (dir / ".git/config").string() +
                " is inside a .git folder, whose settings and hooks git runs as code");
  EXPECT_EQ(read_text(dir / ".git/config"), "[core]\n");

  // The swapped-in original folder is still inside, and editable.
  EXPECT_FALSE(run_tool(tool, {{"path", "swap/f.txt"}, {"edits", hello}}, ctx).is_error);
  EXPECT_EQ(read_text(dir / "swap/f.txt"), "changed\n");
}

TEST(EditTool, AnswersWithAColouredDiff) {
  TempDir dir;
  dir.write("f.txt", "a\nb  \nc\n");
  EditTool tool;
  ToolResult r = run_tool(tool, {{"path", "f.txt"}, {"edits", {edit("b  ", "B")}}}, context_in(dir.path()));
  DiffColors c;
  // Removed lines carry their number in the old text and added lines the number in the new one,
  // both 2 here. The two spaces after "b" are gone from the shown line, and the last line has no
  // line feed.
  std::string diff = "    " + c.muted + " 1 a" + c.reset + "\n" +                        //
                     c.removed_bg + "    " + c.removed_text + "-2 b" + c.reset + "\n" +  //
                     c.added_bg + "    " + c.added_text + "+2 B" + c.reset + "\n" +      //
                     "    " + c.muted + " 3 c" + c.reset;
  EXPECT_EQ(text_of(r), "Applied 1/1 edit(s) to f.txt\n" + diff);
  EXPECT_EQ(r.details->at("diff"), diff);
  // The expected diff is built from DiffColors and would follow any change to it, so these two
  // lines pin actual escape sequences.
  EXPECT_EQ(c.added_text, "\x1b[38;2;181;189;104m");
  EXPECT_EQ(c.reset, "\x1b[0m");
}

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::string replace_line(std::string text, int n, const std::string& with) {
  std::string from = "line " + std::to_string(n) + "\n";
  return text.replace(text.find(from), from.size(), with + "\n");
}

TEST(CompactDiff, ShowsFourLinesOfContextAndGaps) {
  using K = DiffLine::Kind;
  auto lines = compact_diff(numbered(200), replace_line(numbered(200), 100, "changed"));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], (DiffLine{K::Unchanged, "line 96\n", 96}));
  EXPECT_EQ(lines[4], (DiffLine{K::Removed, "line 100\n", 100}));
  EXPECT_EQ(lines[5], (DiffLine{K::Added, "changed\n", 100}));
  EXPECT_EQ(lines[9], (DiffLine{K::Unchanged, "line 104\n", 104}));

  auto two = compact_diff(numbered(200), replace_line(replace_line(numbered(200), 10, "x"), 100, "y"));
  ASSERT_EQ(two.size(), 21u);
  EXPECT_EQ(two[10].kind, K::Gap);
  EXPECT_EQ(two.front().number, 6u);
  EXPECT_EQ(two.back().number, 104u);

  auto rendered = render_diff(numbered(200), replace_line(numbered(200), 100, "changed"));
  ASSERT_TRUE(rendered);
  auto gap_rendered = render_diff(numbered(200), replace_line(replace_line(numbered(200), 10, "x"), 100, "y"));
  EXPECT_NE(gap_rendered->find("\n" + std::string(4 + 3 + 2, ' ') + "...\n"), std::string::npos)
      << "four spaces, the number width 3, two spaces";
  // Equal texts give no value at all, not an empty string.
  EXPECT_FALSE(render_diff("a\nb\n", "a\nb\n"));
}

// The script turns the old lines into the new ones in the fewest steps.
TEST(DiffLines, FindsAShortestEditScript) {
  // The fixed seed gives the same 300 pairs in each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Up to 29 lines drawn from only four letters repeat often, which leaves many ways to pair
    // them up. A length of 0 also occurs, so empty texts can be covered.
    auto make = [&](int n) {
      std::vector<std::string> v;
      for (int i = 0; i < n; ++i) v.push_back(std::string(1, static_cast<char>('a' + rng() % 4)));
      return v;
    };
    auto a = make(static_cast<int>(rng() % 30));
    auto b = make(static_cast<int>(rng() % 30));
    // The views point into a and b, which must stay unchanged while they are in use.
    std::vector<std::string_view> av(a.begin(), a.end()), bv(b.begin(), b.end());
    auto ops = diff_lines(av, bv);

    std::vector<std::string> rebuilt;
    // old_seen is the next old line the script has to account for. Deletes and equals must take
    // the old lines in order, with none skipped.
    std::size_t edits = 0, old_seen = 0;
    for (const auto& op : ops) {
      if (op.kind == LineOp::Kind::Delete) {
        ++edits;
        EXPECT_EQ(op.old_index, old_seen++);
        continue;
      }
      if (op.kind == LineOp::Kind::Equal) {
        EXPECT_EQ(a[op.old_index], b[op.new_index]);
        EXPECT_EQ(op.old_index, old_seen++);
      } else {
        ++edits;
      }
      // Reached for kept and for added lines: each must supply exactly the next line of the new
      // text.
      EXPECT_EQ(op.new_index, rebuilt.size());
      rebuilt.push_back(b[op.new_index]);
    }
    EXPECT_EQ(rebuilt, b);
    // Without this, a script that forgot to delete the last old lines would still rebuild b
    // correctly.
    EXPECT_EQ(old_seen, a.size());

    // lcs[i][j] is the length of the longest common subsequence of a from i and b from j. The
    // extra row and column stay 0 for an empty rest, and the table is filled from the end because
    // each cell needs its later neighbours.
    std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;)
      for (std::size_t j = b.size(); j-- > 0;)
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    // Lines outside the common subsequence must be deleted or added, and no script can do with
    // less. For abc and bcd the common part is bc, so 3 + 3 - 2 * 2 = 2: delete a, add d.
    EXPECT_EQ(edits, a.size() + b.size() - 2 * static_cast<std::size_t>(lcs[0][0])) << "round " << round;
  }
}

}  // namespace
}  // namespace tamsu::tools
