#include "tamsu/desktop/remote_image/commands.hpp"
#include "tamsu/core/text/digest.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/text/base64.hpp"
#include "tamsu/desktop/link_preview/command.hpp"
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
using tamsu::tools::web::IpAddress;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

ImageNetworkOptions loopback_options(const FakeTlsServer& server) {
  ImageNetworkOptions o;
  o.resolver = [](const std::string& host,
                  std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
    if (host == "img.test") return std::vector<SocketAddress>{{kLoopback, port}};
    return std::string("unknown host");
  };
  o.is_public = [](const IpAddress& ip) { return ip == kLoopback; };
  o.ca_file = server.ca_file();
  return o;
}

// The commands on the HTTPS fake, with the caches in a temporary APP_DATA_DIR
// (no cloud account: the avatar cache is off).
class MediaCommandsTest : public ::testing::Test {
 protected:
  std::string args(const std::string& path, const std::string& more = "") {
    return "{\"url\":" + nlohmann::json(server_.url(path, "img.test")).dump() + more + "}";
  }
  void serve(const std::string& path, TlsResponse response) {
    server_.on(path, [response](const auto&) { return response; });
  }
  static std::string data_url(const std::string& type, const std::string& bytes) {
    return nlohmann::json("data:" + type + ";base64," + tamsu::core::text::encode_base64(bytes)).dump();
  }

  tamsu::testing::TempDir dir_{"media-commands"};
  tamsu::core::env::ScopedOverride app_data_{"APP_DATA_DIR", dir_.path().string()};
  FakeTlsServer server_;
  ImageNetwork network_{loopback_options(server_)};
  std::shared_ptr<canonical_sessions::database_jobs::JobSlots> native_slots_ =
      std::make_shared<canonical_sessions::database_jobs::JobSlots>(4);
  std::vector<std::string> native_asked_;
  std::optional<std::string> native_answer_;
  CommandHarness harness_{[this](shell::CommandRegistry& r) {
    remote_image::register_commands(r, RemoteImageServices{network_, noto_slots(), {.download_limit = 400ms}});
    link_preview::register_commands(r, link_preview::LinkPreviewServices{network_, native_slots_,
                                                                         [this](const std::string& url) {
                                                                           native_asked_.push_back(url);
                                                                           return native_answer_;
                                                                         },
                                                                         1000ms, 1000ms});
  }};
};

TEST_F(MediaCommandsTest, RemoteImagesAnswerDataUrls) {
  serve("/a.png", TlsResponse::bytes(200, "png", {{"Content-Type", "image/png"}}));
  serve("/empty", TlsResponse::bytes(200, "", {{"Content-Type", "image/png"}}));
  TlsResponse slow;
  slow.headers = {{"Content-Type", "image/png"}};
  slow.body = {{"a", 0ms}, {"b", 900ms}};
  serve("/slow", slow);

  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", args("/a.png")), ok(data_url("image/png", "png")));
  // No account: nothing cached, so the second fetch goes out again.
  EXPECT_EQ(harness_.invoke("desktop_fetch_remote_image_data_url", args("/a.png")), ok(data_url("image/png", "png")));
  EXPECT_EQ(server_.request_count(), 2u);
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
  const std::string digest = " " + tamsu::core::text::sha256_hex("webp") + "\n";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto first = harness_.invoke("desktop_fetch_blob_emoji_data_url",
                               args("/e.webp", ",\"expectedSha256\":" + nlohmann::json(upper).dump()));
  EXPECT_EQ(first, ok(data_url("image/webp", "webp")));
  fs::path folder = dir_ / "cache" / "blob-emoji-v1";
  fs::path entry =
      cache::remote_image_cache_entry_path(folder, server_.url("/e.webp", "img.test"), cache::BLOB_EMOJI_CACHE_POLICY);
  for (int i = 0; i < 300 && !fs::exists(entry); ++i) std::this_thread::sleep_for(10ms);
  auto again = harness_.invoke("desktop_fetch_blob_emoji_data_url",
                               args("/e.webp", ",\"expectedSha256\":" + nlohmann::json(digest).dump()));
  EXPECT_EQ(again, first);
  EXPECT_EQ(server_.request_count(), 1u);  // the second came from the cache

  EXPECT_EQ(harness_.invoke("desktop_fetch_blob_emoji_data_url",
                            args("/e.webp", ",\"expectedSha256\":\"" + std::string(63, 'a') + "\"")),
            err("Remote image SHA-256 is invalid."));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(harness_.invoke("desktop_fetch_blob_emoji_data_url",
                            args("/e.webp", ",\"expectedSha256\":\"" + std::string(64, 'a') + "\"")),
            err("Remote image response failed integrity validation."));
}

