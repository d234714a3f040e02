/*
 * Checks the on-disk cache of cloud attachments, kept in one folder per account under the
 * attachment storage. A file name is made from the hex of the attachment id and the attachment's
 * own name, so a lookup finds what an earlier store wrote without an index. Storing goes from
 * bytes or from a source file through a temporary name to the final one, keeps a copy that is
 * already there, and then prunes the account folder. The account comes from the environment on
 * each call, so the fixture's overrides must be in place first.
 */
#include "tamsu/desktop/chat/attachments/cloud_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "attachment_env.hpp"
#include "fake_app.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::chat::attachments {
namespace {

namespace fs = std::filesystem;
using tamsu::desktop::failure_of;
using tamsu::desktop::chat::test::AttachmentEnv;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;

template <class T>
std::string sentence(const tamsu::desktop::Checked<T>& c) {
  const std::string* s = failure_of(c);
  return s ? *s : "<success>";
}

// Writes a path as a JSON string, for use inside request texts and for comparing with answers.
std::string q(const std::string& s) { return nlohmann::json(s).dump(); }

// A sparse file of `size` bytes modified `age` seconds before 2026.
fs::path sized(const fs::path& path, off_t size, int age) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Sets the size without writing data, so files of a GiB take almost no disk space. It has to
  // come before the times are set, because changing the size also updates the modification time.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  // The first entry is the access time, the second the modification time. A larger age means an
  // older file: 300 is older than 200.
  struct timespec times[2] = {{1767225600 - age, 0}, {1767225600 - age, 0}};
  ::futimens(fd, times);
  ::close(fd);
  return path;
}

// The account folder is named by the hex of the last part of TAMSU_STORAGE_ROOT. env must be
// declared before root, whose value is built from env.dir.
class CloudCacheTest : public ::testing::Test {
 protected:
  fs::path account() const { return env.storage() / "cloud" / "6163636f756e74"; }  // hex of "account"

  AttachmentEnv env;
  tamsu::core::env::ScopedOverride root{"TAMSU_STORAGE_ROOT", (env.dir.path() / "accounts" / "account").string()};
};

TEST_F(CloudCacheTest, IdentifiersAndTheAccountFolderAreChecked) {
  // The id is trimmed before it is measured: 258 characters with the spaces, 256 without, which is
  // the longest one accepted.
  EXPECT_EQ(sentence(cloud_cache::path(" " + std::string(256, 'i') + " ", "a.txt")), "<success>");
  EXPECT_EQ(sentence(cloud_cache::path(std::string(257, 'i'), "a.txt")), "Cloud attachment id is invalid");
  EXPECT_EQ(sentence(cloud_cache::cached(" \t ", "a.txt")), "Cloud attachment id is invalid");
  {
    tamsu::core::env::ScopedOverride none("TAMSU_STORAGE_ROOT", std::nullopt);
    // Both the id and the account are unusable here, and the answer names the id, so the id is
    // checked first.
    EXPECT_EQ(sentence(cloud_cache::path(std::string(300, 'i'), "a.txt")), "Cloud attachment id is invalid");
    EXPECT_EQ(sentence(cloud_cache::path("id", "a.txt")), "Cloud account storage is unavailable");
    EXPECT_EQ(sentence(cloud_cache::write("id", "a.txt", "x")), "Cloud account storage is unavailable");
    EXPECT_EQ(sentence(cloud_cache::copy("id", "a.txt", "/etc/hostname")), "Cloud account storage is unavailable");
  }
  {
    // After the trailing slash is dropped the last part is two spaces, and a blank account name
    // counts as none.
    tamsu::core::env::ScopedOverride blank("TAMSU_STORAGE_ROOT", "/accounts/  /");
    EXPECT_EQ(sentence(cloud_cache::path("id", "a.txt")), "Cloud account storage is unavailable");
  }
  struct Case {
    std::string name, file;
  };
  // Of "../x/report.pdf" only the last part is kept, so a name cannot lead out of the account
  // folder. " id " is trimmed to id, whose hex is 6964, and an empty name becomes attachment.bin.
  for (const Case& c : std::vector<Case>{{"../x/report.pdf", "6964-report.pdf"}, {"", "6964-attachment.bin"}}) {
    EXPECT_EQ(std::get<fs::path>(cloud_cache::path(" id ", c.name)), account() / c.file);
  }
  // Nothing has been stored in this test, so the folder was created by path() itself.
  EXPECT_TRUE(fs::is_directory(account()));
}

