/*
 * Checks the images' disk cache: what a write puts in a file, which files a read accepts, and
 * which entries are pruned. An entry is a version line, a line of JSON and then the image's bytes.
 * The tests either write through the cache or forge a file with `put` and `header`, then read it
 * with `hit`. The time is an argument, so expiry does not hang on the clock, while pruning goes by
 * the files' modification times. A read that refuses a file also deletes it, so the tests look at
 * the disk after a miss.
 */
#include "tamsu/desktop/remote_image/cache.hpp"
#include "tamsu/core/text/digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::remote_image {
namespace {

namespace fs = std::filesystem;
using namespace tamsu::desktop::remote_image::cache;
using tamsu::desktop::failure_of;

// The moment handed to reads and writes; the ages in the tests are offsets from it.
constexpr std::uint64_t kNow = 1700000000;
const std::string kKey = "https://img.example/a.png";

class RemoteImageCacheTest : public ::testing::Test {
 protected:
  // The path depends on the address and on the policy, so the same key has a different file under
  // each kind of cache.
  fs::path entry(const RemoteImageCachePolicy& policy = REMOTE_AVATAR_CACHE_POLICY) {
    return remote_image_cache_entry_path(dir_.path(), kKey, policy);
  }
  // A file as a write would make it, with the header's members as given.
  void put(const std::string& header, const std::string& body,
           const RemoteImageCachePolicy& policy = REMOTE_AVATAR_CACHE_POLICY) {
    // No line feed is added after `version_line`, because it ends with its own.
    tamsu::testing::write_text(entry(policy), std::string(policy.version_line) + header + "\n" + body);
  }
  // Order and spacing of the members match the writer's byte for byte, as the first test compares
  // a written file with this text. `extra` goes in just before the closing brace and so has to
  // bring its own leading comma.
  static std::string header(const std::string& body, std::uint64_t at = kNow, const std::string& type = "image/png",
                            const std::string& extra = "") {
    return "{\"version\":1,\"url_sha256\":\"" + tamsu::core::text::sha256_hex(kKey) + "\",\"media_type\":\"" + type +
           "\",\"content_sha256\":\"" + tamsu::core::text::sha256_hex(body) +
           "\",\"byte_len\":" + std::to_string(body.size()) + ",\"cached_at_unix_seconds\":" + std::to_string(at) +
           extra + "}";
  }
  // More than a question: a refused file is gone afterwards, and an accepted one counts as just
  // used. A test that wants another look at a refused file has to `put` it again.
  bool hit(std::uint64_t now = kNow, const RemoteImageCachePolicy& policy = REMOTE_AVATAR_CACHE_POLICY,
           std::optional<std::string> digest = std::nullopt) {
    return read_cached_remote_image(dir_.path(), kKey, now, digest, policy).has_value();
  }

  tamsu::testing::TempDir dir_{"image-cache"};
};

TEST_F(RemoteImageCacheTest, WritesAndReadsBackAnEntry) {
  // A folder with no entry is a plain miss.
  EXPECT_FALSE(hit());
  // No value means success; otherwise the message is returned. The media type is passed in
  // capitals to show that it is stored in lower case.
  EXPECT_EQ(write_cached_remote_image(dir_.path(), kKey, "IMAGE/PNG", "png", kNow, REMOTE_AVATAR_CACHE_POLICY),
            std::nullopt);
  EXPECT_EQ(entry().filename().string(), tamsu::core::text::sha256_hex(kKey) + ".avatar");
  EXPECT_EQ(tamsu::testing::read_text(entry()), "TAMSU_REMOTE_AVATAR_V1\n" + header("png") + "\npng");
  auto payload = read_cached_remote_image(dir_.path(), kKey, kNow, std::nullopt, REMOTE_AVATAR_CACHE_POLICY);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->media_type, "image/png");
  EXPECT_EQ(payload->bytes, "png");

  EXPECT_EQ(write_cached_remote_image(dir_.path(), kKey, "image/png", "", kNow, REMOTE_AVATAR_CACHE_POLICY),
            "Avatar cache body is outside the allowed size.");
  EXPECT_EQ(write_cached_remote_image(dir_.path(), kKey, "image/svg+xml", "x", kNow, REMOTE_AVATAR_CACHE_POLICY),
            "Avatar cache media type is not supported.");
  // A regular file stands where the parent folder should be, so creating the cache folder has to
  // fail.
  fs::path blocked = dir_.write("blocked", "a file");
  EXPECT_TRUE(write_cached_remote_image(blocked / "cache", kKey, "image/png", "x", kNow, REMOTE_AVATAR_CACHE_POLICY)
                  ->starts_with("Unable to create avatar cache: "));
}

