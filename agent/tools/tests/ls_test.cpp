/*
 * Checks the folder tree that the ls tool prints, together with the entry count and truncation
 * flag in its details. Most of it is a table: each row builds a fresh temporary folder, runs the
 * tool there and compares the complete text. Separate tests cover a symbolic link to a folder and
 * the errors for paths that are no folder or do not exist.
 */
#include <gtest/gtest.h>

#include "tamsu/tools/ls.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using testing::context_in;
using testing::error_of;
using testing::run_tool;
using testing::TempDir;
using testing::text_of;

// One row of the table: dirs are created first, then files, and args go to the tool unchanged.
struct LsCase {
  std::string name;
  std::vector<std::string> dirs;
  std::vector<std::string> files;  // "path" or "path=content"
  nlohmann::json args;
  std::string text;
  // Counts the lines printed for entries, folders included; hidden and ignored entries do not add
  // to it.
  std::uint64_t count;
  bool truncated;
};

TEST(LsTool, ListsATreeOfFourLevels) {
  // Connectors take skipped entries into account: with target/ ignored, src/ is the last line at
  // its level but still gets ├──. The limit is tested before an entry is skipped too: with limit
  // 1, src/ uses it up, and the hidden .env that follows is enough to report truncation. Limit 0
  // therefore truncates a folder with one file but not an empty one.
  const std::vector<LsCase> cases = {
      {"tree", {"src"}, {"src/main.rs", "README"}, {}, "├── src/\n│   └── main.rs\n└── README", 3, false},
      {"folders first, then bytes", {"b", "A"}, {"c", "B"}, {}, "├── A/\n├── b/\n├── B\n└── c", 4, false},
      {"only hidden entries", {".git"}, {".env"}, {}, "Directory is empty.", 0, false},
      {"empty", {}, {}, {}, "Directory is empty.", 0, false},
      {"limit 0", {}, {"a"}, {{"limit", 0}}, "Directory is empty.", 0, true},
      {"limit 0 on an empty root", {}, {}, {{"limit", 0}}, "Directory is empty.", 0, false},
      {"limit 2", {}, {"a", "b", "c"}, {{"limit", 2}}, "├── a\n├── b", 2, true},
      {"limit test before the hidden skip", {"src"}, {".env"}, {{"limit", 1}}, "├── src/", 1, true},
      {"ignored last entry keeps the connector",
       {"src/lib", "target"},
       {".gitignore=target/\n"},
       {},
       "├── src/\n│   └── lib/",
       2,
       false},
      {"four levels", {"a/b/c/d/e"}, {}, {}, "└── a/\n    └── b/\n        └── c/\n            └── d/", 4, false},
      {"ignore patterns",
       {"target", "x/target", "dist"},
       {".gitignore=# comment\ntarget/\r\n*.log\n/dist\n", "a.log", "x/b.log", "keep.txt"},
       {},
       "├── dist/\n├── x/\n└── keep.txt",
       3,
       false},
      {"bad limits give the default", {}, {"a"}, {{"limit", 2.5}}, "└── a", 1, false},
      {"negative limit", {}, {"a"}, {{"limit", -1}}, "└── a", 1, false},
      {"string limit", {}, {"a"}, {{"limit", "10"}}, "└── a", 1, false},
      {"non-string path lists the working folder", {}, {"a"}, {{"path", 5}}, "└── a", 1, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& d : c.dirs) dir.mkdir(d);
    for (const auto& f : c.files) {
      // Splits at the first equals sign, so ".gitignore=target/\n" writes "target/\n". Without
      // one, find gives npos, substr keeps the whole name and the file is empty.
      auto eq = f.find('=');
      dir.write(f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1));
    }
    LsTool tool;
    ToolResult r = run_tool(tool, c.args, context_in(dir.path()));
    EXPECT_EQ(text_of(r), c.text) << c.name;
    EXPECT_EQ(*r.details, (nlohmann::json{{"entryCount", c.count}, {"truncated", c.truncated}})) << c.name;
  }
}

TEST(LsTool, ListsALinkToAFolderWithoutOpeningIt) {
  TempDir dir;
  dir.write("real/inside.txt", "");
  std::filesystem::create_symlink(dir / "real", dir / "alias");
  LsTool tool;
  // The leading @ is dropped and the .. leads back to the root. The link is sorted with the files,
  // after real/ despite its name, and has neither a slash nor children.
  ToolResult r = run_tool(tool, {{"path", "@real/.."}}, context_in(dir.path()));
  EXPECT_EQ(text_of(r), "├── real/\n│   └── inside.txt\n└── alias");
}

TEST(LsTool, RefusesFilesAndMissingPaths) {
  TempDir dir;
  dir.write("file.txt", "x");
  LsTool tool;
  auto ctx = context_in(dir.path());
  // Both messages carry the absolute path resolved against the working folder, not the argument as
  // typed.
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"path", "file.txt"}}, ctx);
            }),
            "Tool error: Not a directory: " + (dir / "file.txt").string());
  EXPECT_EQ(error_of([&] {
              run_tool(tool, {{"path", "nope"}}, ctx);
            }),
            "Tool error: Directory not found: " + (dir / "nope").string());
}

}  // namespace
}  // namespace tamsu::tools
