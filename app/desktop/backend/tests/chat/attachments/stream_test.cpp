/*
 * Covers attachments that arrive in chunks: start makes a stream id, append adds bytes to a file
 * in the storage folder, and finish turns that file into a record while cancel deletes it. The
 * fixture tests go through the JSON commands; the StreamTable tests use the table directly, to set
 * a tiny size limit, force a write error and throw while the lock is held. The table keeps a byte
 * count per stream apart from the file's real length, and the two can differ after a failed write.
 * Discard works on finished files by path and needs no stream.
 */
#include "tamsu/desktop/chat/attachments/stream.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "attachment_env.hpp"
#include "fake_app.hpp"
#include "tamsu/desktop/chat/attachments/storage.hpp"

namespace tamsu::desktop::chat::attachments {
namespace {

namespace fs = std::filesystem;
using namespace tamsu::desktop::chat::attachments::stream;
using tamsu::desktop::failure_of;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::chat::test::is_stored_name;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;

std::string q(const std::string& s) { return nlohmann::json(s).dump(); }

template <class T>
std::string sentence(const tamsu::desktop::Checked<T>& c) {
  const std::string* s = failure_of(c);
  return s ? *s : "<success>";
}

class StreamCommandsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT needs a void function; a failed start is recorded and then the body
  // is still parsed.
  std::string start(const std::string& name) {
    auto started = harness.invoke("desktop_chat_attachment_stream_start", R"({"name":)" + q(name) + "}");
    EXPECT_TRUE(started.ok) << started.body;
    return nlohmann::json::parse(started.body).get<std::string>();
  }
  // The extra text is raw JSON that brings its own leading comma: for id ab and the text
  // ,"data":[1] the result is {"streamId":"ab","data":[1]}.
  std::string id_args(const std::string& id, const std::string& more = "") {
    return R"({"streamId":)" + q(id) + more + "}";
  }

  AttachmentEnv env;
  CommandHarness harness{register_stream_commands};
};

TEST_F(StreamCommandsTest, ChunksBecomeOneStoredFile) {
  const std::string id = start("clip.MOV");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_append", id_args(id, R"(,"data":[0,1,2,3])")), ok("null"));
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_append", id_args(id, R"(,"data":[4,5,6,7,8,9])")),
            ok("null"));
  auto finished = harness.invoke("desktop_chat_attachment_stream_finish", id_args(id));
  ASSERT_TRUE(finished.ok) << finished.body;
  auto record = nlohmann::json::parse(finished.body);
  EXPECT_TRUE(is_stored_name(record["name"], "clip", ".MOV")) << record;
  EXPECT_EQ(fs::path(record["path"].get<std::string>()).parent_path(), env.storage());
  EXPECT_EQ(record["kind"], "file");
  EXPECT_EQ(record["mimeType"], "video/quicktime");
  EXPECT_EQ(record["formatLabel"], "MOV");
  EXPECT_EQ(record["sizeBytes"], 10);
  // \10 and \11 are octal for the bytes 8 and 9. The length is given because the data starts with
  // a NUL byte.
  EXPECT_EQ(tamsu::testing::read_text(record["path"].get<std::string>()), std::string("\0\1\2\3\4\5\6\7\10\11", 10));
  EXPECT_EQ(tamsu::testing::mode_of(record["path"].get<std::string>()), 0600u);

  // Once finished the stream is gone.
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_finish", id_args(id)),
            err("Attachment stream was not found."));
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_append", id_args(id, R"(,"data":[1])")),
            err("Attachment stream was not found."));
  // Cancel accepts an unknown id, unlike append and finish, so a caller may cancel after the
  // stream has ended.
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_cancel", id_args(id)), ok("null"));

  const std::string empty = start("empty.txt");
  auto finished_empty =
      nlohmann::json::parse(harness.invoke("desktop_chat_attachment_stream_finish", id_args(empty)).body);
  EXPECT_EQ(finished_empty["sizeBytes"], 0);
}

TEST_F(StreamCommandsTest, CancelDeletesThePartialFileAndDiscardStaysInsideTheStorageFolder) {
  const std::string id = start("part.bin");
  harness.invoke("desktop_chat_attachment_stream_append", id_args(id, R"(,"data":[1,2])"));
  // The partial data already sits in the storage folder before finish, which is why cancel has a
  // file to delete.
  ASSERT_EQ(tamsu::testing::names_in(env.storage()).size(), 1u);
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_cancel", id_args(id)), ok("null"));
  EXPECT_TRUE(tamsu::testing::names_in(env.storage()).empty());
  EXPECT_EQ(harness.invoke("desktop_chat_attachment_stream_append", id_args(id, R"(,"data":[3])")),
            err("Attachment stream was not found."));

  const std::string kept = start("keep.txt");
  const std::string path =
      nlohmann::json::parse(harness.invoke("desktop_chat_attachment_stream_finish", id_args(kept)).body)["path"];
  EXPECT_EQ(harness.invoke("desktop_chat_discard_attachment", R"({"path":)" + q(path) + "}"), ok("null"));
  EXPECT_FALSE(fs::exists(path));

  const fs::path outside = env.dir.write("home/notes.txt", "mine");
  EXPECT_EQ(harness.invoke("desktop_chat_discard_attachment", R"({"path":)" + q(outside) + "}"),
            err("Only Tamsu temporary attachments can be discarded."));
  EXPECT_TRUE(fs::exists(outside));
  // A link inside the storage folder to a file outside it is judged by its target.
  fs::create_symlink(outside, env.storage() / "link.txt");
  EXPECT_EQ(harness.invoke("desktop_chat_discard_attachment", R"({"path":)" + q(env.storage() / "link.txt") + "}"),
            err("Only Tamsu temporary attachments can be discarded."));
  EXPECT_TRUE(fs::exists(outside));
  const fs::path inner = env.storage() / "sub";
  fs::create_directories(inner);
  tamsu::testing::write_text(inner / "deep.txt", "x");
  // Location is no obstacle here, as the folder lies inside storage; it is refused for not being a
  // file. The next check shows that a file deeper than the top level may be discarded.
  EXPECT_EQ(harness.invoke("desktop_chat_discard_attachment", R"({"path":)" + q(inner) + "}"),
            err("Attachment is not a file: " + inner.native()));
  EXPECT_EQ(harness.invoke("desktop_chat_discard_attachment", R"({"path":)" + q(inner / "deep.txt") + "}"), ok("null"));
}

