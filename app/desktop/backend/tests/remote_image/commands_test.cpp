/*
 * Runs the image commands from their JSON arguments to the reply, over real TLS connections to a
 * fake server on this machine. The host img.test leads to that server, and the caches lie in a
 * temporary folder. Replies are compared as data URLs or error texts, and the server's request
 * count tells whether an answer came from the network or from a cache.
 */
#include "tamsu/desktop/remote_image/commands.hpp"
#include "tamsu/core/text/digest.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "remote_image/loopback_network.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/testing/fake_tls_server.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::remote_image {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamsu::desktop;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;
using tamsu::testing::FakeTlsServer;
using tamsu::testing::TlsResponse;
using test::loopback_options;

// The commands on the HTTPS fake, with the caches in a temporary APP_DATA_DIR
// (no cloud account: the avatar cache is off).
class MediaCommandsTest : public ::testing::Test {
 protected:
  // `more` is raw JSON text put before the closing brace, so it starts with a comma when it adds a
  // member.
  std::string args(const std::string& path, const std::string& more = "") {
    return "{\"url\":" + nlohmann::json(server_.url(path, "img.test")).dump() + more + "}";
  }
  void serve(const std::string& path, TlsResponse response) {
    // The handler keeps its own copy of the response and can answer the same path repeatedly.
    server_.on(path, [response](const auto&) { return response; });
  }
  // The reply is a JSON string, so `dump` adds the quotes around the data URL.
  static std::string data_url(const std::string& type, const std::string& bytes) {
    return nlohmann::json("data:" + type + ";base64," + tamsu::core::text::encode_base64(bytes)).dump();
  }

  // Each member needs those above it: the override takes its value from `dir_`, the network takes
  // the server's certificate file, and the commands are registered with the network.
  tamsu::testing::TempDir dir_{"media-commands"};
  tamsu::core::env::ScopedOverride app_data_{"APP_DATA_DIR", dir_.path().string()};
  FakeTlsServer server_;
  ImageNetwork network_{loopback_options(server_)};
  CommandHarness harness_{[this](shell::CommandRegistry& r) {
    remote_image::register_commands(r, RemoteImageServices{network_, noto_slots(), {.download_limit = 400ms}});
  }};
};

TEST_F(MediaCommandsTest, RemoteImagesAnswerDataUrls) {
  serve("/a.png", TlsResponse::bytes(200, "png", {{"Content-Type", "image/png"}}));
  serve("/empty", TlsResponse::bytes(200, "", {{"Content-Type", "image/png"}}));
  TlsResponse slow;
  slow.headers = {{"Content-Type", "image/png"}};
  // The second piece comes 900 ms later, well past the fixture's download limit of 400 ms.
  slow.body = {{"a", 0ms}, {"b", 900ms}};
  serve("/slow", slow);

  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", args("/a.png")), ok(data_url("image/png", "png")));
  // No account: nothing cached, so the second fetch goes out again.
  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", args("/a.png")), ok(data_url("image/png", "png")));
  EXPECT_EQ(server_.request_count(), 2u);
  // The download of an empty body succeeds; it is the step to a data URL that refuses it.
  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", args("/empty")),
            err("Avatar image response was empty."));
  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", args("/slow")),
            err("Avatar image request timed out."));
  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", "{\"url\":\"http://img.test/a.png\"}"),
            err("Avatar image URL must use HTTPS."));
  EXPECT_FALSE(harness_.invoke("desktop_fetch_remote_image_data_url", "{}").ok);
}

TEST_F(MediaCommandsTest, CatalogueEmojiAreCheckedAndCachedInTheBackground) {
  serve("/e.webp", TlsResponse::bytes(200, "webp", {{"Content-Type", "image/webp"}}));
  // Blanks around the digest and its letter case must not matter: the first call sends it in
  // capitals, the second in lower case, both with a blank before and a line feed after.
  const std::string digest = " " + tamsu::core::text::sha256_hex("webp") + "\n";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto first = harness_.invoke("desktop_fetch_blob_emoji_data_url",
                               args("/e.webp", ",\"expectedSha256\":" + nlohmann::json(upper).dump()));
  EXPECT_EQ(first, ok(data_url("image/webp", "webp")));
  fs::path folder = dir_ / "cache" / "blob-emoji-v1";
  // The address itself is the cache key, so it has to be built exactly as `args` builds it.
  fs::path entry =
      cache::remote_image_cache_entry_path(folder, server_.url("/e.webp", "img.test"), cache::BLOB_EMOJI_CACHE_POLICY);
  // The reply does not wait for the cache to be written, so the test does, for up to 300 × 10 ms =
  // 3 seconds. Should the file not appear, the request count below shows it.
  for (int i = 0; i < 300 && !fs::exists(entry); ++i) std::this_thread::sleep_for(10ms);
  auto again = harness_.invoke("desktop_fetch_blob_emoji_data_url",
                               args("/e.webp", ",\"expectedSha256\":" + nlohmann::json(digest).dump()));
  EXPECT_EQ(again, first);
  EXPECT_EQ(server_.request_count(), 1u);  // the second came from the cache

  // 63 digits are not a SHA-256: the call fails before any request, and the count stays at 1.
  EXPECT_EQ(harness_.invoke("desktop_fetch_blob_emoji_data_url",
                            args("/e.webp", ",\"expectedSha256\":\"" + std::string(63, 'a') + "\"")),
            err("Remote image SHA-256 is invalid."));
  EXPECT_EQ(server_.request_count(), 1u);
  // This digest has the right form but fits neither the cached bytes nor the served ones, so the
  // error is that of the download.
  EXPECT_EQ(harness_.invoke("desktop_fetch_blob_emoji_data_url",
                            args("/e.webp", ",\"expectedSha256\":\"" + std::string(64, 'a') + "\"")),
            err("Remote image response failed integrity validation."));
}

}  // namespace
}  // namespace tamsu::desktop::remote_image
