// One instance per user on the session bus: a second start hands over to
// the running one, and an update relaunch takes over from it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/identity.hpp"
#include "tamsu/testing/private_display.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::program {
namespace {

using namespace std::chrono_literals;
namespace process = core::process;

// Ends the process group now and reaps its leader: nothing here needs an
// orderly exit, and a Child's own end first waits out a fixed grace.
void end_now(process::Child& child) {
  child.signal_group(SIGKILL);
  child.wait();
}

// A bus of this test's own, and the program started on it.
class BusSession {
 public:
  BusSession() {
    testing::private_display();
    process::Command daemon;
    daemon.program = "dbus-daemon";
    // Listening in this test's folder: the session configuration's own address leaves a socket file in /tmp.
    daemon.args = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                   "--address=unix:dir=" + home_.path().string()};
    bus_ = process::Child::spawn(daemon);
    std::string line;
    char c;
    while (::read(bus_.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
  }
  ~BusSession() { end_now(bus_); }
  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  process::Child start(std::vector<std::string> args) const {
    process::Command command;
    command.program = TAMSU_DESKTOP_BIN;
    command.args = std::move(args);
    command.stdout_mode = process::Stdio::Null;
    command.stderr_mode = process::Stdio::Null;
    // Its working and temporary folders are this test's too.
    command.cwd = home_.path();
    std::filesystem::create_directories(home_.path() / "tmp");
    command.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                           {"HOME", home_.path().string()},
                           {"TMPDIR", (home_.path() / "tmp").string()},
                           {"XDG_DATA_HOME", (home_.path() / "data").string()},
                           {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                           {"TAMSU_EDITION", "local"}};
    return process::Child::spawn(command);
  }

  // Whether the application's name has an owner on the bus.
  bool name_owned() const {
    process::Command call;
    call.program = "gdbus";
    call.args = {"call",
                 "--address",
                 address_,
                 "--dest",
                 "org.freedesktop.DBus",
                 "--object-path",
                 "/org/freedesktop/DBus",
                 "--method",
                 "org.freedesktop.DBus.NameHasOwner",
                 std::string(shell::application_identifier())};
    process::RunOptions options;
    options.timeout = 5s;
    const auto out = process::run(call, options);
    return out.stdout_bytes.find("true") != std::string::npos;
  }

  // Waits for the name's owner on the bus's own signal, not in rounds.
  bool wait_for_name() const {
    process::Command wait;
    wait.program = "gdbus";
    wait.args = {"wait", "--address", address_, "--timeout", "20", std::string(shell::application_identifier())};
    process::RunOptions options;
    options.timeout = 25s;
    const auto out = process::run(wait, options);
    return out.end == process::PumpEnd::Exited && out.status.success();
  }

  bool ready() const { return !address_.empty(); }

 private:
  testing::TempDir home_{"desktop-bus"};
  process::Child bus_;
  std::string address_;
};

TEST(DesktopProgram, ASecondStartHandsOverAndAnUpdateRelaunchTakesOver) {
  BusSession bus;
  ASSERT_TRUE(bus.ready());
  auto first = bus.start({});
  ASSERT_TRUE(bus.wait_for_name());

  // The second start gives its link to the first and ends at once.
  auto second = bus.start({"tamsu:invite/abc"});
  const auto handed = second.wait_for(20s);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->code, 0);
  EXPECT_FALSE(first.try_wait());

  // The relaunched instance replaces the first, which ends as a restart.
  auto relaunched = bus.start({"--tamsu-update-relaunch"});
  const auto replaced = first.wait_for(20s);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->code, shell::kRestartExitCode & 0xff);
  EXPECT_FALSE(relaunched.try_wait());
  EXPECT_TRUE(bus.name_owned());
  end_now(relaunched);
}

}  // namespace
}  // namespace tamsu::desktop::program
