/*
 * Tests how a message's attachments JSON becomes versioned references, and when one attachment can
 * be read back as an image. The fixture redirects the app data folder, stores a message in group
 * session s1, and reads it through read_session_for_observation_in_db. A successful read needs the
 * version of the stored JSON text, so the tests keep the exact string that add_with wrote and pass
 * version(content) back in the request. Refused reads are compared with the single sentence that
 * unavailable() returns.
 */
#include "tamsu/desktop/canonical_sessions/session_observation/media.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/agent_store_fixture.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/desktop/canonical_sessions/attachment_storage_dir.hpp"
#include "tamsu/desktop/canonical_sessions/session_observation.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::canonical_sessions::session_observation::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AgentStoreTest;

// A 1x1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04\x00"
    "\x00\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06\x00\x02\x30\x81"
    "\xd0\x2f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

TEST(MediaVersion, TheVersionFollowsTheContent) {
  // The version depends on the content text alone: equal text gives an equal number, and changing
  // one letter of the path gives another.
  const auto a = version(R"({"attachments":[{"localPath":"/a.png"}]})");
  const auto b = version(R"({"attachments":[{"localPath":"/b.png"}]})");
  EXPECT_EQ(a, version(R"({"attachments":[{"localPath":"/a.png"}]})"));
  EXPECT_NE(a, b);
  EXPECT_GE(a, 1);
  EXPECT_GE(b, 1);
  // Distinct across many small changes, never below 1.
  std::set<std::int64_t> seen;
  // The set drops repeats, so a size of 200 proves that no two of these near-identical texts share
  // a version.
  for (int i = 0; i < 200; ++i) {
    const auto v = version("{\"n\":" + std::to_string(i) + "}");
    EXPECT_GE(v, 1);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 200u);
}

class MediaTest : public AgentStoreTest {
 protected:
  // The members are initialised before this body runs, so APP_DATA_DIR already points at the
  // temporary folder when the storage folder is looked up. EXPECT is used because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  MediaTest() {
    add_session({.id = "s1", .kind = "group"});
    auto root = canonical_sessions::attachment_storage_dir();
    EXPECT_TRUE(root.ok());
    if (root.ok()) root_ = *root;
  }
  // Returns the exact JSON text it stored, because version() must be given the same text to
  // produce the number that a read accepts.
  std::string add_with(const json& attachments, std::string id = "m1") {
    const std::string content = json{{"attachments", attachments}}.dump();
    add_message({.id = id, .content_text = "see", .content_json = content});
    return content;
  }
  // Passing nullopt as expected leaves the request without a version, which is itself a refused
  // case.
  tools::ReadSessionRequest attachment_read(std::string attachment_id, std::optional<std::int64_t> expected) {
    tools::ReadSessionRequest r;
    r.session_id = "s1";
    r.mode = "attachment";
    r.message_ids = {"m1"};
    r.attachment_id = std::move(attachment_id);
    r.expected_version = expected;
    return r;
  }
  // An unexpected success yields an empty string, so the caller's comparison with a sentence fails
  // as well.
  std::string refusal(const tools::ReadSessionRequest& r) {
    auto out = read_session_for_observation_in_db(conn_, r);
    EXPECT_FALSE(out.ok());
    return out.ok() ? std::string() : out.error();
  }

  // Must stay declared above app_data_env_, whose initialiser uses this folder's path; on teardown
  // the override is destroyed first.
  tamsu::testing::TempDir app_data_{"app-data"};
  core::env::ScopedOverride app_data_env_{"APP_DATA_DIR", app_data_.path().string()};
  fs::path root_;
};

// The number in an attachment id is the entry's position in the stored array, so dropping the
// pathless entry 1 leaves ids 0, 2 and 3. A declared mimeType beats the extension, .JPG matches
// regardless of case, and a path without an extension falls back to application/octet-stream. A
// size given as a string, or one too large for a signed 64-bit integer such as
// 18446744073709551615, becomes -1.
TEST_F(MediaTest, ReferencesSkipEntriesWithoutAPathButKeepTheirIndexes) {
  const auto content = add_with(json::array({
      {{"localPath", "/x/photo.JPG"}, {"sizeBytes", 12}},
      {{"name", "no path"}},
      {{"localPath", "/x/clip"}, {"sizeBytes", "12"}},
      {{"localPath", "/x/pic.webp"}, {"mimeType", "image/custom"}, {"sizeBytes", 18446744073709551615ull}},
  }));
  auto refs = references(conn_, "s1", "m1");
  ASSERT_TRUE(refs.ok()) << refs.error();
  const auto v = version(content);
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0], (tools::SessionAttachmentReference{"m1", "local-image:0", v, "image/jpeg", 12}));
  EXPECT_EQ((*refs)[1], (tools::SessionAttachmentReference{"m1", "local-image:2", v, "application/octet-stream", -1}));
  EXPECT_EQ((*refs)[2], (tools::SessionAttachmentReference{"m1", "local-image:3", v, "image/custom", -1}));

  // Every read message carries its references.
  tools::ReadSessionRequest index;
  index.session_id = "s1";
  auto listed = read_session_for_observation_in_db(conn_, index);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->messages.at(0).attachments, *refs);
}

