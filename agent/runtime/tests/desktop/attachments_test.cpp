#include "tamsu/runtime/desktop/attachments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::desktop {
namespace {

using tools::ToolExecutionPolicy;

TEST(DesktopAttachments, KindsNamesLabelsAndMimeTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* kind;
    const char* name;
    std::optional<std::string> label;
    std::optional<std::string> mime;
  };
  for (const Case& c : {
           Case{"/tmp/PHOTO.JPG", "image", "PHOTO.JPG", "JPG", "image/jpeg"},
           Case{"/tmp/notes", "file", "notes", std::nullopt, std::nullopt},
           Case{"/tmp/.bashrc", "file", ".bashrc", std::nullopt, std::nullopt},
           Case{"/tmp/a.tar.webp", "image", "a.tar.webp", "WEBP", "image/webp"},
           Case{"/tmp/diagram.svg", "file", "diagram.svg", "SVG", "image/svg+xml"},
           Case{"/tmp/scan.bmp", "file", "scan.bmp", "BMP", "image/bmp"},
           Case{"/tmp/run.Log", "file", "run.Log", "LOG", "text/plain"},
           Case{"/tmp/x.docx", "file", "x.docx", "DOCX", std::nullopt},
           Case{"/tmp/dir/", "file", "dir", std::nullopt, std::nullopt},
           Case{"/", "file", "/", std::nullopt, std::nullopt},
           Case{"a/..", "file", "a/..", std::nullopt, std::nullopt},
       }) {
    auto record = attachment_metadata_from_path(c.path);
    EXPECT_EQ(record.kind, c.kind) << c.path;
    EXPECT_EQ(record.name, c.name) << c.path;
    EXPECT_EQ(record.format_label, c.label) << c.path;
    EXPECT_EQ(record.mime_type, c.mime) << c.path;
    EXPECT_EQ(record.local_path, c.path);
    EXPECT_FALSE(record.preview_url);
  }
}

TEST(DesktopAttachments, SizeComesFromTheFileThroughLinks) {
  tamsu::testing::TempDir dir;
  auto file = dir.write("data.json", "{\"a\":1}");
  std::filesystem::create_symlink(file, dir / "link.json");
  EXPECT_EQ(attachment_metadata_from_path(file.string()).size_bytes, 7u);
  EXPECT_EQ(attachment_metadata_from_path((dir / "link.json").string()).size_bytes, 7u);
  EXPECT_EQ(attachment_metadata_from_path((dir / "gone.json").string()).size_bytes, std::nullopt);
  EXPECT_EQ(to_json_text(attachment_metadata_from_path((dir / "gone.json").string())),
            R"({"kind":"file","name":"gone.json","formatLabel":"JSON","mimeType":"application/json","localPath":")" +
                (dir / "gone.json").string() + R"("})");
}

TEST(DesktopAttachments, PathsWithWhiteSpaceOrQuotesAreQuoted) {
  EXPECT_EQ(quote_attachment_path(""), "");
  EXPECT_EQ(quote_attachment_path("/a/b.txt"), "/a/b.txt");
  EXPECT_EQ(quote_attachment_path("/a b/c.txt"), "\"/a b/c.txt\"");
  EXPECT_EQ(quote_attachment_path("/a\u00a0b"), "\"/a\u00a0b\"");
  EXPECT_EQ(quote_attachment_path("it's"), "\"it's\"");
  EXPECT_EQ(quote_attachment_path("say \"x\"\\y"), "\"say \\\"x\\\"\\\\y\"");
}

