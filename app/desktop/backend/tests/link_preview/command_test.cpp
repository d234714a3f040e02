/*
 * Drives the link preview command against a loopback TLS server with a resolver the tests control,
 * so no request leaves the machine. The URL must pass the HTTPS check before the native attempt is
 * asked; a native title ends the command there, and anything less sends it to fetch and parse the
 * page. Most cases go through the command harness and compare whole JSON answers, while the time
 * limit case runs the coroutine on its own loop to watch what is left behind. Request counts,
 * resolver calls and the recorded native URLs show which steps ran.
 */
#include "tamsu/desktop/link_preview/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fake_app.hpp"
#include "remote_image/loopback_network.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_tls_server.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::link_preview {
namespace {

using namespace std::chrono_literals;
using namespace tamsu::desktop;
using namespace tamsu::desktop::remote_image;
using tamsu::desktop::link_preview::DesktopLinkPreviewMetadata;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::desktop::testing::ok;
using tamsu::testing::FakeTlsServer;
using tamsu::testing::TlsResponse;
using tamsu::tools::web::IpAddress;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

// A lookup past its limit is left to finish on the pool. By the time it ends
// the command and its loop may be gone, so it must touch nothing of them: no
// handler of it reaches the loop that ran the command.
TEST(LinkPreviewLimitTest, ALookupPastItsLimitLeavesNothingForTheCommandsLoop) {
  // The resolver blocks on this promise, so the test alone decides when the late lookup ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared and captured by value, as is the future: the pool thread may still use both after the
  // command has ended.
  auto resolved = std::make_shared<std::atomic<bool>>(false);
  ImageNetworkOptions o;
  o.resolver = [released, resolved](const std::string&,
                                    std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
    released.wait();
    *resolved = true;
    return std::vector<SocketAddress>{{kLoopback, port}};
  };
  o.is_public = [](const IpAddress& ip) { return ip == kLoopback; };
  ImageNetwork network(o);
  // Both limits are 50 ms and the resolver cannot return before the release, so the lookup must
  // run past its limit.
  link_preview::LinkPreviewServices services{network, std::make_shared<canonical_sessions::database_jobs::JobSlots>(4),
                                             [](const std::string&) { return std::nullopt; }, 50ms, 50ms};

  asio::io_context io;
  std::optional<Checked<DesktopLinkPreviewMetadata>> answer;
  auto fetch = link_preview::desktop_fetch_link_preview_metadata(services, "https://img.test/page");
  asio::co_spawn(io, std::move(fetch), [&](std::exception_ptr, Checked<DesktopLinkPreviewMetadata> a) { answer = a; });
  // run() returns only when the loop has no work left. The lookup is still blocked here, so this
  // would hang if the lookup kept the loop busy.
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Sentence>(*answer).text, "Link preview host lookup timed out.");

  release.set_value();
  // Waits up to 500 × 10 ms = 5 s for the pool thread to get through the resolver.
  for (int i = 0; i < 500 && !*resolved; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*resolved);
  // A loop that ran out of work stays stopped; without the restart, run_one_for would return 0 at
  // once and prove nothing.
  io.restart();
  // The guard keeps the idle loop waiting the full 300 ms, time enough for a handler posted just
  // after the flag was set to show up.
  auto watching = asio::make_work_guard(io);
  EXPECT_EQ(io.run_one_for(300ms), 0u);
}

// The command on the HTTPS fake, its native attempt answering
// `native_answer_`, with the caches in a temporary APP_DATA_DIR.
class LinkPreviewCommandsTest : public ::testing::Test {
 protected:
  std::string args(const std::string& path) {
    return "{\"url\":" + nlohmann::json(server_.url(path, "img.test")).dump() + "}";
  }
  void serve(const std::string& path, TlsResponse response) {
    server_.on(path, [response](const auto&) { return response; });
  }