TEST_F(CloudCacheTest, LongIdentifiersAndNamesStillGiveNamesThatFitWithTheirTemporaryNames) {
  const std::string short_hex_id(100, 'x');  // 200 hex digits: fits as it is
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "78";
  // Each x is hex 78, so the name has 200 digits and 6 more characters, well under the limit of
  // 255 bytes, and nothing is shortened.
  EXPECT_EQ(cloud_cache::cache_file_name(short_hex_id, "a.pdf"), hex + "-a.pdf");
  struct Case {
    std::string id, name;
  };
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "ü";
  // Each "ü" takes two bytes, so long_name has 240. These cases overflow through the id (256
  // characters give 512 hex digits), the name, a very long extension, or id and name together.
  // Shortening must not cut a "ü" in half, hence the UTF-8 check below.
  const std::vector<Case> cases = {
      {std::string(256, 'z'), "report.pdf"},  {std::string(256, 'z'), long_name + ".txt"},
      {"id", long_name + long_name + ".txt"}, {"id", "x." + long_name + long_name},
      {std::string(130, 'k'), long_name},
  };
  for (const auto& c : cases) {
    const std::string name = cloud_cache::cache_file_name(c.id, c.name);
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(tamsu::core::text::is_valid_utf8(name));
    // The temporary name is checked as well, because a final name that just fits would be of no
    // use if the store failed on a longer temporary one.
    const fs::path temporary = cloud_cache::temporary_path(fs::path("/c") / name);
    EXPECT_LE(temporary.filename().native().size(), 255u) << temporary;
    EXPECT_EQ(temporary.extension(), ".tmp");
    EXPECT_EQ(name, cloud_cache::cache_file_name(c.id, c.name));  // stable from run to run
  }
  // Even with a shortened id, a name that is short enough stays whole at the end.
  EXPECT_TRUE(cloud_cache::cache_file_name(std::string(256, 'z'), "report.pdf").ends_with("-report.pdf"));
  // The copy can really be stored and found again.
  auto stored = cloud_cache::write(std::string(256, 'z'), long_name + ".txt", "data");
  ASSERT_FALSE(failure_of(stored)) << sentence(stored);
  auto found = cloud_cache::cached(std::string(256, 'z'), long_name + ".txt");
  EXPECT_EQ(std::get<std::optional<fs::path>>(found), fs::path(std::get<std::string>(stored)));
}

TEST_F(CloudCacheTest, APresentCopyIsKeptAndAnEmptyOneIsReplaced) {
  fs::create_directories(account());
  // An empty file counts as no copy: cached() does not report it and the next write fills it. The
  // write after that finds "first" in place and returns the same path without storing "second".
  tamsu::testing::write_text(account() / "6964-a.txt", "");
  EXPECT_EQ(std::get<std::optional<fs::path>>(cloud_cache::cached("id", "a.txt")), std::nullopt);
  EXPECT_EQ(std::get<std::string>(cloud_cache::write("id", "a.txt", "first")), (account() / "6964-a.txt").native());
  EXPECT_EQ(std::get<std::string>(cloud_cache::write("id", "a.txt", "second")), (account() / "6964-a.txt").native());
  EXPECT_EQ(tamsu::testing::read_text(account() / "6964-a.txt"), "first");
  EXPECT_EQ(tamsu::testing::names_in(account()), std::set<std::string>{"6964-a.txt"});

  // A store that fails leaves what was there, and no temporary file.
  fs::create_directories(account() / "6964-b.txt" / "inner");
  EXPECT_EQ(sentence(cloud_cache::write("id", "b.txt", "x")), "Is a directory");
  EXPECT_TRUE(fs::is_directory(account() / "6964-b.txt" / "inner"));
  EXPECT_EQ(tamsu::testing::names_in(account()), (std::set<std::string>{"6964-a.txt", "6964-b.txt"}));
}

// A copy is this user's alone whatever the source's mode: the account folder
// 0700, the file 0600.
TEST_F(CloudCacheTest, CopiesTakeTheSourcesContentOnlyAndRefuseFolders) {
  const fs::path source = env.dir.write("up/photo.jpg", "jpeg");
  ::chmod(source.c_str(), 0644);
  auto copied = cloud_cache::copy("att", "photo.jpg", source.native());
  ASSERT_FALSE(failure_of(copied)) << sentence(copied);
  EXPECT_EQ(tamsu::testing::read_text(std::get<std::string>(copied)), "jpeg");
  EXPECT_EQ(tamsu::testing::mode_of(std::get<std::string>(copied)), 0600u);
  for (const fs::path& folder : {env.storage() / "cloud", account()})
    EXPECT_EQ(tamsu::testing::mode_of(folder), 0700u) << folder;
  // The source is copied, not moved, so the user's file stays where it was.
  EXPECT_TRUE(fs::exists(source));

  const fs::path folder = env.dir.mkdir("up/folder");
  EXPECT_EQ(sentence(cloud_cache::copy("other", "f", folder.native())), "Attachment is not a file: " + folder.native());
  // The refused folder left nothing in the cache: the photo is still the only entry.
  EXPECT_EQ(tamsu::testing::names_in(account()).size(), 1u);

  // Bytes handed over directly must end with the same private mode as a copied file.
  auto written = cloud_cache::write("held", "notes.txt", "bytes");
  ASSERT_FALSE(failure_of(written)) << sentence(written);
  EXPECT_EQ(tamsu::testing::mode_of(std::get<std::string>(written)), 0600u);
}

