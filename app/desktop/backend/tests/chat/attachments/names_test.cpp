/*
 * Checks how attachment names are made fit for disk and how files are described. A raw name is
 * first reduced to a safe last component, then split into stem and suffix, and from these come
 * unique storage names and numbered download names that stay within 255 bytes. The file tests
 * follow a path from the regular-file check to the record with kind, type, label and size, and
 * then to its JSON text. Results are either a value or a failure sentence, so tests read the value
 * with std::get after success and compare failures through sentence().
 */
#include "tamsu/desktop/chat/attachments/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attachment_env.hpp"
#include "fake_app.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::chat::attachments {
namespace {

namespace fs = std::filesystem;
using tamsu::desktop::failure_of;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::chat::test::is_stored_name;

// Gives the failure text, or a fixed marker on success, so a test that expects a failure prints a
// readable mismatch when the call succeeds.
template <class T>
std::string sentence(const tamsu::desktop::Checked<T>& c) {
  const std::string* s = failure_of(c);
  return s ? *s : "<success>";
}

TEST(AttachmentNames, SafeNamesExtensionsAndStems) {
  struct Case {
    std::string name, safe;
    std::optional<std::string> extension;
  };
  // A trailing slash still leaves docs, while a name with no usable last component, or with
  // invalid UTF-8, becomes attachment.bin. A leading dot starts no extension, and neither does a
  // final dot with nothing after it. For "x. TxT " the spaces stay in the name, but the extension
  // is trimmed and lowered to txt.
  const std::vector<Case> cases = {
      {"", "attachment.bin", "bin"},
      {"   ", "attachment.bin", "bin"},
      {"/", "attachment.bin", "bin"},
      {"..", "attachment.bin", "bin"},
      {"a/..", "attachment.bin", "bin"},
      {"../../etc/notes.txt", "notes.txt", "txt"},
      {"docs/", "docs", std::nullopt},
      {"docs/./", "docs", std::nullopt},
      {" a.txt ", " a.txt ", "txt"},
      {"photo.PNG", "photo.PNG", "png"},
      {"x. TxT ", "x. TxT ", "txt"},
      {".env", ".env", std::nullopt},
      {"report.", "report.", std::nullopt},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {"bad\xff.txt", "attachment.bin", "bin"},
      {"name.\xff", "attachment.bin", "bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_attachment_name(c.name), c.safe) << c.name;
    EXPECT_EQ(attachment_extension(safe_attachment_name(c.name)), c.extension) << c.name;
  }
  EXPECT_EQ(attachment_extension("x.\xffz"), std::nullopt);
  EXPECT_EQ(attachment_extension("Straße.ÄBC"), "Äbc");  // only A-Z are lowered
}

TEST(AttachmentNames, StorageNamesKeepTheSuffixAsWritten) {
  AttachmentEnv env;
  struct Case {
    std::string name, stem, suffix;
  };
  // Here the suffix includes its dot and keeps its case, and "report." keeps a lone dot. For
  // "../x/ .txt" the last component is a blank stem plus .txt, so the stem falls back to
  // attachment.
  const std::vector<Case> cases = {
      {"photo.PNG", "photo", ".PNG"}, {".env", ".env", ""},       {"archive.tar.gz", "archive.tar", ".gz"},
      {"report.", "report", "."},     {"", "attachment", ".bin"}, {"../x/ .txt", "attachment", ".txt"},
      {"a b.Tar", "a b", ".Tar"},
  };
  for (const auto& c : cases) {
    auto path = unique_attachment_path(c.name);
    ASSERT_FALSE(failure_of(path)) << sentence(path);
    EXPECT_EQ(std::get<fs::path>(path).parent_path(), env.storage());
    EXPECT_TRUE(is_stored_name(std::get<fs::path>(path).filename(), c.stem, c.suffix))
        << c.name << " -> " << std::get<fs::path>(path);
  }
  EXPECT_TRUE(fs::is_directory(env.storage()));
}

TEST(AttachmentNames, NamesPast255BytesAreCutAtACharacterBoundaryAndShorterOnesStay) {
  AttachmentEnv env;
  std::string long_stem;
  for (int i = 0; i < 150; ++i) long_stem += "é";  // 300 bytes
  auto stored = std::get<fs::path>(unique_attachment_path(long_stem + ".txt")).filename().native();
  EXPECT_LE(stored.size(), 255u);
  // The character é takes two bytes, so a cut inside one would leave a stray lead byte and fail
  // here.
  EXPECT_TRUE(tamsu::core::text::is_valid_utf8(stored));
  EXPECT_TRUE(stored.ends_with(".txt"));
  EXPECT_TRUE(stored.starts_with("éé"));

  const std::string fits(200, 'a');
  EXPECT_TRUE(is_stored_name(std::get<fs::path>(unique_attachment_path(fits + ".md")).filename(), fits, ".md"));

  // A download name that fits stays; its numbered forms are cut to fit.
  const std::string edge = std::string(250, 'b') + ".txt";  // 254 bytes
  EXPECT_EQ(download_candidate_name(edge, 0), edge);
  // The tail " (7).txt" is 8 bytes, so 255 - 8 = 247 bytes of stem remain.
  EXPECT_EQ(download_candidate_name(edge, 7), std::string(247, 'b') + " (7).txt");
  // 255 - 4 leaves 251 bytes for the stem; 125 characters use 250, and half a character may not
  // fill the last byte.
  EXPECT_EQ(download_candidate_name(long_stem + ".txt", 0).size(), 254u);  // 125 characters of 2 bytes
  EXPECT_EQ(download_candidate_name("a.txt", 12), "a (12).txt");
  // Even an endless suffix fits.
  EXPECT_LE(fitted_file_name("s", "-x", "." + std::string(400, 'e')).size(), 255u);

  // Such a file can really be created.
  auto path = env.dir.path() / download_candidate_name(long_stem + ".txt", 999);
  // The tail for 999 takes 10 bytes and leaves 245, so 122 characters stay and the name is 244 +
  // 10 = 254 bytes.
  tamsu::testing::write_text(path, "x");
  EXPECT_TRUE(fs::exists(path));
}

TEST(AttachmentNames, DownloadNamesCountUpAndGiveUpAfter999) {
  AttachmentEnv env;
  fs::create_directories(env.downloads());
  tamsu::testing::write_text(env.downloads() / "a.txt", "1");
  tamsu::testing::write_text(env.downloads() / "a (1).txt", "2");
  ::symlink("/nonexistent", (env.downloads() / "a (2).txt").c_str());  // a dangling link is taken too
  EXPECT_EQ(std::get<fs::path>(unique_download_path("a.txt")), env.downloads() / "a (3).txt");
  EXPECT_EQ(std::get<fs::path>(unique_download_path("../b.txt")), env.downloads() / "b.txt");
  // With a.txt, number 1 and the link at number 2 already there, this takes up the remaining
  // numbers through 999.
  for (int n = 3; n <= 999; ++n)
    tamsu::testing::write_text(env.downloads() / ("a (" + std::to_string(n) + ").txt"), "");
  EXPECT_EQ(sentence(unique_download_path("a.txt")), "Unable to choose a unique download filename");
}

TEST(AttachmentNames, WithoutHomeDownloadsGoToTheTemporaryFolder) {
  AttachmentEnv env;
  tamsu::core::env::ScopedOverride no_home("HOME", std::nullopt);
  tamsu::core::env::ScopedOverride tmp("TMPDIR", env.dir.path().string());
  EXPECT_EQ(std::get<fs::path>(unique_download_path("x.pdf")), env.dir.path() / "tamsu-downloads" / "x.pdf");
  // The test does not create this folder, so the lookup must have.
  EXPECT_TRUE(fs::is_directory(env.dir.path() / "tamsu-downloads"));
}

TEST(AttachmentFiles, TheFileCheckAndTheDescription) {
  AttachmentEnv env;
  const fs::path photo = env.dir.write("in/photo.PNG", "12345");
  const fs::path link = env.dir.path() / "link.png";
  fs::create_symlink(photo, link);
  const fs::path dangling = env.dir.path() / "gone.txt";
  fs::create_symlink(env.dir.path() / "missing", dangling);
  const fs::path folder = env.dir.mkdir("in/sub");
  ASSERT_EQ(::mkfifo((env.dir.path() / "pipe").c_str(), 0600), 0);

  // The link is resolved to its target here, whereas the description below keeps the link's own
  // path.
  EXPECT_EQ(std::get<fs::path>(ensure_attachment_file_path(link.native())), photo);
  EXPECT_EQ(sentence(ensure_attachment_file_path(dangling.native())),
            "Unable to read attachment file " + dangling.native() + ": No such file or directory");
  EXPECT_EQ(sentence(ensure_attachment_file_path(folder.native())), "Attachment is not a file: " + folder.native());
  EXPECT_EQ(sentence(stored_chat_attachment_from_path(dangling.native())),
            "Unable to read attachment metadata for " + dangling.native() + ": No such file or directory");
  EXPECT_EQ(sentence(stored_chat_attachment_from_path((env.dir.path() / "pipe").native())),
            "Attachment is not a file or folder: " + (env.dir.path() / "pipe").native());

  using tamsu::desktop::chat::DesktopStoredChatAttachment;
  struct Case {
    fs::path path;
    DesktopStoredChatAttachment expected;
  };
  const fs::path readme = env.dir.write("README", "abc");
  const fs::path heic = env.dir.write("scan.HEIC", "");
  const fs::path report = env.dir.write("report.", "z");
  // The link row keeps the link's path and name but has the target's size of 5 bytes. A HEIC file
  // has an image type, yet its kind is file.
  const std::vector<Case> cases = {
      {link, {link.native(), "link.png", "image", "image/png", "PNG", 5}},
      {folder, {folder.native(), "sub", "folder", std::nullopt, "Folder", std::nullopt}},
      {readme, {readme.native(), "README", "file", std::nullopt, std::nullopt, 3}},
      {heic, {heic.native(), "scan.HEIC", "file", "image/heic", "HEIC", 0}},
      {report, {report.native(), "report.", "file", std::nullopt, std::nullopt, 1}},
  };
  for (const auto& c : cases) {
    auto described = stored_chat_attachment_from_path(c.path.native());
    ASSERT_FALSE(failure_of(described)) << sentence(described);
    EXPECT_EQ(std::get<DesktopStoredChatAttachment>(described), c.expected) << c.path;
  }
  // The text is compared whole, so field order and explicit nulls count; the path is pasted in
  // unescaped, which holds while it contains no quotes or backslashes.
  EXPECT_EQ(tamsu::desktop::chat::to_json_text(
                std::get<DesktopStoredChatAttachment>(stored_chat_attachment_from_path(folder.native()))),
            R"({"path":")" + folder.native() +
                R"(","name":"sub","kind":"folder","mimeType":null,"formatLabel":"Folder","sizeBytes":null})");
}

TEST(AttachmentFiles, StoredBytesAndTheAssetScope) {
  AttachmentEnv env;
  auto stored = store_chat_attachment_bytes("../shot.jpeg", "JPEG!");
  ASSERT_FALSE(failure_of(stored)) << sentence(stored);
  const auto& record = std::get<tamsu::desktop::chat::DesktopStoredChatAttachment>(stored);
  EXPECT_EQ(fs::path(record.path).parent_path(), env.storage());
  EXPECT_TRUE(is_stored_name(record.name, "shot", ".jpeg"));
  EXPECT_EQ(record.mime_type, "image/jpeg");
  EXPECT_EQ(tamsu::testing::read_text(record.path), "JPEG!");

  tamsu::desktop::testing::FakeApp app;
  // Removing the folder first shows that the scope call creates it again; nullopt is its success
  // answer.
  fs::remove_all(env.storage());
  EXPECT_EQ(allow_attachment_asset_scope(app), std::nullopt);
  ASSERT_EQ(app.asset_directories.size(), 1u);
  EXPECT_EQ(app.asset_directories[0], env.storage());
  EXPECT_TRUE(fs::is_directory(env.storage()));
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments
