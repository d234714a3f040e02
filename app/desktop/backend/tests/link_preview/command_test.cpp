#include "tamsu/desktop/link_preview/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tamsu::desktop::link_preview {
namespace {

using namespace std::chrono_literals;
using namespace tamsu::desktop;
using namespace tamsu::desktop::remote_image;
using tamsu::desktop::link_preview::DesktopLinkPreviewMetadata;
using tamsu::tools::web::IpAddress;

const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);

// A lookup past its limit is left to finish on the pool. By the time it ends
// the command and its loop may be gone, so it must touch nothing of them: no
// handler of it reaches the loop that ran the command.
TEST(LinkPreviewLimitTest, ALookupPastItsLimitLeavesNothingForTheCommandsLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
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
  link_preview::LinkPreviewServices services{network, std::make_shared<canonical_sessions::database_jobs::JobSlots>(4),
                                             [](const std::string&) { return std::nullopt; }, 50ms, 50ms};

  asio::io_context io;
  std::optional<Checked<DesktopLinkPreviewMetadata>> answer;
  auto fetch = link_preview::desktop_fetch_link_preview_metadata(services, "https://img.test/page");
  asio::co_spawn(io, std::move(fetch), [&](std::exception_ptr, Checked<DesktopLinkPreviewMetadata> a) { answer = a; });
  io.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Sentence>(*answer).text, "Link preview host lookup timed out.");

  release.set_value();
  for (int i = 0; i < 500 && !*resolved; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*resolved);
  io.restart();
  auto watching = asio::make_work_guard(io);
  EXPECT_EQ(io.run_one_for(300ms), 0u);
}

}  // namespace
}  // namespace tamsu::desktop::link_preview
