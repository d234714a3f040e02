/*
 * Checks how a chat artifact path becomes a file preview or a folder listing. A path is trimmed,
 * expanded and resolved against an optional base root, and refused if it leaves that root; what
 * remains is read or listed within fixed limits. Results are either a record or a sentence for the
 * user, and the tests compare those sentences word for word. The last tests cover the file kinds,
 * the lexical path clean-up and the same functions called as commands with JSON arguments.
 */
#include "tamsu/desktop/chat/artifacts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat {
namespace {

namespace fs = std::filesystem;
using namespace tamsu::desktop::chat::artifacts;
using tamsu::desktop::failure_of;

// Gives the failure text, or a marker no failure uses here, so one EXPECT_EQ covers both outcomes
// and prints the reason when it fails.
template <class T>
std::string sentence(const tamsu::desktop::Checked<T>& c) {
  const std::string* s = failure_of(c);
  return s ? *s : "<success>";
}

// Numbers the lines from 1. With final_newline the text ends in a newline, which the preview
// counts as the start of one more, empty line: 399 lines then show as 400.
std::string repeat_lines(int n, bool final_newline) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || final_newline) s += "\n";
  }
  return s;
}

// The process's working folder moved to `folder` while the object lives.
class ScopedCwd {
 public:
  // old_ is filled before the body moves the process, so if the move throws, the working folder is
  // still the old one.
  explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// home is built from dir, so dir has to be declared first. Members are destroyed in reverse order,
// which restores HOME before the temporary folder goes.
class ArtifactsTest : public ::testing::Test {
 protected:
  tamsu::testing::TempDir dir{"artifacts"};
  tamsu::core::env::ScopedOverride home{"HOME", (dir.path() / "home").string()};
};

TEST_F(ArtifactsTest, PreviewsCutAt64KiBAnd400Lines) {
  struct Case {
    std::string name, content;
    std::size_t lines;
    bool truncated;
    std::string last;
  };
  std::string big(70000, 'a');
  big[10] = '\n';
  // With the two bytes of "é" the text has 65537 bytes. The cut leaves its first byte alone, which
  // the preview shows as U+FFFD, the three bytes EF BF BD.
  std::string utf8_edge(65535, 'b');
  utf8_edge += "é";  // its second byte is past the edge
  // Exactly 65536 bytes are not truncated, and an empty file has no lines at all. 400 lines with a
  // final newline make 401 pieces, so the preview is marked truncated although the dropped piece
  // is empty.
  const std::vector<Case> cases = {
      {"big.txt", big, 2, true, std::string(65536 - 11, 'a')},
      {"exact.txt", std::string(65536, 'c'), 1, false, std::string(65536, 'c')},
      {"ab.txt", "a\nb\n", 3, false, ""},
      {"crlf.txt", "a\r\nb", 2, false, "b"},
      {"empty.txt", "", 0, false, ""},
      {"401.txt", repeat_lines(401, false), 400, true, "line 400"},
      {"400.txt", repeat_lines(400, true), 400, true, "line 400"},
      {"399.txt", repeat_lines(399, true), 400, false, ""},
      {"edge.txt", utf8_edge, 1, true, std::string(65535, 'b') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.write(c.name, c.content);
    auto preview = desktop_chat_artifact_preview(file.native(), std::nullopt);
    ASSERT_FALSE(failure_of(preview)) << c.name << ": " << sentence(preview);
    const auto& p = std::get<DesktopChatArtifactPreview>(preview);
    EXPECT_EQ(p.path, file.native());
    EXPECT_EQ(p.lines.size(), c.lines) << c.name;
    EXPECT_EQ(p.truncated, c.truncated) << c.name;
    if (!p.lines.empty()) {
      EXPECT_EQ(p.lines.back().text, c.last) << c.name;
      EXPECT_EQ(p.lines.back().number, c.lines) << c.name;
    }
  }
  const fs::path ab = dir / "ab.txt";
  // Compares the whole text, so key order counts as well: path, lines, truncated, and number
  // before text in each line.
  EXPECT_EQ(
      to_json_text(std::get<DesktopChatArtifactPreview>(desktop_chat_artifact_preview(ab.native(), std::nullopt))),
      R"({"path":")" + ab.native() +
          R"(","lines":[{"number":1,"text":"a"},{"number":2,"text":"b"},{"number":3,"text":""}],"truncated":false})");
}

