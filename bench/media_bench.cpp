// Desktop media: a remote image from a warm cache (digests and Base64
// included), downloads through the pinned client pool beside one bare client
// that keeps its connection, and the link-preview scan of a large page.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/http/client.hpp"
#include "tamsu/desktop/link_preview/metadata.hpp"
#include "tamsu/desktop/remote_image/commands.hpp"
#include "tamsu/testing/fake_tls_server.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using namespace tamsu::desktop::remote_image;
using tamsu::testing::FakeTlsServer;
using tamsu::testing::TlsResponse;
using tamsu::tools::web::IpAddress;

ImageNetworkOptions loopback(const FakeTlsServer& server) {
  ImageNetworkOptions o;
  o.resolver = [](const std::string&, std::uint16_t port) -> std::variant<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{{IpAddress::v4(127, 0, 0, 1), port}};
  };
  o.is_public = [](const IpAddress& ip) { return ip == IpAddress::v4(127, 0, 0, 1); };
  o.ca_file = server.ca_file();
  return o;
}

// Times a fetch after a first one has filled the cache. The directory is declared before the
// override that points to it, so the override is undone first on the way out.
void BM_RemoteImageFromWarmCache(benchmark::State& state) {
  tamsu::testing::TempDir dir("media-bench");
  tamsu::core::env::ScopedOverride app_data("APP_DATA_DIR", dir.path().string());
  FakeTlsServer server;
  // Filler bytes, not a decodable picture; only the content type calls it a PNG.
  const std::string png(64 * 1024, 'p');
  server.on("/e.png", [&](const auto&) { return TlsResponse::bytes(200, png, {{"Content-Type", "image/png"}}); });
  ImageNetwork network(loopback(server));
  asio::io_context io;
  auto fetch = [&] {
    auto done = asio::co_spawn(io,
                               fetch_remote_image_data_url(network, server.url("/e.png", "img.test"), std::nullopt,
                                                           cache::NOTO_PREVIEW_CACHE_POLICY),
                               asio::use_future);
    // A finished run() leaves the context stopped. Without the restart the next run() would return
    // at once and get() would wait forever on a coroutine that never ran.
    io.restart();
    io.run();
    return done.get();
  };
  fetch();  // warms the cache
  for (auto _ : state) benchmark::DoNotOptimize(fetch());
  // One request in total means the warming fetch alone reached the server; a higher count would
  // mean the loop had timed downloads.
  if (server.request_count() != 1) state.SkipWithError("the cache was not used");
}
BENCHMARK(BM_RemoteImageFromWarmCache)->Unit(benchmark::kMicrosecond);

// Built on first use and shared by both download benchmarks, so they move the same 1 MiB body.
const std::string& mib_image() {
  static const std::string image(1024 * 1024, 'i');
  return image;
}

void serve_image(FakeTlsServer& server) {
  server.on("/big.png", [](const auto&) {
    return TlsResponse::bytes(200, mib_image(), {{"Content-Type", "image/png"}});
  });
}

// One iteration is fifty downloads in a row, about 50 MiB, so the reported time is for all fifty.
// The URL is validated once, outside the timed loop; std::get throws if validation returned a
// failure instead.
void BM_FiftyDownloadsThroughThePool(benchmark::State& state) {
  FakeTlsServer server;
  serve_image(server);
  ImageNetwork network(loopback(server));
  auto url = std::get<tamsu::tools::web::Url>(validated_remote_image_url(server.url("/big.png", "img.test")));
  tamsu::core::CancellationToken never;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      // The deadline is computed anew for each download, giving each its own 15 seconds instead of
      // one limit for the fifty.
      auto payload =
          network.download_remote_image(url, std::nullopt, std::nullopt,
                                        Deadline{std::chrono::steady_clock::now() + std::chrono::seconds(15)}, never);
      if (failure_of(payload)) state.SkipWithError(failure_of(payload)->c_str());
    }
  }
}
BENCHMARK(BM_FiftyDownloadsThroughThePool)->Unit(benchmark::kMillisecond);

// The baseline for the pool: same image and same count, with one client created before the timed
// loop so that its connection can serve every request.
void BM_FiftyDownloadsOnOneBareClient(benchmark::State& state) {
  FakeTlsServer server;
  serve_image(server);
  tamsu::core::http::HttpClientOptions options;
  options.ca_file = server.ca_file();
  tamsu::core::http::HttpClient client(options);
  tamsu::core::CancellationToken never;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      tamsu::core::http::HttpRequest request;
      request.url = server.url("/big.png");
      auto sent = client.send(request, never);
      if (!sent) {
        state.SkipWithError(sent.error().message().c_str());
        // Leaves the fifty; the outer loop then ends too, because the state is marked as skipped.
        break;
      }
      std::string body;
      // The body is drained to its end before the next request, and returning true asks for the
      // next piece. Collecting it in a string makes this side hold the full image as well.
      sent.response().read_body([&](std::string_view piece) {
        body.append(piece);
        return true;
      });
      benchmark::DoNotOptimize(body);
    }
  }
}
BENCHMARK(BM_FiftyDownloadsOnOneBareClient)->Unit(benchmark::kMillisecond);

// Puts og:title behind all the other tags, so a scan must pass them to find it, and the entities
// give it text to decode. Paragraphs are added until the page reaches `bytes`, so the result is
// slightly longer than asked; if the head alone is that long, the body stays empty.
std::string page_with_meta_tags(std::size_t bytes, int tags) {
  std::string page = "<html><head><title>Bench page</title>";
  for (int i = 0; i < tags; ++i) {
    page +=
        "<meta property=\"og:other" + std::to_string(i) + "\" content=\"value &amp; more " + std::to_string(i) + "\">";
  }
  page += "<meta property=\"og:title\" content=\"The title\"></head><body>";
  while (page.size() < bytes) page += "<p>Some text of the body, with <b>markup</b> &amp; entities.</p>\n";
  return page + "</body></html>";
}

// The argument is in KiB: 256 asks for a page of at least 262144 bytes. Page and URL are made
// before the loop, so only the metadata scan is timed.
void BM_LinkPreviewMetadata(benchmark::State& state) {
  const std::string page = page_with_meta_tags(static_cast<std::size_t>(state.range(0)) * 1024, 200);
  auto url = *tamsu::tools::web::Url::parse_whatwg("https://example.com/article");
  for (auto _ : state) benchmark::DoNotOptimize(tamsu::desktop::link_preview::link_preview_metadata(page, url));
}
// Both sizes carry the same 200 tags, so the difference between them comes from the body text.
BENCHMARK(BM_LinkPreviewMetadata)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
