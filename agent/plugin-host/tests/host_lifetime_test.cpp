// How long node lives: closing the host, the agent killed outright, and a
// host started on a thread that ends.

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>

#include "host_fixture.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/core/fs/unique_fd.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/process_state.hpp"

namespace tamsu::plugin_host::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Loads, then keeps node's event loop busy for good; SIGTERM is handled (and
// never gets its turn).
constexpr const char* kBusyPlugin = R"(
  process.on('SIGTERM', () => {});
  module.exports = () => { setImmediate(() => { for (;;) {} }); };)";

// Looks at the process before the clock, so even a limit of zero gets one check; after that it
// polls every 10 ms.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (tamsu::testing::process_alive(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads byte by byte so that nothing past the line feed is consumed. End of file or a read error
// also ends the line, which gives an empty string if nothing came.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST_F(HostTest, ClosingTheHostTermsNodeAndKillsItAfterTheGrace) {
  struct Case {
    const char* name;
    std::string plugin;
    bool marker;  // the SIGTERM handler ran
    // The bounds sit around the 800 ms grace set below: a willing node has to be done before 750
    // ms, a busy one has to take at least 750 ms, so the two ranges cannot overlap.
    std::chrono::milliseconds at_least, below;
  };
  auto marker = dir_ / "terminated";
  const std::vector<Case> cases = {
      {"a node that ends on SIGTERM is given the time to",
       "process.on('SIGTERM', () => { require('fs').writeFileSync(" + nlohmann::json(marker.string()).dump() +
           ", 'x'); process.exit(0); });\nmodule.exports = () => {};",
       true, 0ms, 750ms},
      {"a busy node is killed once the grace is over", kBusyPlugin, false, 750ms, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its marker behind, which would make the busy node look as if its
    // handler had run.
    std::filesystem::remove(marker);
    PluginHostLimits limits;
    limits.close_grace = 800ms;
    auto host = start({write("p.js", c.plugin)}, limits);
    int pid = host.pid();
    std::this_thread::sleep_for(100ms);  // the busy loop has begun
    auto before = Clock::now();
    // Assigning an empty host drops the running one. The checks after it do not poll, so the
    // assignment itself must wait until node has ended.
    host = PluginHost();
    auto took = Clock::now() - before;
    EXPECT_FALSE(tamsu::testing::process_alive(pid));
    EXPECT_EQ(std::filesystem::exists(marker), c.marker);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(HostTest, ABusyNodeEndsWithAnAgentThatIsKilledOutright) {
  auto plugin = write("busy.js", kBusyPlugin);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The agent is killed without dropping its host: the script's folder must be gone already.
  auto tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  // Set before the fork, so the child inherits it and its script folder goes under tmp, where the
  // last check looks.
  core::env::ScopedOverride tmpdir("TMPDIR", tmp.string());
  // The child reports node's pid and then sleeps in pause() for good, so its host is still open
  // when SIGKILL arrives and no destructor gets to run.
  pid_t agent = tamsu::testing::fork_child([&] {
    auto host = start({plugin});
    core::fs::write_all(write_end.get(), std::to_string(host.pid()) + "\n");
    for (;;) ::pause();
  });
  ASSERT_GT(agent, 0);
  // With this copy still open, read_line() could never see end of file if the child died before
  // writing.
  write_end.reset();
  // An empty line turns into 0 here, which the next check rejects before 0 could reach kill() as a
  // pid.
  int node = std::atoi(read_line(read_end.get()).c_str());
  ASSERT_GT(node, 0);
  // Gives the plugin's endless loop time to begin. From then on node's event loop cannot notice
  // that the agent is gone.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tamsu::testing::process_alive(node));
  ::kill(agent, SIGKILL);
  // Death by signal is expected in the shell's form, here 128 + 9 = 137.
  EXPECT_EQ(tamsu::testing::wait_exit(agent), 128 + SIGKILL);
  // node is the agent's child and not this process's, so it can only be polled, not waited for.
  EXPECT_TRUE(gone_within(node, 2000ms));
  ::kill(node, SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// On Linux a parent-death signal follows the thread that forked, not the whole process. A node
// started directly from a short-lived thread with such a signal would die with that thread.
TEST_F(HostTest, AHostStartedOnAThreadThatEndsLivesOn) {
  auto plugin = write("p.js", R"(
    module.exports = (api) => {
      api.registerTool({ name: 'pid', description: '', parameters: {}, execute: () => ({ pid: process.pid }) });
    };)");
  PluginHost host;
  // join() comes before the later run(), so io_ is not run by two threads at once.
  std::thread([&] { host = start({plugin}); }).join();
  // Leaves time for a signal caused by the thread's end to take effect before node is checked.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(tamsu::testing::process_alive(host.pid()));
  auto call = host.execute_tool("pid", "c1", nlohmann::json::object());
  EXPECT_EQ(run(std::move(call)), (nlohmann::json{{"pid", host.pid()}}));
}

}  // namespace
}  // namespace tamsu::plugin_host::testing