TEST_F(RemoteImageCacheTest, TheCacheIsThisUsersAloneWhateverTheUmask) {
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Under 022 new folders would come out as 0755 and files as 0644, so the modes below must be set
  // by the cache itself. The mask belongs to the whole process and is put back before the checks.
  const ::mode_t before = ::umask(022);
  const fs::path fresh = dir_.path() / "images" / "avatars";
  EXPECT_EQ(write_cached_remote_image(fresh, kKey, "image/png", "png", kNow, REMOTE_AVATAR_CACHE_POLICY), std::nullopt);
  // A folder an earlier version left open is closed on the next write.
  const fs::path open_folder = dir_.path() / "open";
  fs::create_directories(open_folder);
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(write_cached_remote_image(open_folder, kKey, "image/png", "png", kNow, REMOTE_AVATAR_CACHE_POLICY),
            std::nullopt);
  ::umask(before);
  // `images` is only the parent of a cache folder, but it was created by the same write and has to
  // be closed as well.
  for (const fs::path& folder : {dir_.path() / "images", fresh, open_folder}) {
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
  }
  for (const fs::path& folder : {fresh, open_folder}) {
    EXPECT_EQ(mode(remote_image_cache_entry_path(folder, kKey, REMOTE_AVATAR_CACHE_POLICY)),
              fs::perms::owner_read | fs::perms::owner_write)
        << folder;
  }
}