TEST_F(MediaTest, AnImageInsideTheStorageFolderIsReadForItsCurrentVersion) {
  const fs::path file = root_ / "photo.png";
  tamsu::testing::write_text(file, kPng);
  const auto content = add_with(json::array({{{"name", "first"}}, {{"localPath", file.string()}}}));
  // The index is parsed as a number, so "+1" finds entry 1, and the reply names it in the plain
  // form local-image:1.
  auto out = read_session_for_observation_in_db(conn_, attachment_read("local-image:+1", version(content)));
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->media.size(), 1u);
  const auto& image = std::get<core::types::ContentBlock::Image>(out->media[0].value);
  EXPECT_EQ(image.mime_type, "image/png");
  ASSERT_EQ(out->messages.size(), 1u);
  EXPECT_EQ(out->messages[0].text, "see");
  EXPECT_EQ(out->messages[0].attachments.at(0).attachment_id, "local-image:1");
}

TEST_F(MediaTest, EveryOtherAttachmentReadAnswersTheUnavailableSentence) {
  tamsu::testing::TempDir outside("outside");
  tamsu::testing::write_text(outside.path() / "secret.png", kPng);
  tamsu::testing::write_text(root_ / "ok.png", kPng);
  // The path root_/link/secret.png lies under the storage folder by its text, but the link leads
  // outside, so a check of the text alone would let it pass.
  fs::create_directory_symlink(outside.path(), root_ / "link");
  const fs::path large = root_ / "large.png";
  tamsu::testing::write_text(large, kPng);
  // Growing a valid PNG by resizing keeps its header, so size is what sets this file apart, one
  // byte over the limit.
  fs::resize_file(large, kMaxAttachmentFileBytes + 1);
  const auto content = add_with(json::array({
      {{"localPath", (root_ / "ok.png").string()}},
      {{"localPath", (outside.path() / "secret.png").string()}},
      {{"localPath", (root_ / "link" / "secret.png").string()}},
      {{"localPath", (root_ / "missing.png").string()}},
      {{"localPath", root_.string()}},
      {{"localPath", large.string()}},
      {{"name", "no path"}},
  }));
  const auto v = version(content);
  struct Case {
    const char* name;
    tools::ReadSessionRequest request;
  };
  // Repeating the same id still counts as two messages and is refused.
  auto two_ids = attachment_read("local-image:0", v);
  two_ids.message_ids = {"m1", "m1"};
  // The list holds indexes 0 to 6, so 7 is the first one past the end, and 99999999999999999999
  // does not fit in 64 bits.
  const Case cases[] = {
      {"stale version", attachment_read("local-image:0", v + 1)},
      {"no version", attachment_read("local-image:0", std::nullopt)},
      {"two messages", two_ids},
      {"bad id", attachment_read("image:0", v)},
      {"bad index", attachment_read("local-image:-1", v)},
      {"index past the list", attachment_read("local-image:7", v)},
      {"huge index", attachment_read("local-image:99999999999999999999", v)},
      {"outside the folder", attachment_read("local-image:1", v)},
      {"through a link", attachment_read("local-image:2", v)},
      {"missing file", attachment_read("local-image:3", v)},
      {"the folder itself", attachment_read("local-image:4", v)},
      {"too large", attachment_read("local-image:5", v)},
      {"no path", attachment_read("local-image:6", v)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.request), unavailable());
  }
  // Entry 0 with the right version succeeds, which shows that the refusals above come from the
  // input each case changed and not from a broken setup.
  EXPECT_TRUE(read_session_for_observation_in_db(conn_, attachment_read("local-image:0", v)).ok());
}

// The file is inside the folder and has an image name, so the read gets past the path checks and
// fails on the content, with an error that differs from the unavailable sentence.
TEST_F(MediaTest, AFileThatIsNoImageAnswersTheConversionError) {
  tamsu::testing::write_text(root_ / "notes.png", "just text");
  const auto content = add_with(json::array({{{"localPath", (root_ / "notes.png").string()}}}));
  const auto error = refusal(attachment_read("local-image:0", version(content)));
  EXPECT_NE(error, unavailable());
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tamsu::desktop::canonical_sessions::session_observation::media
