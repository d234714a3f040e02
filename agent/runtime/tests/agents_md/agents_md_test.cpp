/*
 * Checks which instruction files load_agents_md joins for a folder, and in what order: the global
 * one from the storage root, then those from the outermost folder of the walk down to the given
 * one. Each test builds its tree in the fixture's temporary folder and compares the whole joined
 * text, separators included.
 */
#include "tamsu/runtime/agents_md.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tamsu::core::env::ScopedOverride;
using tamsu::runtime::agents_md::load_agents_md;

// A storage root and a home folder inside one temporary folder, so the walk
// never leaves it: it stops at the fake home.
class AgentsMdTest : public ::testing::Test {
 protected:
  AgentsMdTest()
      : storage_("TAMSU_STORAGE_ROOT", (dir_.path() / "storage").string()),
        app_data_("APP_DATA_DIR", std::nullopt),
        home_("HOME", (dir_.path() / "home").string()) {
    fs::create_directories(dir_.path() / "storage");
    fs::create_directories(home());
  }
  fs::path home() const { return dir_.path() / "home"; }

  // Declared before the overrides, whose values are built from its path: members are constructed
  // in the order of declaration.
  tamsu::testing::TempDir dir_;
  ScopedOverride storage_, app_data_, home_;
};

TEST_F(AgentsMdTest, RepositoryRootThenSubfolderAfterTheGlobalFile) {
  dir_.write("home/repo/AGENTS.md", "root rules");
  dir_.mkdir("home/repo/.git");
  dir_.write("home/repo/sub/CLAUDE.md", "sub rules");
  dir_.write("home/AGENTS.md", "home rules");  // above the repository: not read
  EXPECT_EQ(load_agents_md(home() / "repo/sub"), "root rules\n\n---\n\nsub rules");
  dir_.write("storage/AGENTS.md", "global");
  EXPECT_EQ(load_agents_md(home() / "repo/sub"), "global\n\n---\n\nroot rules\n\n---\n\nsub rules");
}

TEST_F(AgentsMdTest, AgentsWinsOverClaudeAndGitFileStopsTheWalk) {
  dir_.write("home/AGENTS.md", "home");
  dir_.write("home/w/AGENTS.md", "agents");
  dir_.write("home/w/CLAUDE.md", "claude");
  // Here .git is a file, not a folder, and still marks the repository root, so "home" is not read.
  dir_.write("home/w/.git", "gitdir: elsewhere");
  EXPECT_EQ(load_agents_md(home() / "w"), "agents");
}

TEST_F(AgentsMdTest, WalkStopsAfterTheHomeFolder) {
  dir_.write("AGENTS.md", "above home");  // the parent of the fake home
  dir_.write("home/AGENTS.md", "home");
  dir_.write("home/a/b/CLAUDE.md", "b");
  // The folder `a` between them has no file and adds no piece, not even a separator.
  EXPECT_EQ(load_agents_md(home() / "a/b"), "home\n\n---\n\nb");
}

TEST_F(AgentsMdTest, EmptyFileIsAPieceAndNothingIsNone) {
  EXPECT_EQ(load_agents_md(home() / "none"), std::nullopt);
  dir_.write("home/AGENTS.md", "");
  EXPECT_EQ(load_agents_md(home()), "");
  dir_.write("storage/AGENTS.md", "g");
  dir_.write("home/x/AGENTS.md", "x");
  // Three pieces, "g", "" and "x": the empty one still gets a separator on both sides.
  EXPECT_EQ(load_agents_md(home() / "x"), "g\n\n---\n\n\n\n---\n\nx");
}

TEST_F(AgentsMdTest, FifoDirectoryAndBinaryCandidatesAreSkipped) {
  dir_.write("home/AGENTS.md", "home");
  fs::create_directories(home() / "f");
  ASSERT_EQ(::mkfifo((home() / "f/AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(load_agents_md(home() / "f"), "home");  // returns at once, no writer needed
  dir_.mkdir("home/d/AGENTS.md");
  // A directory named AGENTS.md still hides the CLAUDE.md beside it.
  dir_.write("home/d/CLAUDE.md", "not used: AGENTS.md exists");
  EXPECT_EQ(load_agents_md(home() / "d"), "home");
  // These two bytes are not valid UTF-8.
  dir_.write("home/b/AGENTS.md", std::string("\xff\xfe", 2));
  EXPECT_EQ(load_agents_md(home() / "b"), "home");
}

TEST_F(AgentsMdTest, FileOfAnotherUserIsSkipped) {
  // Only root may change a file's owner, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  dir_.write("home/AGENTS.md", "home");
  const fs::path foreign = dir_.write("home/o/AGENTS.md", "injected");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(load_agents_md(home() / "o"), "home");
}

}  // namespace