TEST_F(ArtifactsTest, BinaryMissingAndUnreadableFilesAreRefused) {
  // The length is given because a string built from the literal alone would end at the zero byte
  // and the file would hold just "abc".
  const fs::path binary = dir.write("bin.dat", std::string("abc\0def", 7));
  EXPECT_EQ(sentence(desktop_chat_artifact_preview(binary.native(), std::nullopt)),
            "This artifact looks like a binary file and can't be previewed here.");
  // The zero byte is at offset 65536, the first one past the preview. Only the part that is shown
  // decides whether a file is binary, so this one is accepted.
  std::string late(65536, 'x');
  late += std::string("\0", 1);
  const fs::path late_nul = dir.write("late.dat", late);
  EXPECT_EQ(sentence(desktop_chat_artifact_preview(late_nul.native(), std::nullopt)), "<success>");
  EXPECT_EQ(sentence(desktop_chat_artifact_preview("  ", std::nullopt)), "Artifact path is required");
  EXPECT_EQ(sentence(desktop_chat_artifact_preview((dir / "nope.md").native(), std::nullopt)),
            "Artifact file not found: " + (dir / "nope.md").native());
  const fs::path folder = dir.mkdir("folder");
  EXPECT_EQ(sentence(desktop_chat_artifact_preview(folder.native(), std::nullopt)),
            "Unable to read artifact preview for " + folder.native() + ": Is a directory");
}

TEST_F(ArtifactsTest, PathsResolveAgainstTheBaseRootAndStayInsideIt) {
  const fs::path proj = dir.mkdir("home/proj");
  dir.write("home/proj/notes/a.md", "# notes");
  dir.write("home/secret.txt", "secret");
  const std::string root = proj.native();
  struct Case {
    std::string path;
    std::optional<std::string> base;
    std::string expected;  // the resolved path, or the sentence
  };
  // HOME is the parent of proj, so "~/proj" names the root itself. An absolute path ignores the
  // base when joined but is still held to it. Refusals show the joined path with its ".." parts
  // intact, and a missing file inside the root resolves without complaint, since existence is
  // checked later, by the preview.
  const std::vector<Case> cases = {
      {"notes/a.md", "~/proj", (proj / "notes/a.md").native()},
      {"  notes/a.md ", " " + root + " ", (proj / "notes/a.md").native()},
      {"../secret.txt", root, "Artifact path is outside the project root: " + (proj / "../secret.txt").native()},
      {(dir / "home/secret.txt").native(), root,
       "Artifact path is outside the project root: " + (dir / "home/secret.txt").native()},
      {"notes/../../secret.txt", root,
       "Artifact path is outside the project root: " + (proj / "notes/../../secret.txt").native()},
      {"~/proj/notes/a.md", root, (proj / "notes/a.md").native()},
      {"notes/missing.md", root, (proj / "notes/missing.md").native()},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_artifact_preview_path(c.path, c.base);
    const std::string* failure = failure_of(resolved);
    EXPECT_EQ(failure ? *failure : std::get<fs::path>(resolved).native(), c.expected) << c.path;
  }
  // Without a base root both are read, the relative one from the working folder.
  ScopedCwd in(proj);
  EXPECT_EQ(sentence(desktop_chat_artifact_preview("../secret.txt", std::nullopt)), "<success>");
  // A base of blanks counts as no base, so the absolute path refused above is now read.
  EXPECT_EQ(sentence(desktop_chat_artifact_preview((dir / "home/secret.txt").native(), "  ")), "<success>");

  // A missing file below a root reached through a link is judged by its lexical form.
  const fs::path link = dir.path() / "link-proj";
  fs::create_symlink(proj, link);
  // notes/a.md exists, so its real path lies under the real root. The missing a.md keeps its
  // link-proj spelling while the root is taken as proj, so the two no longer share a prefix and it
  // counts as outside.
  EXPECT_EQ(sentence(resolve_artifact_preview_path("notes/a.md", link.native())), "<success>");
  EXPECT_EQ(sentence(resolve_artifact_preview_path("a.md", link.native())),
            "Artifact path is outside the project root: " + (link / "a.md").native());
  EXPECT_EQ(sentence(resolve_artifact_preview_path((link / "missing.md").native(), proj.native())),
            "Artifact path is outside the project root: " + (link / "missing.md").native());
}

