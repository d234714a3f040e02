// The desktop's long run: three accounts on the fake cloud, a group of the
// three and the direct chats between them, the first account on two devices
// (its second window signs in after five minutes), each window sending text
// and pictures at random intervals, windows reloaded at random, one killed
// with SIGKILL mid-send and started again, and the fake cloud answering 503,
// dropping a request's connection, stalling a sync page past the client's
// wait, dropping every open socket and signing in a new device of an
// account at random. At the end: messages sent, faults injected, lost,
// duplicated, out of order, the windows' catch-up after the last fault
// (median, max) and each window's memory at 10 minutes and at the end.
//
// Run by hand, not by CI: `taskset -c 12,13 tamsu_bench_desktop_soak`;
// TAMSU_SOAK_MINUTES sets the length (30), TAMSU_SOAK_SEED the draws (1),
// TAMSU_SOAK_VERBOSE=1 prints each send and fault as it happens.
#include <gtest/gtest.h>

#include "interface_e2e/soak.hpp"

namespace tamsu::desktop {
namespace {

TEST(DesktopSoak, LosesNothingOverTheLongRun) {
  interface_e2e::soak::Options options;
  options.duration = std::chrono::minutes(std::stoi(core::env::get("TAMSU_SOAK_MINUTES").value_or("30")));
  options.seed = static_cast<unsigned>(std::stoul(core::env::get("TAMSU_SOAK_SEED").value_or("1")));
  options.verbose = core::env::get("TAMSU_SOAK_VERBOSE").value_or("") == "1";
  options.second_device = std::chrono::minutes(5);
  options.min_gap_s = 4;
  options.max_gap_s = 16;
  options.fault_every_s = 60;
  options.reload_every_s = 300;
  const interface_e2e::soak::Figures figures = interface_e2e::soak::Run(options).go();
  interface_e2e::soak::print(figures);
  interface_e2e::soak::expect_sound(figures);
}

}  // namespace
}  // namespace tamsu::desktop