TEST_F(RemoteImageCacheTest, AFileThatDoesNotCheckOutIsDeleted) {
  const std::string body = "png";
  // `accepted` covers two things: the read hits and the file survives. "version 2" relies on
  // `{"version":1` being 12 characters long, so `substr(12)` goes on at the comma. "a byte more"
  // has 4 bytes where the header says 3. Of the times, 300 seconds ahead is still accepted and 301
  // is not; 2,592,000 seconds are exactly 30 days, and one more is too old.
  struct Case {
    const char* name;
    std::string header;
    std::string body;
    bool accepted;
  } cases[] = {
      {"written", header(body), body, true},
      {"an extra member", header(body, kNow, "image/png", ",\"more\":true"), body, true},
      {"as an array",
       "[1,\"" + tamsu::core::text::sha256_hex(kKey) + "\",\"image/png\",\"" + tamsu::core::text::sha256_hex(body) +
           "\",3," + std::to_string(kNow) + "]",
       body, true},
      {"a member twice", header(body, kNow, "image/png", ",\"version\":1"), body, false},
      {"a missing member", "{\"version\":1}", body, false},
      {"version 2", "{\"version\":2" + header(body).substr(12), body, false},
      {"a byte more", header(body), body + "x", false},
      {"another address",
       header(body).replace(header(body).find(tamsu::core::text::sha256_hex(kKey)), 64, std::string(64, '0')), body,
       false},
      {"a vector image", header(body, kNow, "image/svg+xml"), body, false},
      {"other content", header("gif"), body, false},
      {"from the future plus 300", header(body, kNow + 300), body, true},
      {"from the future plus 301", header(body, kNow + 301), body, false},
      {"30 days old", header(body, kNow - 2592000), body, true},
      {"a second older", header(body, kNow - 2592001), body, false},
      {"text after the header", header(body) + " x", body, false},
      {"an empty body", header(""), "", false},
  };
  for (const auto& c : cases) {
    // Each case writes its file afresh, since the one before may have been deleted.
    put(c.header, c.body);
    EXPECT_EQ(hit(), c.accepted) << c.name;
    EXPECT_EQ(fs::exists(entry()), c.accepted) << c.name;
  }
  // The header's line feed must come within 4,096 bytes.
  std::string padded = header(body, kNow, "image/png", ",\"pad\":\"");
  // `header` has already added its closing brace, which thereby falls inside the still open "pad"
  // string. The letters fill up to 4,094 bytes and the last two close the string and the object,
  // so the header has 4,096 bytes without its line feed.
  padded += std::string(4096 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 4096u);
  put(padded, body);
  EXPECT_TRUE(hit());
  // The extra letter goes in before the closing quote. The JSON stays valid, so length alone is
  // the reason for the refusal.
  padded.insert(padded.size() - 2, "p");
  put(padded, body);
  EXPECT_FALSE(hit());
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(RemoteImageCacheTest, PoliciesOfTheFourCaches) {
  // The catalogue's emoji never go stale but must match the expected digest.
  put(header("webp", 1, "image/webp"), "webp", BLOB_EMOJI_CACHE_POLICY);
  // Cached at second 1, decades before `kNow`, and still a hit.
  EXPECT_TRUE(hit(kNow, BLOB_EMOJI_CACHE_POLICY, tamsu::core::text::sha256_hex("webp")));
  EXPECT_FALSE(hit(kNow, BLOB_EMOJI_CACHE_POLICY, tamsu::core::text::sha256_hex("other")));
  // The file had just been accepted; asking with another digest was enough to delete it.
  EXPECT_FALSE(fs::exists(entry(BLOB_EMOJI_CACHE_POLICY)));
  // The thumbnails are PNG only.
  put(header("jpg", kNow, "image/jpeg"), "jpg", NOTO_THUMBNAIL_CACHE_POLICY);
  // Length and digest are right here, so the refusal comes from the media type alone.
  EXPECT_FALSE(hit(kNow, NOTO_THUMBNAIL_CACHE_POLICY));
  // One second more than two days is too old for a preview, though an avatar may be 30 days old.
  put(header("png", kNow - 172801), "png", NOTO_PREVIEW_CACHE_POLICY);
  EXPECT_FALSE(hit(kNow, NOTO_PREVIEW_CACHE_POLICY));

  // A null policy means that the address belongs to neither Noto cache. Code points may be in
  // either letter case and are joined by single underscores. A size not in use, a letter outside
  // hex, a doubled underscore, no code point at all or a leading blank each rule the address out.
  struct Case {
    const char* address;
    const RemoteImageCachePolicy* policy;
  } cases[] = {
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/1f600_1f3fb/128.png", &NOTO_THUMBNAIL_CACHE_POLICY},
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/1F600/512.webp", &NOTO_PREVIEW_CACHE_POLICY},
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/512.gif", &NOTO_PREVIEW_CACHE_POLICY},
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/256.png", nullptr},
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/1g600/128.png", nullptr},
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/1f600__1f3fb/128.png", nullptr},
      {"https://fonts.gstatic.com/s/e/notoemoji/latest/128.png", nullptr},
      {" https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/128.png", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(noto::noto_cache_policy(c.address), c.policy) << c.address;

  {
    // Without an application data folder there is no place for a cache, and the answer is no value
    // instead of a fallback folder.
    tamsu::core::env::ScopedOverride unset("APP_DATA_DIR", std::nullopt);
    EXPECT_EQ(active_remote_image_cache_dir(BLOB_EMOJI_CACHE_POLICY), std::nullopt);
  }
  tamsu::core::env::ScopedOverride set("APP_DATA_DIR", dir_.path().string());
  EXPECT_EQ(active_remote_image_cache_dir(NOTO_PREVIEW_CACHE_POLICY), dir_ / "cache" / "noto-previews-v1");
}

TEST_F(RemoteImageCacheTest, PrunesTheLeastRecentlyUsed) {
  // Only the limit differs in this copy, so paths and file format stay those of the avatars.
  RemoteImageCachePolicy small = REMOTE_AVATAR_CACHE_POLICY;
  small.max_entries = 3;
  fs::path leftover = dir_.write(".old.tmp", "half");
  fs::path other = dir_.write("notes.txt", "kept");
  auto write = [&](const std::string& key) {
    EXPECT_EQ(write_cached_remote_image(dir_.path(), key, "image/png", "png", kNow, small), std::nullopt);
  };
  // Writes in quick succession could share a modification time, so the tests set the order
  // themselves.
  auto age = [&](const std::string& key, int seconds_ago) {
    fs::last_write_time(remote_image_cache_entry_path(dir_.path(), key, small),
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  write("a");
  write("b");
  write("c");
  age("a", 30);
  age("b", 20);
  age("c", 10);
  // The read moves "a" from 30 seconds old to now, which leaves "b" with its 20 seconds as the
  // oldest. The write of "d" then makes four entries where three are allowed, and "b" goes.
  EXPECT_TRUE(read_cached_remote_image(dir_.path(), "a", kNow, std::nullopt, small));  // now the newest
  write("d");
  EXPECT_FALSE(fs::exists(remote_image_cache_entry_path(dir_.path(), "b", small)));
  for (const char* key : {"a", "c", "d"})
    EXPECT_TRUE(fs::exists(remote_image_cache_entry_path(dir_.path(), key, small)));
  // The write also clears away a temporary file left behind, but not a file whose name is none of
  // the cache's.
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));
}

TEST(RemoteImageDataUrlTest, Base64WithItsPadding) {
  // Four bytes are one full group of three and a single byte over, hence eight characters ending
  // in "==".
  EXPECT_EQ(std::get<std::string>(remote_image_data_url("\x89PNG", "image/png")), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(*failure_of(remote_image_data_url("", "image/png")), "Avatar image response was empty.");
  EXPECT_EQ(*failure_of(remote_image_data_url(std::string(kMaxImageBytes + 1, 'x'), "image/png")),
            "Avatar image is larger than 2 MB.");
}

}  // namespace
}  // namespace tamsu::desktop::remote_image