TEST_F(CloudCacheTest, PruningDropsTheOldestCopiesUntilTheFolderFits) {
  constexpr off_t kMiB = 1 << 20;
  fs::create_directories(account());
  // 2.5 GiB of older copies and 200 MiB of temporary files (sparse).
  sized(account() / "old-1.bin", 1024 * kMiB, 300);
  sized(account() / "old-2.bin", 1024 * kMiB, 200);
  sized(account() / "old-3.bin", 512 * kMiB, 100);
  sized(account() / "part.1234.tmp", 200 * kMiB, 400);
  fs::create_directories(account() / "sub");
  sized(account() / "sub" / "inner.bin", 4 * kMiB, 500);
  // The write prunes after storing. The files come to 2760 MiB and 3 bytes; dropping old-1.bin,
  // the oldest copy, leaves 1736 MiB, so pruning stops there. The temporary file and the one
  // inside sub are older still, yet both stay.
  auto stored = cloud_cache::write("new", "n.txt", "new");
  ASSERT_FALSE(failure_of(stored)) << sentence(stored);
  // 1 GiB + 0.5 GiB + 200 MiB + 3 bytes left: at most 2 GiB.
  EXPECT_EQ(tamsu::testing::names_in(account()),
            (std::set<std::string>{"old-2.bin", "old-3.bin", "part.1234.tmp", "sub", "6e6577-n.txt"}));
  EXPECT_TRUE(fs::exists(account() / "sub" / "inner.bin"));

  // A copy larger than the budget stays; every other copy goes, temporary files stay.
  const fs::path keep = sized(account() / "big.bin", 3000, 0);
  EXPECT_EQ(cloud_cache::prune(account(), keep, 2048), std::nullopt);
  EXPECT_EQ(tamsu::testing::names_in(account()), (std::set<std::string>{"big.bin", "part.1234.tmp", "sub"}));
  // Success is an empty optional; a folder that cannot be read gives the system's text.
  EXPECT_EQ(cloud_cache::prune(env.dir / "missing", keep), "No such file or directory");
}

TEST_F(CloudCacheTest, TheCommandsAnswerPathsOrNull) {
  CommandHarness harness([](tamsu::desktop::shell::CommandRegistry& r) { register_cloud_cache_commands(r); });
  // Nothing is stored yet, so the answer is null and not an error. The same request after the
  // store below answers the path.
  EXPECT_EQ(harness.invoke("desktop_chat_cached_cloud_attachment_path", R"({"attachmentId":"id","name":"a.txt"})"),
            ok("null"));
  const std::string path = (account() / "6964-a.txt").native();
  EXPECT_EQ(
      harness.invoke("desktop_chat_cache_cloud_attachment", R"({"attachmentId":"id","name":"a.txt","data":[104,105]})"),
      ok(q(path)));
  EXPECT_EQ(harness.invoke("desktop_chat_cached_cloud_attachment_path", R"({"attachmentId":"id","name":"a.txt"})"),
            ok(q(path)));
  const fs::path source = env.dir.write("s.txt", "s");
  EXPECT_EQ(harness.invoke("desktop_chat_cache_cloud_attachment_path",
                           R"({"attachmentId":"id2","name":"s.txt","path":)" + q(source) + "}"),
            ok(q((account() / "696432-s.txt").native())));
  // A blank id is refused with the cache's own sentence, even with no data to store.
  EXPECT_EQ(harness.invoke("desktop_chat_cache_cloud_attachment", R"({"attachmentId":" ","name":"a","data":[]})"),
            err("Cloud attachment id is invalid"));
  // An id of the wrong type fails as well; the wording is left open, so only ok is checked.
  EXPECT_FALSE(harness.invoke("desktop_chat_cached_cloud_attachment_path", R"({"attachmentId":1,"name":"a"})").ok);
}

}  // namespace
}  // namespace tamsu::desktop::chat::attachments