  // Member order matters: app_data_ reads dir_, network_ reads server_, and harness_ comes last
  // because its callbacks use the members above it and must be destroyed before them.
  tamsu::testing::TempDir dir_{"link-preview-commands"};
  tamsu::core::env::ScopedOverride app_data_{"APP_DATA_DIR", dir_.path().string()};
  FakeTlsServer server_;
  ImageNetwork network_{remote_image::test::loopback_options(server_)};
  std::shared_ptr<canonical_sessions::database_jobs::JobSlots> native_slots_ =
      std::make_shared<canonical_sessions::database_jobs::JobSlots>(4);
  std::vector<std::string> native_asked_;
  std::optional<std::string> native_answer_;
  CommandHarness harness_{[this](shell::CommandRegistry& r) {
    link_preview::register_commands(r, LinkPreviewServices{network_, native_slots_,
                                                           [this](const std::string& url) {
                                                             native_asked_.push_back(url);
                                                             // Read at each call, so a test can change the native
                                                             // answer after the harness is built.
                                                             return native_answer_;
                                                           },
                                                           1000ms, 1000ms});
  }};
};

TEST_F(LinkPreviewCommandsTest, LinkPreviewsReadThePageWhenTheNativeAttemptHasNothing) {
  // Covers two conversions: the entity in the title becomes "&", and the relative image path is
  // resolved against the page's URL.
  const std::string page =
      "<html><head><meta property=\"og:title\" content=\"A &amp; B\">"
      "<meta property=\"og:image\" content=\"/pic.png\"></head></html>";
  serve("/page", TlsResponse::bytes(200, page, {{"Content-Type", "text/html; charset=utf-8"}}));
  serve("/xhtml", TlsResponse::bytes(200, "<title>x</title>", {{"Content-Type", "Application/XHTML+XML"}}));
  serve("/text", TlsResponse::bytes(200, "<title>x</title>", {{"Content-Type", "text/plain"}}));
  // Exactly at the limit is accepted; one byte more, below, is refused. A page of spaces has no
  // metadata, hence the record of nulls.
  serve("/exact",
        TlsResponse::bytes(200, std::string(link_preview::kMaxPageBytes, ' '), {{"Content-Type", "text/html"}}));
  TlsResponse over =
      TlsResponse::bytes(200, std::string(link_preview::kMaxPageBytes + 1, ' '), {{"Content-Type", "text/html"}});
  // A chunked body declares no length up front, so the limit has to be noticed while the bytes
  // arrive.
  over.chunked = true;
  serve("/over", over);
  serve("/bad", TlsResponse::bytes(200, "<title>caf\xe9</title>", {{"Content-Type", "text/html"}}));

  const std::string image = server_.url("/pic.png", "img.test");
  const std::string html_record =
      "{\"title\":\"A & B\",\"description\":null,\"imageUrl\":" + nlohmann::json(image).dump() +
      ",\"imageDataUrl\":null,\"siteName\":null}";
  // No answer, an object without a title and text that is not JSON each fall back to the page.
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
  // The media type is matched whatever its letter case.
  EXPECT_TRUE(harness_.invoke("desktop_fetch_link_preview_metadata", args("/xhtml")).ok);
  // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, three bytes. The 17 compared are 10 up
  // to the value, 3 for "caf", 3 for the replacement and the closing quote.
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", args("/bad")).body.substr(0, 17),
            "{\"title\":\"caf\xef\xbf\xbd\"");
}

TEST_F(LinkPreviewCommandsTest, ANativeTitleIsTheWholeAnswer) {
  // Only the title survives: the description is answered as null and the unknown key is dropped.
  native_answer_ = "{\"title\":\"Native\",\"description\":\"dropped\",\"extra\":1}";
  EXPECT_EQ(
      harness_.invoke("desktop_fetch_link_preview_metadata", args("/page")),
      ok("{\"title\":\"Native\",\"description\":null,\"imageUrl\":null,\"imageDataUrl\":null,\"siteName\":null}"));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(harness_.invoke("desktop_fetch_link_preview_metadata", "{\"url\":\"http://img.test/\"}"),
            err("Avatar image URL must use HTTPS."));
  // Still one: the http URL was refused before the native attempt was asked.
  EXPECT_EQ(native_asked_.size(), 1u);
}

// The only page fetch is the pinned one: a lookup that passed does not let a
// second answer of the resolver reach another address.
TEST(LinkPreviewPinnedFetchTest, ARebindingResolverGetsNoRequestThrough) {
  FakeTlsServer server;
  server.on("/page", [](const auto&) {
    return TlsResponse::bytes(200, "<title>x</title>", {{"Content-Type", "text/html"}});
  });
  ImageNetworkOptions o = remote_image::test::loopback_options(server);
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
  // At least two calls show that the refusal came from a later lookup, not from the first one.
  EXPECT_GE(calls->load(), 2);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::link_preview
