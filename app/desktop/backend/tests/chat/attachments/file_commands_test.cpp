/*
 * Runs the attachment file commands end to end: a JSON argument string goes in through the
 * harness, and the answer is JSON text or an error sentence. Storing bytes writes a new file in
 * the storage folder, storing a path just describes what is already there, and downloading copies
 * into the downloads folder under a free name. The last test also calls copy_into_new_file
 * directly, because the download command picks a free name before it copies. Inputs are made under
 * env.dir, and results are checked on disk as well as in the answer.
 */
#include "tamsu/desktop/chat/attachments/file_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "attachment_env.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"

namespace tamsu::desktop::chat::attachments {
namespace {

namespace fs = std::filesystem;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::chat::test::is_stored_name;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;

// Yields a JSON string literal, surrounding quotes and escapes included, so a path can be spliced
// into raw argument text and compared with an answer.
std::string q(const std::string& s) { return nlohmann::json(s).dump(); }

// A sparse file of `size` bytes (nothing is written).
fs::path sparse(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

class FileCommandsTest : public ::testing::Test {
 protected:
  AttachmentEnv env;
  CommandHarness harness{register_file_commands};
};

TEST_F(FileCommandsTest, StoringBytesAnswersAFreshStoragePath) {
  auto stored = harness.invoke("desktop_chat_store_attachment", R"({"name":"shot.png","data":[137,80,78,71]})");
  ASSERT_TRUE(stored.ok) << stored.body;
  const fs::path path = nlohmann::json::parse(stored.body).get<std::string>();
  EXPECT_EQ(path.parent_path(), env.storage());
  EXPECT_TRUE(is_stored_name(path.filename(), "shot", ".png"));
  // 137, 80, 78 and 71 are 0x89, P, N and G; the hex escape ends at P, which is no hex digit.
  EXPECT_EQ(tamsu::testing::read_text(path), "\x89PNG");
  EXPECT_EQ(tamsu::testing::mode_of(path), 0600u);
  EXPECT_EQ(tamsu::testing::mode_of(env.storage()), 0700u);

  auto unnamed = harness.invoke("desktop_chat_store_attachment", R"({"name":"","data":[]})");
  ASSERT_TRUE(unnamed.ok);
  EXPECT_TRUE(is_stored_name(fs::path(nlohmann::json::parse(unnamed.body).get<std::string>()).filename(), "attachment",
                             ".bin"));
  // 256 is one past the largest byte value, so it must be refused and not wrapped to 0.
  EXPECT_FALSE(harness.invoke("desktop_chat_store_attachment", R"({"name":"x","data":[256]})").ok);
}

TEST_F(FileCommandsTest, StoringAPathDescribesItInPlaceUnderTheChosenName) {
  const fs::path report = env.dir.write("x/report.pdf", "%PDF");
  struct Case {
    std::string name_arg;
    std::string name;
  };
  // The last case leaves the name field out altogether, and the blank one is treated the same way.
  for (const Case& c : std::vector<Case>{{R"(,"name":"Q3 report.pdf")", "Q3 report.pdf"},
                                         {R"(,"name":"a/b/c.txt")", "c.txt"},
                                         {R"(,"name":"  ")", "report.pdf"},
                                         {"", "report.pdf"}}) {
    auto answer = harness.invoke("desktop_chat_store_attachment_path", R"({"path":)" + q(report) + c.name_arg + "}");
    // The path comes back unchanged and the name c.txt still gets application/pdf, so the type
    // follows the file's path, not the chosen name. The size 4 is the length of %PDF.
    EXPECT_EQ(answer, ok(R"({"path":)" + q(report) + R"(,"name":)" + q(c.name) +
                         R"(,"kind":"file","mimeType":"application/pdf","formatLabel":"PDF","sizeBytes":4})"));
  }
  const fs::path folder = env.dir.mkdir("x/sub");
  auto described =
      nlohmann::json::parse(harness.invoke("desktop_chat_store_attachment_path", R"({"path":)" + q(folder) + "}").body);
  EXPECT_EQ(described["kind"], "folder");
  EXPECT_TRUE(described["sizeBytes"].is_null());
  EXPECT_TRUE(fs::is_directory(folder));

  // 2147483648 is 2 * 1024 * 1024 * 1024, the largest size accepted; one byte more is refused.
  const fs::path edge = sparse(env.dir / "edge.bin", 2147483648);
  EXPECT_TRUE(harness.invoke("desktop_chat_store_attachment_path", R"({"path":)" + q(edge) + "}").ok);
  const fs::path over = sparse(env.dir / "over.bin", 2147483649);
  EXPECT_EQ(harness.invoke("desktop_chat_store_attachment_path", R"({"path":)" + q(over) + "}"),
            err("Attachments must be 2 GiB or smaller."));
  EXPECT_EQ(harness.invoke("desktop_chat_store_attachment_path", R"({"path":"/nonexistent/x"})"),
            err("Unable to read attachment metadata for /nonexistent/x: No such file or directory"));
}

TEST_F(FileCommandsTest, ReadingAnswersTheBytesAndRefusesFolders) {
  // The explicit length is needed because the literal starts with a NUL byte and would otherwise
  // give an empty string.
  const fs::path file = env.dir.write("bytes.bin", std::string("\x00\x01\xff", 3));
  EXPECT_EQ(harness.invoke("desktop_chat_read_attachment", R"({"path":)" + q(file) + "}"), ok("[0,1,255]"));
  const fs::path folder = env.dir.mkdir("folder");
  EXPECT_EQ(harness.invoke("desktop_chat_read_attachment", R"({"path":)" + q(folder) + "}"),
            err("Attachment is not a file: " + folder.native()));
  EXPECT_EQ(harness.invoke("desktop_chat_download_attachment", R"({"path":)" + q(folder) + "}"),
            err("Attachment is not a file: " + folder.native()));
}

TEST_F(FileCommandsTest, DownloadsCopyIntoFreshNamesAndNeverReplaceAFile) {
  const fs::path notes = env.dir.write("src/notes.txt", "notes");
  // A runnable source arrives with its read and write bits only.
  ::chmod(notes.c_str(), 06751);
  const std::string args = R"({"path":)" + q(notes) + "}";
  EXPECT_EQ(harness.invoke("desktop_chat_download_attachment", args), ok(q(env.downloads() / "notes.txt")));
  EXPECT_EQ(harness.invoke("desktop_chat_download_attachment", args), ok(q(env.downloads() / "notes (1).txt")));
  EXPECT_EQ(harness.invoke("desktop_chat_download_attachment", R"({"path":)" + q(notes) + R"(,"name":"../Q.md"})"),
            ok(q(env.downloads() / "Q.md")));
  EXPECT_EQ(tamsu::testing::read_text(env.downloads() / "notes (1).txt"), "notes");
  // The source mode 06751 masked with 0666 gives 0640: execute, setuid and setgid bits are
  // dropped.
  EXPECT_EQ(tamsu::testing::mode_of(env.downloads() / "notes (1).txt"), 0640u);

  // A name taken between the free-name check and the copy is left alone.
  const fs::path taken = env.downloads() / "taken.txt";
  tamsu::testing::write_text(taken, "theirs");
  // The existing target is reported as EEXIST in the return value, and the next check shows it was
  // not truncated on the way.
  EXPECT_EQ(copy_into_new_file(notes, taken), EEXIST);
  EXPECT_EQ(tamsu::testing::read_text(taken), "theirs");
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments
