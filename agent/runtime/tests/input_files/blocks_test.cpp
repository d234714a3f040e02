#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/runtime/input_files.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::input_files;
using tamsu::tools::ToolExecutionPolicy;

class BlocksTest : public ::testing::Test {
 protected:
  std::string expand_one(const std::string& rel) {
    const ExpandedInputFiles out = expand_at_file_references("@" + rel, dir_.path(), ToolExecutionPolicy::Safety);
    EXPECT_EQ(out.referenced_files, std::vector<std::string>{rel});
    return out.text;
  }
  tamsu::testing::TempDir dir_;
};

std::string lines_of(std::size_t count, std::size_t width) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += std::string(width - 1, 'x') + "\n";
  return text;
}

TEST_F(BlocksTest, DirectoryTreeOrdersFoldersFirstThenBytes) {
  dir_.write("tree/a.txt", "");
  dir_.write("tree/B.txt", "");
  dir_.write("tree/sub/inner.txt", "");
  dir_.write("tree/z/1/2/3/4/deep.txt", "");
  fs::create_symlink(dir_.path() / "tree/sub", dir_.path() / "tree/link");
  EXPECT_EQ(expand_one("tree"),
            "Directory tree for tree:\n```text\ntree/\n"
            "  sub/\n    inner.txt\n"
            "  z/\n    1/\n      2/\n        3/\n"
            "  B.txt\n  a.txt\n  link\n```");
}

TEST_F(BlocksTest, DirectoryTreeStopsAtOneHundredTwentyEntries) {
  for (int i = 0; i < 7; ++i) dir_.write("few/f" + std::to_string(i), "");
  const std::string few = expand_one("few");
  EXPECT_EQ(few.find("showing first"), std::string::npos);
  EXPECT_TRUE(few.ends_with("  f6\n```")) << few;

  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 50; ++i) dir_.write("many/d" + std::to_string(d) + "/f" + std::to_string(100 + i), "");
  }
  std::vector<std::string> lines;
  std::size_t count = 0;
  collect_directory_tree(dir_.path() / "many", 0, count, lines);
  EXPECT_EQ(count, 120u);
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines[51], "  d1/");
  EXPECT_EQ(lines.back(), "    f116");
  const std::string many = expand_one("many");
  EXPECT_TRUE(many.ends_with("    f116\n... (showing first 120 entries)\n```")) << many;

  // Listing something that is not a folder adds nothing and never fails.
  collect_directory_tree(dir_.path() / "missing", 0, count, lines);
  EXPECT_EQ(lines.size(), 120u);
}

TEST_F(BlocksTest, SmallTextIsInlinedLargeTextIsOutlined) {
  const std::string at_limit = lines_of(200, 60);  // 12000 bytes, 200 lines
  ASSERT_EQ(at_limit.size(), 12000u);
  dir_.write("limit.txt", at_limit);
  EXPECT_EQ(expand_one("limit.txt"), "Contents of limit.txt:\n```\n" + at_limit + "\n```");

  const std::string outline_header = "- file is large, so Tamsu inlined structure first instead of full contents\n";
  dir_.write("byte.txt", at_limit + "y");
  EXPECT_EQ(expand_one("byte.txt"), "File outline for byte.txt:\n- size: 12001 bytes\n- lines: 201\n" + outline_header +
                                        "- no strong top-level symbols detected automatically\n");
  dir_.write("line.txt", lines_of(201, 2));
  EXPECT_TRUE(expand_one("line.txt").starts_with("File outline for line.txt:\n- size: 402 bytes\n- lines: 201\n"));

  // Read in pieces: a multi-byte character across a piece boundary stays text.
  std::string big(65535, 'a');
  big += "é\nfn after_boundary() {}\n";
  dir_.write("big.rs", big);
  const std::string out = expand_one("big.rs");
  EXPECT_NE(out.find("- lines: 2\n"), std::string::npos) << out.substr(0, 200);
  EXPECT_TRUE(out.ends_with("- top-level items:\n  - fn after_boundary\n")) << out.substr(0, 300);
}

TEST_F(BlocksTest, BytesThatAreNotUtf8GetAMetadataNote) {
  const std::string binary("\xff\xfe\x00\x01", 4);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REPORT.PDF", "PDF document"},          {"a.docx", "Word document (OOXML)"},
      {"a.xls", "Excel spreadsheet"},          {"a.zip", "ZIP archive"},
      {"pic.bmp", "non-UTF-8 or binary file"}, {"noext", "non-UTF-8 or binary file"},
      {"cut.txt", "non-UTF-8 or binary file"},
  };
  for (const auto& [name, label] : cases) {
    dir_.write(name, name == "cut.txt" ? std::string("ok \xe2\x82") : binary);
    const std::size_t size = name == "cut.txt" ? 5 : 4;
    EXPECT_EQ(expand_one(name), "File metadata for " + name + ":\n- format: " + label +
                                    "\n- size: " + std::to_string(size) +
                                    " bytes\n- contents were not inlined automatically\n"
                                    "- if you need exact text from this file, export or convert it to a "
                                    "text-friendly format first");
  }
  dir_.write("data.json", "{\"a\": 1}");
  EXPECT_EQ(expand_one("data.json"), "Contents of data.json:\n```\n{\"a\": 1}\n```");
}

TEST_F(BlocksTest, OutlineItemsByLineAndExtension) {
  const std::string filler = lines_of(210, 2);
  struct Case {
    std::string name;
    std::string lines;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"a.md", "# Title\n## Part two\n", {"heading # Title", "heading ## Part two"}},
      {"a.py", "# comment\ndef run(x):\nasync def go():\nclass Thing:\n", {"def run", "async def go", "class Thing"}},
      {"a.rs",
       "pub async fn fetch(a: u8)\nimpl<T> Foo for T {}\nimpl Bar {\nstruct Pair<T>\n// fn hidden()\nfn (x)\n"
       "pub fn fetch(a: u8)\n",
       {"async fn fetch", "impl Bar", "struct Pair", "fn ", "fn fetch"}},
      {"a.ts",
       "export function go() {}\nexport const X = 1\ninterface Shape {\nexport class K {}\n",
       {"const X", "interface Shape"}},
      {"a.go", "func main() {\ntype T struct{}\n", {"func main", "type T"}},
      {"a.txt",
       "let a = 1\nlet b = 2\nlet c = 3\nlet d = 4\nlet e = 5\nlet f = 6\nconst g = 7\nlet h = 8\n",
       {"binding a", "binding b", "binding c", "binding d", "binding e", "const g"}},
      {"dup.rs", "fn same()\r\nfn same()\r\n  mod m;\n", {"fn same", "mod m;"}},
  };
  for (const Case& c : cases) {
    dir_.write(c.name, c.lines + filler);
    std::string expected = "- top-level items:\n";
    for (const std::string& item : c.items) expected += "  - " + item + "\n";
    const std::string out = expand_one(c.name);
    EXPECT_TRUE(out.ends_with("contents\n" + expected)) << c.name << "\n" << out.substr(0, 500);
  }

  std::string sixty;
  for (int i = 0; i < 70; ++i) sixty += "fn f" + std::to_string(i) + "()\n";
  dir_.write("many.rs", sixty + filler);
  const std::string out = expand_one("many.rs");
  EXPECT_NE(out.find("  - fn f59\n"), std::string::npos);
  EXPECT_EQ(out.find("  - fn f60\n"), std::string::npos);
}

}  // namespace