TEST(StreamTable, TheSizeLimitIsExactAndARefusedAppendChangesNothing) {
  AttachmentEnv env;
  // A limit of 8 lets a few bytes reach the boundary: 5 + 3 is accepted and a ninth byte is
  // refused. The error sentence is fixed text and names 2 GiB even with this small limit.
  StreamTable table(8);
  const std::string id = std::get<std::string>(table.start("limit.bin"));
  ASSERT_FALSE(failure_of(table.append(id, "12345")));
  ASSERT_FALSE(failure_of(table.append(id, "678")));  // exactly the limit
  EXPECT_EQ(sentence(table.append(id, "9")), "Attachments must be 2 GiB or smaller.");
  auto finished = table.finish(id);
  ASSERT_FALSE(failure_of(finished)) << sentence(finished);
  EXPECT_EQ(std::get<tamsu::desktop::chat::DesktopStoredChatAttachment>(finished).size_bytes, 8u);
}

// While it lives, files of this process cannot grow past `bytes`: a write that
// would fails (EFBIG), as one fails on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process, so it is ignored before the limit drops; a
    // write past the limit then returns EFBIG.
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. An unprivileged process cannot raise a lowered hard limit
    // again, so the destructor could not restore it.
    const rlimit limited{bytes, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, so that the low limit is not in force together with the default
    // action.
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

TEST(StreamTable, AFailedWriteAnswersTheSystemErrorAndKeepsTheStreamAndItsCount) {
  AttachmentEnv env;
  StreamTable table(16);
  const std::string id = std::get<std::string>(table.start("full.bin"));
  ASSERT_FALSE(failure_of(table.append(id, "12345")));
  {
    // The file holds 5 bytes, so abc is written and the rest fails; the inner block lifts the
    // limit before the next append.
    FileSizeLimit limit(8);  // three of the next ten bytes fit
    const std::string got = sentence(table.append(id, "abcdefghij"));
    EXPECT_NE(got.find(system_error_text(EFBIG)), std::string::npos) << got;
  }
  // The refused ten bytes do not count: eleven more reach the limit of 16 exactly.
  ASSERT_FALSE(failure_of(table.append(id, "ABCDEFGHIJK")));
  EXPECT_EQ(sentence(table.append(id, "!")), "Attachments must be 2 GiB or smaller.");
  auto finished = table.finish(id);
  ASSERT_FALSE(failure_of(finished)) << sentence(finished);
  const auto& record = std::get<tamsu::desktop::chat::DesktopStoredChatAttachment>(finished);
  // What reached the file before the failure stays there.
  EXPECT_EQ(tamsu::testing::read_text(record.path), "12345abcABCDEFGHIJK");
  // 5 + 3 + 11 = 19, more than the limit of 16, because the size is the file's real length and not
  // the stream's count.
  EXPECT_EQ(record.size_bytes, 19u);
}

TEST(StreamTable, AFaultWhileTheLockIsHeldMakesTheTableUnusableForGood) {
  AttachmentEnv env;
  StreamTable table;
  const std::string id = std::get<std::string>(table.start("a.txt"));
  int faults = 1;
  // Throws on the first locked call and not afterwards, so the later refusals come from the
  // table's own state and not from this hook.
  table.mutex.while_locked = [&] {
    if (faults-- > 0) throw std::bad_alloc();
  };
  EXPECT_THROW(table.append(id, "x"), std::bad_alloc);
  const std::string unavailable = "Attachment stream state is unavailable.";
  EXPECT_EQ(sentence(table.append(id, "x")), unavailable);
  EXPECT_EQ(sentence(table.finish(id)), unavailable);
  EXPECT_EQ(sentence(table.cancel(id)), unavailable);
  EXPECT_EQ(sentence(table.start("b.txt")), unavailable);
  // The open stream's file and the one the refused start made stay on disk.
  EXPECT_EQ(tamsu::testing::names_in(env.storage()).size(), 2u);
  // An error answer is no fault: another table keeps working after one.
  StreamTable other;
  EXPECT_EQ(sentence(other.append("nope", "x")), "Attachment stream was not found.");
  EXPECT_FALSE(failure_of(other.start("c.txt")));
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments
