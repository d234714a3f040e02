#include "tamsu/testing/private_display.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tamsu/core/env.hpp"

namespace tamsu::testing {

namespace {

pid_t g_server = -1;
pid_t g_gl_server = -1;

void stop_servers() {
  for (pid_t* server : {&g_server, &g_gl_server}) {
    if (*server > 0) {
      ::kill(*server, SIGTERM);
      ::waitpid(*server, nullptr, 0);
      *server = -1;
    }
  }
}

// Xvfb writes the display number it took to `-displayfd` once it accepts clients.
// `glx`: the server offers GL, through Mesa's software renderer.
std::string start_xvfb(bool glx, pid_t& server, const std::string& screen = "1920x1200x24") {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb failed");
  std::string program;
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) throw std::runtime_error("Xvfb is not installed (the xvfb package)");
  const std::string fd = std::to_string(report[1]);
  // Without GLX: the server then loads no GL driver (and its LLVM), which
  // took most of its start; GTK and WebKit draw in software here either way.
  std::vector<const char*> argv = {program.c_str(), "-displayfd", fd.c_str(), "-nolisten",
                                   "tcp",           "-screen",    "0",        screen.c_str()};
  if (!glx) argv.insert(argv.end(), {"-extension", "GLX"});
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork for Xvfb failed");
  if (pid == 0) {
    // The server ends with the test program, even when it is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::fcntl(report[1], F_SETFD, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(report[1]);
  server = pid;
  static const bool stopped_at_exit = (std::atexit(stop_servers), true);
  (void)stopped_at_exit;
  std::string number;
  char c;
  pollfd p{report[0], POLLIN, 0};
  // A server that has not answered in this long will not (it exited, or the machine is stuck).
  while (::poll(&p, 1, 20000) == 1 && ::read(report[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(report[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  return ":" + number;
}

}  // namespace

const std::string& private_display() {
  static const std::string display = [] {
    std::string name = start_xvfb(false, g_server);
    core::env::set("DISPLAY", name);
    core::env::remove("WAYLAND_DISPLAY");
    core::env::set("GDK_BACKEND", "x11");
    core::env::set("NO_AT_BRIDGE", "1");
    return name;
  }();
  return display;
}

const std::string& private_gl_display() {
  static const std::string display = start_xvfb(true, g_gl_server);
  return display;
}

PrivateScreen::PrivateScreen(int width, int height) {
  name_ = start_xvfb(false, server_, std::to_string(width) + "x" + std::to_string(height) + "x24");
}

PrivateScreen::~PrivateScreen() {
  ::kill(server_, SIGTERM);
  ::waitpid(server_, nullptr, 0);
}

int private_display_server() { return g_server; }

}  // namespace tamsu::testing
