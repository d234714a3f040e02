/*
 * Checks that update_settings_file loads a settings file, runs a change on the record and saves
 * it, all under a lock file beside it. The change is a callback whose result decides whether
 * anything is written. The tests cover saved, declined and failed updates, then use child
 * processes and a thread to show that concurrent updates wait for each other.
 */
#include "tamsu/core/settings/update.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/fs/file_lock.hpp"
#include "tamsu/core/fs/private_files.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::core::settings {
namespace {

namespace stdfs = std::filesystem;

// Appends to disabled_skills and returns true, which tells the update to save the record.
bool add_skill(Settings& s, const std::string& name) {
  s.disabled_skills.push_back(name);
  return true;
}

TEST(SettingsUpdate, ChangesAreSavedAndAFalseChangeWritesNothing) {
  tamsu::testing::TempDir dir;
  // The test does not create the two folders in this path, so the first update has to.
  const stdfs::path file = dir / "project" / ".tamsu" / "settings.json";
  Settings changed = update_settings_file(file, [](Settings& s) {
    s.project_name = "Garden";
    return true;
  });
  EXPECT_EQ(changed.project_name, "Garden");
  EXPECT_EQ(Settings::load_from_file(file).project_name, "Garden");
  EXPECT_TRUE(stdfs::exists(settings_lock_path(file)));
  EXPECT_EQ(settings_lock_path(file).filename(), "settings.json.lock");

  // The camel-case key is deliberate: a rewrite would turn it into project_name, so the text check
  // notices even a save of unchanged values.
  tamsu::testing::write_text(file, "{\"projectName\":\"Kept\"}");
  const auto before = stdfs::last_write_time(file);
  update_settings_file(file, [](Settings& s) {
    s.project_name = "Dropped";
    return false;
  });
  EXPECT_EQ(tamsu::testing::read_text(file), "{\"projectName\":\"Kept\"}");
  EXPECT_EQ(stdfs::last_write_time(file), before);
}

// The update has to fail before it writes anything; otherwise the user's unfinished text would be
// lost to a record of defaults.
TEST(SettingsUpdate, ABrokenFileIsNotReplacedByTheDefaults) {
  tamsu::testing::TempDir dir;
  const stdfs::path file = dir / "settings.json";
  tamsu::testing::write_text(file, "{\"projectName\": ");
  EXPECT_THROW(update_settings_file(file, [](Settings& s) { return add_skill(s, "x"); }), IoError);
  EXPECT_EQ(tamsu::testing::read_text(file), "{\"projectName\": ");
}

TEST(SettingsUpdate, TheLockIsHeldAcrossProcessesWhileTheChangeRuns) {
  tamsu::testing::TempDir dir;
  const stdfs::path file = dir / "settings.json";
  // Starts at -1 so that the check for 0 also fails if the callback never runs.
  int busy_in_child = -1;
  update_settings_file(file, [&](Settings& s) {
    // The child tries the lock while the parent's callback is still running. Its exit code is 0
    // when the lock is busy and 2 when it could be taken.
    pid_t pid = tamsu::testing::fork_child([&] {
      UniqueFd fd = fs::open_private_file(settings_lock_path(file), O_RDWR);
      return fs::try_lock_file(fd, fs::LockMode::Exclusive) ? 2 : 0;
    });
    busy_in_child = tamsu::testing::wait_exit(pid);
    return add_skill(s, "parent");
  });
  EXPECT_EQ(busy_in_child, 0);
  // The codes are swapped here: 0 now means the child got the lock, which shows that the update
  // released it on return.
  pid_t after = tamsu::testing::fork_child([&] {
    UniqueFd fd = fs::open_private_file(settings_lock_path(file), O_RDWR);
    return fs::try_lock_file(fd, fs::LockMode::Exclusive) ? 0 : 2;
  });
  EXPECT_EQ(tamsu::testing::wait_exit(after), 0);
}

TEST(SettingsUpdate, TwoProcessesAndTwoThreadsLoseNoChange) {
  tamsu::testing::TempDir dir;
  const stdfs::path file = dir / "settings.json";
  constexpr int kEach = 15;
  auto writer = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      update_settings_file(file, [&](Settings& s) { return add_skill(s, who + std::to_string(i)); });
    }
  };
  // The children are forked before the thread starts, because a fork copies only the calling
  // thread and could leave locks of the others held in the child.
  pid_t a = tamsu::testing::fork_child([&] { writer("a"); });
  pid_t b = tamsu::testing::fork_child([&] { writer("b"); });
  std::thread c([&] { writer("c"); });
  writer("d");
  c.join();
  EXPECT_EQ(tamsu::testing::wait_exit(a), 0);
  EXPECT_EQ(tamsu::testing::wait_exit(b), 0);
  // Four writers add 15 names each, so 60 are expected. If two updates loaded the same state, the
  // later save would drop the other's name and the count would fall short.
  EXPECT_EQ(Settings::load_from_file(file).disabled_skills.size(), 4u * kEach);
}

TEST(SettingsUpdate, TheGlobalFileIsChangedInThePreferredFolder) {
  tamsu::testing::TempDir dir;
  // Points the global settings at the temporary folder until the end of the test, so it must stay
  // in scope through load_global.
  env::ScopedOverride root{"TAMSU_STORAGE_ROOT", dir.path().string()};
  update_global_settings([](Settings& s) { return add_skill(s, "web"); });
  update_global_settings([](Settings& s) { return add_skill(s, "pdf"); });
  // Finding both names in order shows that the second update started from what the first had
  // saved.
  EXPECT_EQ(Settings::load_global().disabled_skills, (std::vector<std::string>{"web", "pdf"}));
}

}  // namespace
}  // namespace tamsu::core::settings
