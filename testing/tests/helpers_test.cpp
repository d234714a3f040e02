/*
 * Checks the test helpers by running them on real child processes, real folders and a hand-driven
 * clock. Process results come back as one integer: the exit code, or 128 plus the signal number
 * when a signal ended the child. Two DISABLED_ tests serve as the bodies of helper processes; the
 * tests after them start these by full name through run_helper, steer them with environment
 * variables and judge the exit status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RunInChildren, ReportsEachFailedChildByIndex) {
  auto failures = run_in_children(4, [](int i) {
    if (i == 1) throw std::runtime_error("writer gave up");
    // _exit leaves no exception text to report, so this child's entry carries its exit code
    // instead.
    if (i == 3) ::_exit(7);
  });
  EXPECT_THAT(failures, ElementsAre("child 1: writer gave up", "child 3: exit 7"));
  EXPECT_THAT(run_in_children(3, [](int) {}), IsEmpty());
}

TEST(ForkChild, ExitCodeIsTheBodysResultOrTheSignal) {
  EXPECT_EQ(wait_exit(fork_child([] { return 5; })), 5);
  EXPECT_EQ(wait_exit(fork_child([] {})), 0);
  // The explicit int return type is needed because a lambda that only throws would otherwise
  // deduce void.
  EXPECT_EQ(wait_exit(fork_child([]() -> int { throw std::runtime_error("x"); })), 1);
  pid_t sleeper = fork_child([] { ::pause(); });
  ASSERT_GT(sleeper, 0);
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(wait_exit(sleeper), 128 + SIGKILL);
}

// Run only by the test below: passes when the inherited variable and the
// given one agree, and ends by SIGKILL when asked to.
TEST(HelperProcess, DISABLED_ChecksItsEnvironment) {
  const std::optional<std::string> given = core::env::get("TAMSU_TEST_GIVEN");
  if (given == "kill") std::raise(SIGKILL);
  EXPECT_EQ(core::env::get("TAMSU_TEST_INHERITED"), given);
}

TEST(HelperProcess, RunsOneHelperTestOfThisProgramWithTheEnvironment) {
  // Set in this process, so the helper can see it only by inheritance, while the other variable is
  // passed explicitly. Blue against blue passes with 0; blue against red fails with 1.
  core::env::ScopedOverride inherited("TAMSU_TEST_INHERITED", "blue");
  const std::string helper = "HelperProcess.DISABLED_ChecksItsEnvironment";
  EXPECT_EQ(run_helper(helper, {{"TAMSU_TEST_GIVEN", "blue"}}), 0);
  EXPECT_EQ(run_helper(helper, {{"TAMSU_TEST_GIVEN", "red"}}), 1);
  EXPECT_EQ(run_helper(helper, {{"TAMSU_TEST_GIVEN", "kill"}}), 128 + SIGKILL);
}

// Run only by the test below: ends without the destructors of its folders,
// one on its stack and one never deleted, by std::exit or, after removing
// them itself, by std::_Exit.
TEST(TempDirAtExit, DISABLED_EndsWithoutItsDestructors) {
  [[maybe_unused]] auto* never_deleted = new TempDir("never-deleted");
  TempDir on_stack("on-stack");
  // std::exit runs exit handlers but does not unwind the stack. std::_Exit skips the handlers too,
  // so that path must call remove_temp_dirs first.
  if (core::env::get("TAMSU_TEST_END") == "exit") std::exit(0);
  remove_temp_dirs();
  std::_Exit(0);
}

TEST(TempDirAtExit, AProcessLeavesNoFolderOfItsOwnYetAForkedChildKeepsItsParents) {
  TempDir temporary("exit-temporary");
  // Helpers inherit this TMPDIR, so a folder they leave behind shows up in the listing below.
  core::env::ScopedOverride tmpdir("TMPDIR", temporary.path().string());
  for (const char* end : {"exit", "_Exit"}) {
    EXPECT_EQ(run_helper("TempDirAtExit.DISABLED_EndsWithoutItsDestructors", {{"TAMSU_TEST_END", end}}), 0) << end;
    EXPECT_THAT(names_in(temporary.path()), IsEmpty()) << end;
  }
  // The child's copy of this process's folder is this process's to remove.
  TempDir parents("parents");
  EXPECT_EQ(wait_exit(fork_child([] { remove_temp_dirs(); })), 0);
  EXPECT_TRUE(std::filesystem::is_directory(parents.path()));
}

TEST(ErrorOf, TextOfTheChosenTypeOnly) {
  EXPECT_EQ(error_of([] { throw std::runtime_error("bad"); }), "bad");
  EXPECT_EQ(error_of([] {}), "");
  EXPECT_THROW(error_of<std::logic_error>([] { throw std::runtime_error("other"); }), std::runtime_error);
}

TEST(FakeClock, MovesOnlyWhenTheTestMovesIt) {
  FakeClock clock(core::time::Instant{100, 600'000'000});
  const auto start = clock.instant();
  // From 100.6 s, two steps of 0.7 s give 101.3 s and then 102.0 s, which tests the carry from
  // nanoseconds into seconds.
  clock.advance(std::chrono::milliseconds(700));
  clock.advance(std::chrono::milliseconds(700));
  EXPECT_EQ(clock.wall(), (core::time::Instant{102, 0}));
  EXPECT_EQ(clock.instant() - start, std::chrono::milliseconds(1400));
  // Setting the wall time backwards must not disturb instant(), so the elapsed time stays at 1400
  // ms.
  clock.set(core::time::Instant{5, 1});
  EXPECT_EQ(clock.wall(), (core::time::Instant{5, 1}));
  EXPECT_EQ(clock.instant() - start, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace tamsu::testing
