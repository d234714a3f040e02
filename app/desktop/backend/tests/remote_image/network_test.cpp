#include "tamsu/desktop/remote_image/network.hpp"
#include "tamsu/core/text/digest.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/fake_http_server.hpp"
#include "tamsu/testing/fake_tls_server.hpp"

namespace tamsu::desktop::remote_image {
namespace {

using namespace std::chrono_literals;
using tamsu::desktop::Checked;
using tamsu::desktop::failure_of;
using tamsu::testing::FakeTlsServer;
using tamsu::testing::TlsResponse;
using tamsu::tools::web::IpAddress;
using tamsu::tools::web::Url;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

// "img.test" is 127.0.0.1, and only 127.0.0.1 is admitted (the real rule
// refuses loopback).
class RemoteImageNetworkTest : public ::testing::Test {
 protected:
  // The resolver holds `this`, so a network built from these options must not outlive the fixture.
  // The function reads the server's certificate file, so `server_` has to exist already.
  ImageNetworkOptions options() {
    ImageNetworkOptions o;
    o.resolver = [this](const std::string& host,
                        std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
      ++lookups;
      if (host == "img.test") return std::vector<SocketAddress>{{kLoopback, port}};
      // One address is admitted and one is private. Such a host must be refused as a whole, not
      // used through its admitted address.
      if (host == "mixed.test")
        return std::vector<SocketAddress>{{kLoopback, port}, {IpAddress::v4(10, 0, 0, 1), port}};
      return std::string("unknown host");
    };
    o.is_public = [](const IpAddress& ip) { return ip == kLoopback; };
    o.ca_file = server_.ca_file();
    return o;
  }

  // `std::get` throws if validation refuses the address, so only acceptable hosts and paths may be
  // passed.
  Url url(const std::string& path, const std::string& host = "img.test") {
    return std::get<Url>(validated_remote_image_url(server_.url(path, host)));
  }

  // Gives the failure's text, or the media type and the byte count: three bytes of PNG read
  // "image/png 3". The deadline of 5 seconds is wide enough for the responses that have no delay.
  std::string download(const std::string& path, std::optional<std::string> digest = std::nullopt,
                       std::optional<std::string> required = std::nullopt) {
    auto payload = network_.download_remote_image(url(path), digest, required,
                                                  Deadline{std::chrono::steady_clock::now() + 5s}, never_);
    if (auto* failure = failure_of(payload)) return *failure;
    const auto& p = std::get<RemoteImagePayload>(payload);
    return p.media_type + " " + std::to_string(p.bytes.size());
  }

  void serve(const std::string& path, TlsResponse response) {
    // The response is captured by value, so it outlives this call and can be sent more than once.
    server_.on(path, [response](const auto&) { return response; });
  }

