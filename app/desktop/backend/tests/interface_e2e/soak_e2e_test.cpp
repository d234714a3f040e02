// The long run's short form: three windows of three accounts for two
// minutes, each fault once (a 503, a dropped request, a sync page stalled
// past the client's wait, every socket dropped, a new device of an account),
// one window reloaded and one killed mid-send and started again; nothing is
// lost, doubled or out of order, and every window catches up.
#include <gtest/gtest.h>

#include "soak.hpp"

namespace tamsu::desktop::interface_e2e {
namespace {

TEST(SoakEndToEnd, ThreeWindowsForTwoMinutesWithEachFaultOnceLoseNothing) {
  interface_e2e::soak::Options options;
  options.duration = std::chrono::seconds(120);
  options.verbose = tamsu::core::env::get("TAMSU_SOAK_VERBOSE").value_or("") == "1";
  const interface_e2e::soak::Figures figures = interface_e2e::soak::Run(options).go();
  interface_e2e::soak::print(figures, stderr);
  EXPECT_TRUE(figures.problems.empty());
  EXPECT_GT(figures.sent, 20);
  EXPECT_EQ(figures.faults, 5);
  interface_e2e::soak::expect_sound(figures);
}

}  // namespace
}  // namespace tamsu::desktop::interface_e2e
