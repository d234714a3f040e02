// Whole-file locks on real files: two openings of one file contend as two
// processes would, a real second process holds and frees a lock, and the
// bounded wait gives up on time.

#include "tamsu/core/fs/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/testing/helper_process.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::core::fs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new opening of `path`: flock belongs to the opening, so two of them in
// one process contend like two processes.
UniqueFd open_lock_file(const std::filesystem::path& path) {
  // O_CLOEXEC matters for the lock too: a started process that inherited this opening would keep
  // the flock alive after the test had closed its own descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw IoError::from_errno(errno);
  return fd;
}

// Waits (at most 10 s) until `path` exists.
bool wait_for_file(const std::filesystem::path& path) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = Clock::now() + 10s;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FileLockTest : public ::testing::Test {
 protected:
  tamsu::testing::TempDir dir_{"file-lock"};
  std::filesystem::path path_ = dir_ / "the.lock";
};

TEST_F(FileLockTest, TryLockFollowsTheModesOfTheHolder) {
  // `held` is taken first on one opening, then `wanted` is tried on a second one. Only shared
  // beside shared may succeed.
  struct Case {
    const char* name;
    LockMode held;
    LockMode wanted;
    bool granted;
  };
  const Case cases[] = {
      {"shared beside shared", LockMode::Shared, LockMode::Shared, true},
      {"exclusive beside shared", LockMode::Shared, LockMode::Exclusive, false},
      {"shared beside exclusive", LockMode::Exclusive, LockMode::Shared, false},
      {"exclusive beside exclusive", LockMode::Exclusive, LockMode::Exclusive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd holder = open_lock_file(path_);
    ASSERT_TRUE(try_lock_file(holder, c.held));
    UniqueFd other = open_lock_file(path_);
    EXPECT_EQ(try_lock_file(other, c.wanted), c.granted);
    // Dropping the holder's descriptor is its release.
    holder.reset();
    // In the granted row `other` already has the lock and asks for the same mode again, which
    // flock allows. In the other rows this shows that the refusal was due to the holder alone.
    // Both descriptors close at the end of the round, so the next row starts with a free lock.
    EXPECT_TRUE(try_lock_file(other, c.wanted));
  }
}

TEST_F(FileLockTest, BoundedWaitGivesUpAtItsLimit) {
  UniqueFd holder = open_lock_file(path_);
  lock_file(holder, LockMode::Exclusive);
  UniqueFd waiter = open_lock_file(path_);
  const auto start = Clock::now();
  EXPECT_FALSE(lock_file_within(waiter, LockMode::Shared, 60ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 60ms);
  // The upper bound is loose on purpose, as a busy machine may wake the waiter well after the 60
  // ms.
  EXPECT_LT(waited, 1s);
}

TEST_F(FileLockTest, BoundedWaitTakesALockReleasedMeanwhile) {
  UniqueFd holder = open_lock_file(path_);
  lock_file(holder, LockMode::Exclusive);
  UniqueFd waiter = open_lock_file(path_);
  // The thread resets `holder` through a reference, so this function must not touch the descriptor
  // before the join.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(40ms);
    holder.reset();
  });
  const auto start = Clock::now();
  const bool locked = lock_file_within(waiter, LockMode::Exclusive, 5s);
  const auto waited = Clock::now() - start;
  // The join comes before the checks, since destroying a thread that is still joinable would end
  // the whole program.
  releaser.join();
  EXPECT_TRUE(locked);
  // The clock starts after the thread does, so part of its 40 ms may have passed already. 30 ms
  // leaves room for that.
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(FileLockTest, ADescriptorThatIsNoFileFailsWithTheSystemsError) {
  // A default UniqueFd holds no descriptor, so the system answers EBADF.
  const UniqueFd none;
  for (auto mode : {LockMode::Shared, LockMode::Exclusive}) {
    try {
      lock_file(none, mode);
      ADD_FAILURE() << "locked an invalid descriptor";
    } catch (const IoError& e) {
      EXPECT_EQ(e.raw_os_error(), EBADF);
    }
    EXPECT_THROW(try_lock_file(none, mode), IoError);
    // A wait on an invalid descriptor has to throw: returning false would look like a lock that is
    // merely busy.
    EXPECT_THROW(lock_file_within(none, mode, 10ms), IoError);
  }
}

// Another process holds the lock on TAMSU_TEST_LOCK, says so by creating
// TAMSU_TEST_HELD, and lets go (by ending) once TAMSU_TEST_RELEASE exists.
TEST(FileLockHelper, DISABLED_HoldsTheLock) {
  const std::string path = env::get("TAMSU_TEST_LOCK").value_or("");
  UniqueFd fd = open_lock_file(path);
  lock_file(fd, LockMode::Exclusive);
  // Written only once the lock is held, so a test that sees this file knows that the lock is
  // taken.
  tamsu::testing::write_text(env::get("TAMSU_TEST_HELD").value_or(""), "held");
  const std::string release = env::get("TAMSU_TEST_RELEASE").value_or("");
  // Without a path the wait below could only run into its 10 s limit.
  ASSERT_FALSE(release.empty());
  ASSERT_TRUE(wait_for_file(release));
}

// Adds a second process to the lock fixture. held_ and release_ are the two signals between them:
// the helper creates the first when it has the lock, and the test creates the second to let it go.
class FileLockAcrossProcesses : public FileLockTest {
 protected:
  core::process::Child start_holder() {
    return tamsu::testing::start_helper("FileLockHelper.DISABLED_HoldsTheLock",
                                        {{"TAMSU_TEST_LOCK", path_.string()},
                                         {"TAMSU_TEST_HELD", held_.string()},
                                         {"TAMSU_TEST_RELEASE", release_.string()}});
  }
  std::filesystem::path held_ = dir_ / "held";
  std::filesystem::path release_ = dir_ / "release";
};

TEST_F(FileLockAcrossProcesses, AWaiterGetsTheLockWhenTheHolderLetsGo) {
  auto holder = start_holder();
  ASSERT_TRUE(wait_for_file(held_));
  UniqueFd mine = open_lock_file(path_);
  EXPECT_FALSE(try_lock_file(mine, LockMode::Shared));
  // The bounded wait has to expire as well, because the helper keeps the lock until the release
  // file exists.
  EXPECT_FALSE(lock_file_within(mine, LockMode::Exclusive, 30ms));

  tamsu::testing::write_text(release_, "go");
  // Blocks until the holder has ended.
  lock_file(mine, LockMode::Exclusive);
  // The lock may come free shortly before the helper has fully ended, so its exit status is
  // collected separately. 0 means that its own checks passed.
  EXPECT_EQ(tamsu::testing::wait_helper(holder), 0);
}

TEST_F(FileLockAcrossProcesses, AKilledHolderLeavesTheLockFree) {
  auto holder = start_holder();
  ASSERT_TRUE(wait_for_file(held_));
  UniqueFd mine = open_lock_file(path_);
  ASSERT_FALSE(try_lock_file(mine, LockMode::Exclusive));
  ::kill(holder.pid(), SIGKILL);
  // Waiting comes before the attempt below, which does not block: the kernel frees the lock when
  // it closes the dead process's descriptors. A death by signal is reported as 128 plus its
  // number, so 128 + 9 = 137 here.
  EXPECT_EQ(tamsu::testing::wait_helper(holder), 128 + SIGKILL);
  EXPECT_TRUE(try_lock_file(mine, LockMode::Exclusive));
}

}  // namespace
}  // namespace tamsu::core::fs