TEST_F(MediaCommandsTest, LinkPreviewsReadThePageWhenTheNativeAttemptHasNothing) {
  const std::string page =
      "<html><head><meta property=\"og:title\" content=\"A &amp; B\">"
      "<meta property=\"og:image\" content=\"/pic.png\"></head></html>";
  serve("/page", TlsResponse::bytes(200, page, {{"Content-Type", "text/html; charset=utf-8"}}));
  serve("/xhtml", TlsResponse::bytes(200, "<title>x</title>", {{"Content-Type", "Application/XHTML+XML"}}));
  serve("/text", TlsResponse::bytes(200, "<title>x</title>", {{"Content-Type", "text/plain"}}));
  serve("/exact",
        TlsResponse::bytes(200, std::string(link_preview::kMaxPageBytes, ' '), {{"Content-Type", "text/html"}}));
  TlsResponse over =
      TlsResponse::bytes(200, std::string(link_preview::kMaxPageBytes + 1, ' '), {{"Content-Type", "text/html"}});
  over.chunked = true;
  serve("/over", over);
  serve("/bad", TlsResponse::bytes(200, "<title>caf\xe9</title>", {{"Content-Type", "text/html"}}));

  const std::string image = server_.url("/pic.png", "img.test");
  const std::string html_record =
      "{\"title\":\"A & B\",\"description\":null,\"imageUrl\":" + nlohmann::json(image).dump() +
      ",\"imageDataUrl\":null,\"siteName\":null}";
  for (std::optional<std::string> native :
       {std::optional<std::string>{}, std::optional<std::string>{"{}"}, std::optional<std::string>{"not json"}}) {
    native_answer_ = native;
    EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", args("/page")), ok(html_record));
  }
  EXPECT_EQ(native_asked_.back(), server_.url("/page", "img.test"));
  const std::string empty =
      "{\"title\":null,\"description\":null,\"imageUrl\":null,\"imageDataUrl\":null,\"siteName\":null}";
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", args("/exact")), ok(empty));
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", args("/over")),
            err("Link preview page is larger than 256 KB."));
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", args("/text")),
            err("Link preview URL did not return HTML."));
  EXPECT_TRUE(harness_.invoke("desktop_fetch_link_preview_metadata", args("/xhtml")).ok);
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", args("/bad")).body.substr(0, 17),
            "{\"title\":\"caf\xef\xbf\xbd\"");
}

TEST_F(MediaCommandsTest, ANativeTitleIsTheWholeAnswer) {
  native_answer_ = "{\"title\":\"Native\",\"description\":\"dropped\",\"extra\":1}";
  EXPECT_EQ(
      harness_.invoke("desktop_fetch_link_preview_metadata", args("/page")),
      ok("{\"title\":\"Native\",\"description\":null,\"imageUrl\":null,\"imageDataUrl\":null,\"siteName\":null}"));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", "{\"url\":\"http://img.test/\"}"),
            err("Avatar image URL must use HTTPS."));
  EXPECT_EQ(native_asked_.size(), 1u);
}

// The only page fetch is the pinned one: a lookup that passed does not let a
// second answer of the resolver reach another address.
TEST(LinkPreviewPinnedFetchTest, ARebindingResolverGetsNoRequestThrough) {
  FakeTlsServer server;
  server.on("/page", [](const auto&) {
    return TlsResponse::bytes(200, "<title>x</title>", {{"Content-Type", "text/html"}});
  });
  ImageNetworkOptions o = loopback_options(server);
  auto calls = std::make_shared<std::atomic<int>>(0);
  o.resolver = [calls](const std::string&,
                       std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
    IpAddress ip = (*calls)++ == 0 ? IpAddress::v4(127, 0, 0, 2) : kLoopback;
    return std::vector<SocketAddress>{{ip, port}};
  };
  o.is_public = [](const IpAddress& ip) { return ip == IpAddress::v4(127, 0, 0, 2); };
  ImageNetwork network(o);
  auto slots = std::make_shared<canonical_sessions::database_jobs::JobSlots>(4);
  CommandHarness harness([&](shell::CommandRegistry& r) {
    link_preview::register_commands(
        r, link_preview::LinkPreviewServices{network, slots, [](const std::string&) { return std::nullopt; }});
  });
  auto answer = harness.invoke("desktop_fetch_link_preview_metadata",
                               "{\"url\":" + nlohmann::json(server.url("/page", "img.test")).dump() + "}");
  EXPECT_EQ(answer, err("Avatar image URL must resolve only to public addresses."));
  EXPECT_GE(calls->load(), 2);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::remote_image