TEST(DesktopAttachments, PromptsExpandTheirAttachmentsAsReferences) {
  tamsu::testing::TempDir dir;
  auto a = dir.write("a.txt", "alpha");
  auto b = dir.write("b c.txt", "beta");
  auto expanded = expand_prompt_with_attachment_paths("  ", {a.string(), b.string()}, dir.path());
  EXPECT_EQ(expanded.referenced_files.size(), 2u);
  EXPECT_FALSE(expanded.text.starts_with("\n"));
  EXPECT_NE(expanded.text.find("alpha"), std::string::npos) << expanded.text;
  EXPECT_NE(expanded.text.find("beta"), std::string::npos) << expanded.text;

  auto with_prompt = expand_prompt_with_attachment_paths("  look  ", {a.string()}, dir.path());
  EXPECT_TRUE(with_prompt.text.starts_with("look\n\n")) << with_prompt.text;
  // An attached file under the working folder is named by its whole path; a reference typed in the prompt
  // reads as typed there.
  auto typed = expand_prompt_with_attachment_paths("see @a.txt", {b.string()}, dir.path());
  EXPECT_EQ(typed.referenced_files, (std::vector<std::string>{"a.txt", b.string()}));
  EXPECT_NE(typed.text.find("Contents of " + b.string() + ":"), std::string::npos) << typed.text;
  EXPECT_EQ(expand_prompt_with_attachment_paths("  plain  ", {}, dir.path()).text, "plain");

  auto image = dir.write("p.png", "png");
  auto images = expand_prompt_with_attachment_paths("", {image.string()}, dir.path());
  ASSERT_EQ(images.image_paths.size(), 1u);
}

TEST(DesktopAttachments, SharedRequestsNeverExpandLocalFiles) {
  tamsu::testing::TempDir dir;
  auto a = dir.write("a.txt", "alpha");
  const std::string prompt = "  read @" + a.string() + "  ";
  auto passed = expand_prompt_for_policy(prompt, {}, dir.path(), ToolExecutionPolicy::Shared);
  EXPECT_EQ(passed.text, prompt);
  EXPECT_TRUE(passed.referenced_files.empty());
  try {
    expand_prompt_for_policy("x", {a.string()}, dir.path(), ToolExecutionPolicy::Shared);
    FAIL();
  } catch (const DesktopRuntimeError& e) {
    EXPECT_STREQ(e.what(), "Local attachment paths are unavailable for non-owner shared requests");
  }
  auto owner = expand_prompt_for_policy(prompt, {}, dir.path(), ToolExecutionPolicy::Yolo);
  EXPECT_NE(owner.text.find("alpha"), std::string::npos);
}

TEST(DesktopAttachments, StoredRecordsMergeIntoTheMessagesImages) {
  DesktopChatAttachment img1{"image", "Image attachment", "PNG", "data:1", "image/png", std::nullopt, std::nullopt};
  DesktopChatAttachment img2 = img1;
  img2.preview_url = "data:2";
  DesktopChatAttachment img3 = img1;
  img3.preview_url = "data:3";
  DesktopChatAttachment saved1{"image", "one.png", "PNG", std::nullopt, "image/png", "/one.png", 10};
  DesktopChatAttachment file{"file", "doc.pdf", std::nullopt, std::nullopt, std::nullopt, "/doc.pdf", std::nullopt};
  DesktopChatAttachment saved2{"image", " ", std::nullopt, std::nullopt, std::nullopt, "/two.png", std::nullopt};

  auto merged = merge_attachment_metadata({img1, img2}, {saved1, file, saved2});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], (DesktopChatAttachment{"image", "one.png", "PNG", "data:1", "image/png", "/one.png", 10}));
  EXPECT_EQ(merged[1], file);
  EXPECT_EQ(merged[2], (DesktopChatAttachment{"image", "Image attachment", "PNG", "data:2", "image/png", "/two.png",
                                              std::nullopt}));

  auto three = merge_attachment_metadata({img1, img2, img3}, {saved1});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].name, "one.png");
  EXPECT_EQ(three[1], img2);
  EXPECT_EQ(three[2], img3);
  EXPECT_EQ(merge_attachment_metadata({img1}, {}), std::vector<DesktopChatAttachment>{img1});
  auto surplus = merge_attachment_metadata({}, {saved1});
  EXPECT_EQ(surplus, std::vector<DesktopChatAttachment>{saved1});
}

TEST(DesktopAttachments, DetailsThatDoNotReadGiveNoRecords) {
  EXPECT_TRUE(attachments_from_details(nullptr).empty());
  const nlohmann::json null_list{{"attachments", nullptr}}, text("x");
  EXPECT_TRUE(attachments_from_details(&null_list).empty());
  EXPECT_TRUE(attachments_from_details(&text).empty());
  const nlohmann::json one{{"attachments", {{{"kind", "file"}, {"name", "n"}}}}};
  auto read = attachments_from_details(&one);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "n");
}

}  // namespace
}  // namespace tamsu::runtime::desktop
