#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/private_display.hpp"

namespace tamsu::testing {
namespace {

// Whether an X client can connect to display ":N" over its local socket.
bool accepts_clients(const std::string& display) {
  const std::string socket_path = "/tmp/.X11-unix/X" + display.substr(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

TEST(PrivateDisplay, StartsOneServerThatAcceptsClientsAndPointsDisplayAtIt) {
  const std::string& display = private_display();
  ASSERT_EQ(display.front(), ':');
  EXPECT_EQ(core::env::get("DISPLAY"), display);
  EXPECT_EQ(core::env::get("GDK_BACKEND"), "x11");
  EXPECT_TRUE(accepts_clients(display));
  EXPECT_EQ(&private_display(), &display);  // started once
}

// The display with GL is a server of its own, and DISPLAY keeps naming the plain one.
TEST(PrivateDisplay, TheDisplayWithGlIsAnotherServerAndLeavesDisplayAlone) {
  const std::string& plain = private_display();
  const std::string& gl = private_gl_display();
  EXPECT_NE(gl, plain);
  EXPECT_TRUE(accepts_clients(gl));
  EXPECT_EQ(core::env::get("DISPLAY"), plain);
  EXPECT_EQ(&private_gl_display(), &gl);
}

}  // namespace
}  // namespace tamsu::testing