  // `network_` is built by `options()`, which uses `server_`, and its resolver counts in
  // `lookups`; both are therefore declared before it.
  FakeTlsServer server_;
  std::atomic<int> lookups{0};
  ImageNetwork network_{options()};
  tamsu::core::CancellationToken never_;
};

TEST_F(RemoteImageNetworkTest, DownloadsUnderTheRules) {
  // The largest body allowed, 2,097,152 bytes; "/exact" has to pass with it.
  const std::string two_mib(kMaxImageBytes, 'x');
  serve("/a.png", TlsResponse::bytes(200, "png", {{"Content-Type", "image/png"}}));
  // The parameter after the semicolon is dropped, the type is lower-cased, and image/jpg becomes
  // image/jpeg.
  serve("/jpg", TlsResponse::bytes(200, "jpg", {{"Content-Type", "IMAGE/JPG; q=1"}}));
  serve("/svg", TlsResponse::bytes(200, "<svg/>", {{"Content-Type", "image/svg+xml"}}));
  serve("/untyped", TlsResponse::bytes(200, "x"));
  serve("/exact", TlsResponse::bytes(200, two_mib, {{"Content-Type", "image/png"}}));
  TlsResponse over = TlsResponse::bytes(200, two_mib + "x", {{"Content-Type", "image/png"}});
  // A chunked response declares no length, so the limit has to take effect while the body is being
  // read. "/declared" sends the same bytes unchunked and must end with the same message.
  over.chunked = true;
  serve("/over", over);
  serve("/declared", TlsResponse::bytes(200, two_mib + "x", {{"Content-Type", "image/png"}}));
  serve("/missing", TlsResponse::bytes(404, "", {{"Content-Type", "image/png"}}));
  // An empty body is no failure at this level; its size is simply 0.
  serve("/empty", TlsResponse::bytes(200, "", {{"Content-Type", "image/webp"}}));

  struct Case {
    const char* path;
    std::string result;
  } cases[] = {
      {"/a.png", "image/png 3"},
      {"/jpg", "image/jpeg 3"},
      {"/svg", "Avatar URL did not return a supported image."},
      {"/untyped", "Avatar URL did not return a supported image."},
      {"/exact", "image/png 2097152"},
      {"/over", "Avatar image is larger than 2 MB."},
      {"/declared", "Avatar image is larger than 2 MB."},
      {"/missing", "Unable to load avatar image: HTTP status 404 Not Found"},
      {"/empty", "image/webp 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(download(c.path), c.result) << c.path;
  EXPECT_EQ(server_.requests().front().header("User-Agent"), "Tamsu/0.0.2-beta.3");

  EXPECT_EQ(download("/a.png", tamsu::core::text::sha256_hex("png")), "image/png 3");
  // The type and size are fine, but the digest is that of other bytes.
  EXPECT_EQ(download("/a.png", tamsu::core::text::sha256_hex("gif")),
            "Remote image response failed integrity validation.");
  // image/png is supported in general, but here the caller demands another type.
  EXPECT_EQ(download("/a.png", std::nullopt, "image/webp"), "Remote image response type did not match the catalog.");
}

TEST_F(RemoteImageNetworkTest, FollowsRedirectsByHand) {
  serve("/a.png", TlsResponse::bytes(200, "png", {{"Content-Type", "image/png"}}));
  // The chain uses three forms of Location: a relative name, an absolute path and a full address.
  // From "/one" it takes three redirects to reach the image, which is allowed; "/zero" puts a
  // fourth in front and is refused.
  serve("/one", TlsResponse::bytes(302, "", {{"Location", "two"}}));
  serve("/two", TlsResponse::bytes(301, "", {{"Location", "/three"}}));
  serve("/three", TlsResponse::bytes(307, "", {{"Location", server_.url("/a.png", "img.test")}}));
  serve("/zero", TlsResponse::bytes(302, "", {{"Location", "/one"}}));
  // A 304 falls among the redirect statuses, and without a Location it is an error of its own.
  serve("/unchanged", TlsResponse::bytes(304, ""));
  // These three show that every target is checked again. Plain HTTP and the literal private
  // address fail when the address is validated; mixed.test passes that and fails once it is
  // resolved, hence the different messages.
  serve("/plain", TlsResponse::bytes(302, "", {{"Location", "http://img.test/a.png"}}));
  serve("/private", TlsResponse::bytes(302, "", {{"Location", "https://10.0.0.5/a.png"}}));
  serve("/elsewhere", TlsResponse::bytes(302, "", {{"Location", server_.url("/a.png", "mixed.test")}}));

  EXPECT_EQ(download("/one"), "image/png 3");
  EXPECT_EQ(download("/zero"), "Avatar image redirected too many times.");
  EXPECT_EQ(download("/unchanged"), "Avatar image redirect is missing a valid location.");
  EXPECT_EQ(download("/plain"), "Avatar image URL must use HTTPS.");
  EXPECT_EQ(download("/private"), "Avatar image URL must use a public host.");
  EXPECT_EQ(download("/elsewhere"), "Avatar image URL must resolve only to public addresses.");
}

TEST_F(RemoteImageNetworkTest, ResolvesOnlyToAdmittedAddresses) {
  // Joins the addresses with a blank after each, so the expected texts end in one.
  auto resolved = [&](const std::string& text) -> std::string {
    auto addresses = network_.resolve_public_remote_image_addrs(std::get<Url>(validated_remote_image_url(text)));
    if (auto* failure = failure_of(addresses)) return *failure;
    std::string out;
    for (const auto& a : std::get<std::vector<SocketAddress>>(addresses))
      out += a.ip.to_string() + ":" + std::to_string(a.port) + " ";
    return out;
  };
  // Without a port in the address, HTTPS gives 443; an explicit port is carried over to each
  // resolved address.
  EXPECT_EQ(resolved("https://img.test/x"), "127.0.0.1:443 ");
  EXPECT_EQ(resolved("https://img.test:8443/x"), "127.0.0.1:8443 ");
  EXPECT_EQ(resolved("https://mixed.test/x"), "Avatar image URL must resolve only to public addresses.");
  EXPECT_EQ(resolved("https://nowhere.test/x"), "Unable to resolve avatar image host: unknown host");
  // The brackets go to the resolver, which knows no such name.
  EXPECT_EQ(resolved("https://[2a00::1]/x"), "Unable to resolve avatar image host: unknown host");

  // The real rule refuses loopback whatever the name.
  ImageNetworkOptions real_rule = options();
  real_rule.is_public = is_public_remote_ip;
  ImageNetwork real(real_rule);
  auto local = real.resolve_public_remote_image_addrs(std::get<Url>(validated_remote_image_url("https://img.test/")));
  ASSERT_NE(failure_of(local), nullptr);
  EXPECT_EQ(*failure_of(local), "Avatar image URL must resolve only to public addresses.");
}

TEST_F(RemoteImageNetworkTest, PoolsSixteenClientsByOriginAndAddresses) {
  // Asks for a client with ready-made addresses, so the test's resolver has no part in it. Each
  // port is another origin and so another pool entry.
  auto key_of = [&](int port) {
    Url u = std::get<Url>(validated_remote_image_url("https://img.test:" + std::to_string(port) + "/"));
    std::vector<SocketAddress> addresses{{IpAddress::v4(8, 8, 4, 4), static_cast<std::uint16_t>(port)},
                                         {IpAddress::v4(8, 8, 8, 8), static_cast<std::uint16_t>(port)}};
    EXPECT_EQ(failure_of(network_.pooled_remote_image_client(u, addresses)), nullptr);
  };
  for (int port = 1; port <= 16; ++port) key_of(port);
  // The key is the origin with its port, followed by the addresses. The front of the list is the
  // client that has gone unused the longest.
  EXPECT_EQ(network_.pool_keys().front(), "https://img.test:1:8.8.4.4:1,8.8.8.8:1");
  key_of(1);  // used again: now the most recent
  key_of(17);
  auto keys = network_.pool_keys();
  ASSERT_EQ(keys.size(), 16u);
  // After ports 1 to 16, using 1 again moves it to the back and leaves 2 in front. Adding 17 then
  // pushes out 2, so 3 leads, 17 is last and 1 stands just before it.
  EXPECT_EQ(keys.front(), "https://img.test:3:8.8.4.4:3,8.8.8.8:3");
  EXPECT_EQ(keys[keys.size() - 2], "https://img.test:1:8.8.4.4:1,8.8.8.8:1");
}

// The connection goes straight to the pinned address: the proxy variables
// are not followed (a proxy would make the checked address meaningless).
TEST_F(RemoteImageNetworkTest, NeverGoesThroughAProxy) {
  // A listening server rather than a dead address, so even a connection without a request would be
  // counted.
  tamsu::testing::FakeHttpServer proxy;
  tamsu::core::env::ScopedOverride https_proxy("https_proxy", proxy.base_url());
  tamsu::core::env::ScopedOverride all_proxy("ALL_PROXY", proxy.base_url());
  serve("/a.png", TlsResponse::bytes(200, "png", {{"Content-Type", "image/png"}}));
  EXPECT_EQ(download("/a.png"), "image/png 3");
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(proxy.connections_accepted(), 0u);
}

// Each socket is checked again as it opens: an address the rule refuses by
// then gets no connection.
TEST_F(RemoteImageNetworkTest, ChecksEverySocketAsItOpens) {
  auto o = options();
  // One admission in all: the check after resolving takes the counter from 1 to 0 and passes, and
  // the next check, at the socket, finds 0 and refuses. The counter is shared because copies of
  // the rule must count together.
  auto admitted = std::make_shared<std::atomic<int>>(1);
  o.is_public = [admitted](const IpAddress& ip) { return ip == kLoopback && (*admitted)-- > 0; };
  // The fixture's network already has its own rule, so this one needs a network of its own.
  ImageNetwork network(o);
  serve("/a.png", TlsResponse::bytes(200, "png", {{"Content-Type", "image/png"}}));
  auto payload = network.download_remote_image(url("/a.png"), std::nullopt, std::nullopt,
                                               Deadline{std::chrono::steady_clock::now() + 5s}, never_);
  ASSERT_NE(failure_of(payload), nullptr);
  // The wording is that of a failed connection, which shows that resolving had gone through.
  EXPECT_TRUE(failure_of(payload)->starts_with("Unable to load avatar image: ")) << *failure_of(payload);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RemoteImageNetworkTest, ABodyPastTheDeadlineTimesOut) {
  TlsResponse slow;
  slow.headers = {{"Content-Type", "image/png"}};
  // The headers and the first byte arrive in time, and the second piece comes 800 ms later, past
  // the deadline of 300 ms. The limit therefore covers the body as well as the start of the
  // response.
  slow.body = {{"a", 0ms}, {"b", 800ms}};
  serve("/slow", slow);
  bool timed_out = false;
  // The last argument reports a timeout apart from the failure's text, so a caller can tell it
  // from other failures without comparing messages.
  auto payload = network_.download_remote_image(url("/slow"), std::nullopt, std::nullopt,
                                                Deadline{std::chrono::steady_clock::now() + 300ms}, never_, &timed_out);
  EXPECT_NE(failure_of(payload), nullptr);
  EXPECT_TRUE(timed_out);
}

}  // namespace
}  // namespace tamsu::desktop::remote_image