TEST_F(ArtifactsTest, ListingsPutFoldersFirstSortByLowerCaseNamesAndStopAt500) {
  const fs::path proj = dir.mkdir("proj");
  dir.write("proj/b.txt", "bb");
  dir.write("proj/A.md", "a");
  dir.write("proj/.DS_Store", "x");
  dir.write("proj/.env", "E=1");
  dir.write("proj/Main.KT", "");
  dir.mkdir("proj/src");
  dir.mkdir("proj/Docs");
  // A link to a folder is not followed: it is listed as a plain file, sorted among the files.
  fs::create_symlink(proj / "src", proj / "src-link");
  auto listing = desktop_chat_artifact_directory(std::nullopt, proj.native());
  ASSERT_FALSE(failure_of(listing)) << sentence(listing);
  const auto& l = std::get<DesktopArtifactDirectory>(listing);
  EXPECT_EQ(l.path, proj.native());
  EXPECT_EQ(l.parent_path, std::nullopt);
  std::vector<std::string> names, kinds;
  for (const auto& e : l.entries) {
    names.push_back(e.name);
    kinds.push_back(e.kind);
  }
  // .DS_Store is left out but .env is shown. Names are compared in lower case, so A.md comes
  // before b.txt and Main.KT after it, where a plain byte comparison would put both capitals
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", ".env", "A.md", "b.txt", "Main.KT", "src-link"}));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"directory", "directory", "file", "document", "document", "code", "file"}));
  // The indexes follow the sorted order above: 1 is src, a folder and so without a size, 4 is
  // b.txt with its two bytes, and 6 is src-link.
  EXPECT_EQ(l.entries[1].size_bytes, std::nullopt);
  EXPECT_EQ(l.entries[4].size_bytes, 2u);
  EXPECT_FALSE(l.entries[6].is_directory);
  EXPECT_EQ(l.entries[4].path, (proj / "b.txt").native());

  // A file lists its folder; a subfolder names its parent inside the root.
  auto of_file = std::get<DesktopArtifactDirectory>(desktop_chat_artifact_directory("b.txt", proj.native()));
  EXPECT_EQ(of_file.path, proj.native());
  dir.write("proj/src/deep/x.rs", "fn main() {}");
  auto sub = std::get<DesktopArtifactDirectory>(desktop_chat_artifact_directory("src/deep", proj.native()));
  EXPECT_EQ(sub.parent_path, (proj / "src").native());
  EXPECT_EQ(sub.entries.at(0).kind, "code");

  EXPECT_EQ(sentence(desktop_chat_artifact_directory(dir.path().native(), proj.native())),
            "Folder is outside the project root: " + dir.path().native());
  EXPECT_EQ(sentence(desktop_chat_artifact_directory("nope", proj.native())),
            "Folder not found: " + (proj / "nope").native());
  // A fifo exists but is neither a folder nor a regular file, so it gets its own sentence instead
  // of "not found" or the listing of its parent.
  ASSERT_EQ(::mkfifo((proj / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(sentence(desktop_chat_artifact_directory("fifo", proj.native())),
            "Path is not a folder: " + (proj / "fifo").native());

  const fs::path many = dir.mkdir("many");
  // The names run from f1000 to f1599, all of one width, so name order is number order. Ending at
  // f1499 shows that the list is sorted before it is cut to 500.
  for (int i = 0; i < 600; ++i) tamsu::testing::write_text(many / ("f" + std::to_string(1000 + i)), "");
  auto big = std::get<DesktopArtifactDirectory>(desktop_chat_artifact_directory(many.native(), std::nullopt));
  EXPECT_EQ(big.entries.size(), 500u);
  EXPECT_EQ(big.entries.back().name, "f1499");
  EXPECT_EQ(big.parent_path, std::nullopt);  // without a base root the working folder is the root
}

TEST(ArtifactKinds, ExtensionsAreLowerCasedByTheUnicodeRules) {
  struct Case {
    std::string path, kind;
  };
  // The last extension alone decides, so archive.tar.gz is judged by gz. A leading dot starts a
  // name, not an extension, and a byte that is not valid UTF-8 ends as "file" instead of failing.
  for (const Case& c : std::vector<Case>{{"Main.KT", "code"},
                                         {"App.Tsx", "code"},
                                         {"a/b/notes", "file"},
                                         {".env", "file"},
                                         {"README.MD", "document"},
                                         {"x.IPYNB", "document"},
                                         {"x.ÄBC", "file"},
                                         {"x.\xff", "file"},
                                         {"archive.tar.gz", "file"}}) {
    EXPECT_EQ(artifact_file_kind(c.path), c.kind) << c.path;
  }
  // A ".." removes the name before it and is kept when there is none: in "a/../.." the first
  // cancels a and the second stays. "/.." stays too, where the standard lexically_normal would
  // give "/".
  EXPECT_EQ(normalize_path_lexically("/a/./b//../c"), fs::path("/a/c"));
  EXPECT_EQ(normalize_path_lexically("a/../.."), fs::path(".."));
  EXPECT_EQ(normalize_path_lexically("/.."), fs::path("/.."));
}

TEST(ArtifactCommands, ArgumentsAndRecords) {
  tamsu::testing::TempDir dir{"artifact-commands"};
  tamsu::desktop::testing::CommandHarness harness(artifacts::register_commands);
  dir.write("a.md", "x");
  // With no path given the base root itself is listed, and its parentPath is written as null, not
  // left out. Paths go through the JSON writer on both sides so that quoting matches.
  auto listing = harness.invoke("desktop_chat_artifact_directory",
                                R"({"baseRoot":)" + nlohmann::json(dir.path().native()).dump() + "}");
  ASSERT_TRUE(listing.ok) << listing.body;
  EXPECT_EQ(listing.body, R"({"path":)" + nlohmann::json(dir.path().native()).dump() +
                              R"(,"parentPath":null,"entries":[{"name":"a.md","path":)" +
                              nlohmann::json((dir.path() / "a.md").native()).dump() +
                              R"(,"kind":"document","isDirectory":false,"sizeBytes":1}]})");
  EXPECT_EQ(harness.invoke("desktop_chat_artifact_preview", R"({"path":""})"),
            tamsu::desktop::testing::err("Artifact path is required"));
}

}  // namespace
}  // namespace tamsu::desktop::chat
