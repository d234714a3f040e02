// The long run's short form: three windows of three accounts for two
// minutes, each fault once (a 503, a dropped request, a sync page stalled
// past the client's wait, every socket dropped, a new device of an account),
// one window reloaded and one killed while its picture goes up and started
// again; nothing is lost, doubled or out of order, the killed message shows
// failed with Retry, and every window catches up.
#include <gtest/gtest.h>

#include "soak.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

TEST(SoakEndToEnd, ThreeWindowsForTwoMinutesWithEachFaultOnceLoseNothing) {
  interface_e2e::soak::Options options;
  options.duration = std::chrono::seconds(120);
  options.verbose = tamsu::core::env::get("TAMSU_SOAK_VERBOSE").value_or("") == "1";
  options.kill_during_upload = true;
  const interface_e2e::soak::Figures figures = interface_e2e::soak::Run(options).go();
  interface_e2e::soak::print(figures, stderr);
  EXPECT_TRUE(figures.problems.empty());
  EXPECT_GT(figures.sent, 20);
  EXPECT_EQ(figures.faults, 5);
  EXPECT_GE(figures.failed_shown, 1);
  interface_e2e::soak::expect_sound(figures);
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
