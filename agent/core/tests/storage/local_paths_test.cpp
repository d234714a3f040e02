#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/core/storage/local_paths.hpp"

namespace tamsu::core::testing {
namespace {

using config::Path;

class PathsTest : public StorageTest {};

TEST_F(PathsTest, GlobalFoldersFollowRootThenHome) {
  struct Case {
    std::optional<std::string> root, app_data, home, userprofile;
    std::optional<std::string> want_root;
    std::string want_global, want_legacy;
  };
  const Case cases[] = {
      // The storage root wins over APP_DATA_DIR and sits flat, legacy inside.
      {"/data/x", "/app", "/u", std::nullopt, "/data/x", "/data/x", "/data/x/.ovra-agent"},
      // Present but empty: files resolve relative to the working directory.
      {"", "/app", "/u", std::nullopt, "", "", ".ovra-agent"},
      // No "~" expansion for the root.
      {"~/r", std::nullopt, "/u", std::nullopt, "~/r", "~/r", "~/r/.ovra-agent"},
      {std::nullopt, "/app", "/u", std::nullopt, "/app/tamsu", "/app/tamsu", "/app/tamsu/.ovra-agent"},
      {std::nullopt, std::nullopt, "/u", "/w", std::nullopt, "/u/.tamsu", "/u/.ovra-agent"},
      {std::nullopt, std::nullopt, std::nullopt, "/w", std::nullopt, "/w/.tamsu", "/w/.ovra-agent"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".tamsu", ".ovra-agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_global);
    set_env("TAMSU_STORAGE_ROOT", c.root);
    set_env("APP_DATA_DIR", c.app_data);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.userprofile);
    auto root = config::process_storage_root();
    ASSERT_EQ(root.has_value(), c.want_root.has_value());
    if (root) {
      EXPECT_EQ(root->native(), *c.want_root);
    }
    EXPECT_EQ(config::preferred_global_settings_dir().native(), c.want_global);
    EXPECT_EQ(config::global_dir().native(), c.want_legacy);
  }
}

TEST_F(PathsTest, StorageRootChangeAppliesToNextCall) {
  set_env("HOME", "/u");
  EXPECT_EQ(config::global_settings_path(), Path("/u/.tamsu/settings.json"));
  set_env("TAMSU_STORAGE_ROOT", "/acct/1");
  EXPECT_EQ(config::global_settings_path(), Path("/acct/1/settings.json"));
  EXPECT_EQ(config::global_resource_dir_candidates("skills"),
            (std::vector<Path>{"/acct/1/skills", "/acct/1/.ovra-agent/skills"}));
}

TEST_F(PathsTest, ExpandUserPath) {
  struct Case {
    std::optional<std::string> home, userprofile;
    std::string text, want;
  };
  const Case cases[] = {
      {"/u", std::nullopt, "", ""},
      {"/u", std::nullopt, "~", "/u"},
      {"/u", std::nullopt, "~/", "/u"},
      {"/u", std::nullopt, "~/a/b", "/u/a/b"},
      {"/u", std::nullopt, "~//etc", "/etc"},  // an absolute rest replaces the home
      {"/u", std::nullopt, "~bob/x", "~bob/x"},
      {"/u", std::nullopt, "a/~/b", "a/~/b"},
      {std::nullopt, "/w", "~/a", "/w/a"},
      {"", "/w", "~/a", "a"},  // an empty HOME is taken as is
      {std::nullopt, std::nullopt, "~", "~"},
      {std::nullopt, std::nullopt, "~/a", "~/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.userprofile);
    EXPECT_EQ(config::expand_user_path(c.text).native(), c.want);
  }
}

TEST_F(PathsTest, ResolveLocalPath) {
  struct Case {
    std::optional<std::string> home, userprofile;
    std::string text, want;
  };
  const Case cases[] = {
      {"/u", std::nullopt, "@src/a.rs", "/w/src/a.rs"},
      {"/u", std::nullopt, "@@x", "/w/@x"},  // only one at sign goes
      {"/u", std::nullopt, "~", "/u"},
      {"/u", std::nullopt, "@~/a", "/u/a"},
      {"/u", std::nullopt, "~//etc/passwd", "/u/etc/passwd"},  // stays inside the home folder
      {"/u", std::nullopt, "/abs/p", "/abs/p"},
      {"", "/v", "~/a", "/w/~/a"},  // an empty HOME means no home, no fallback
      {std::nullopt, "/v", "~/a", "/v/a"},
      {std::nullopt, std::nullopt, "~", "/w/~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.userprofile);
    EXPECT_EQ(local_paths::resolve_local_path("/w", c.text).native(), c.want);
  }
}

TEST_F(PathsTest, UniquePathsComparesComponents) {
  EXPECT_EQ(config::unique_paths("/a/b/", "/a/b").size(), 1u);
  EXPECT_EQ(config::unique_paths("/a//b", "/a/./b").size(), 1u);
  EXPECT_EQ(config::unique_paths("/a/b", "/a/c"), (std::vector<Path>{"/a/b", "/a/c"}));
  EXPECT_EQ(config::unique_paths("x", "./x").size(), 2u);
}

TEST_F(PathsTest, ChoiceFallsBackToLegacyOnlyWhileItAloneExists) {
  set_env("HOME", tmp().string());
  const Path preferred = tmp() / ".tamsu/settings.json";
  const Path legacy = tmp() / ".ovra-agent/settings.json";
  EXPECT_EQ(config::global_settings_path(), preferred);
  write(legacy);
  EXPECT_EQ(config::global_settings_path(), legacy);
  write(preferred);
  EXPECT_EQ(config::global_settings_path(), preferred);

  // A dangling link counts as missing.
  fs::create_directories(tmp() / ".tamsu");
  fs::create_symlink(tmp() / "nowhere", tmp() / ".tamsu/AGENTS.md");
  write(tmp() / ".ovra-agent/AGENTS.md");
  EXPECT_EQ(config::global_agents_md_path(), tmp() / ".ovra-agent/AGENTS.md");
}

// While a memo lives a folder's root is walked to once, for this home folder:
// a marker made meanwhile is seen only after the last memo has ended.
TEST_F(PathsTest, ProjectRootMemoAnswersFromTheFirstWalk) {
  const Path home = tmp() / "u";
  set_env("HOME", home.string());
  fs::create_directories(home / "work/app/src");
  write(home / "work/package.json");
  {
    config::ProjectRootMemo outer;
    EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work");
    write(home / "work/app/go.mod");
    {
      config::ProjectRootMemo inner;
      EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work");
      EXPECT_EQ(config::project_base(home / "work/app/src"), home / "work");
      // Another folder, or another home folder, is a walk of its own.
      EXPECT_EQ(config::project_root(home / "work/app"), home / "work/app");
      set_env("HOME", (tmp() / "other").string());
      EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work/app");
      set_env("HOME", home.string());
    }
    EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work");
  }
  EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work/app");
  // Without a memo every call walks.
  fs::remove(home / "work/app/go.mod");
  EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work");
}

// Outside any project the base is the folder made canonical, also read once
// while a memo lives: a link turned elsewhere meanwhile is seen after it ends.
TEST_F(PathsTest, ProjectRootMemoKeepsTheBaseOfAFolderOutsideAnyProject) {
  set_env("HOME", (tmp() / "u").string());
  fs::create_directories(tmp() / "a/x");
  fs::create_directories(tmp() / "b/x");
  fs::create_directory_symlink(tmp() / "a", tmp() / "link");
  {
    config::ProjectRootMemo memo;
    EXPECT_EQ(config::project_base(tmp() / "link/x"), fs::canonical(tmp() / "a/x"));
    fs::remove(tmp() / "link");
    fs::create_directory_symlink(tmp() / "b", tmp() / "link");
    EXPECT_EQ(config::project_base(tmp() / "link/x"), fs::canonical(tmp() / "a/x"));
  }
  EXPECT_EQ(config::project_base(tmp() / "link/x"), fs::canonical(tmp() / "b/x"));
}

TEST_F(PathsTest, ProjectRootSearch) {
  const Path home = tmp() / "u";
  set_env("HOME", home.string());
  fs::create_directories(home / "work/app/src");
  write(home / "work/app/package.json");
  EXPECT_EQ(config::project_root(home / "work/app/src"), home / "work/app");
  // A missing directory is searched as given.
  EXPECT_EQ(config::project_root(home / "work/app/src/gone/deeper"), home / "work/app");
  // Through a symbolic link the canonical target is returned.
  fs::create_directory_symlink(home / "work/app", tmp() / "link");
  EXPECT_EQ(config::project_root(tmp() / "link/src"), home / "work/app");

  fs::create_directories(home / "notes/a");
  write(home / ".tamsu/settings.json");
  EXPECT_EQ(config::project_root(home / "notes/a"), std::nullopt);
  EXPECT_EQ(config::project_root(home), std::nullopt);

  // The settings markers do count outside the home folder.
  write(home / "notes/.ovra-agent/settings.json");
  EXPECT_EQ(config::project_root(home / "notes/a"), home / "notes");

  // Other markers count in the home folder too.
  fs::create_directories(home / "other");
  fs::create_directories(home / ".git");
  EXPECT_EQ(config::project_root(home / "other"), home);
}

TEST_F(PathsTest, SettingsMarkersOfAnotherUserDoNotMakeAProject) {
  // A shared folder such as /tmp: whoever can write there could plant
  // .tamsu/settings.json for every folder below it.
  constexpr uid_t kOther = 65534;
  const Path probe = tmp() / "probe";
  write(probe);
  if (::chown(probe.c_str(), kOther, kOther) != 0) GTEST_SKIP() << "needs root to hand a file to another user";

  struct Case {
    const char* marker_folder;
    const char* foreign;  // relative to the shared folder; "" is the shared folder itself
  };
  int n = 0;
  for (const Case& c : {Case{".tamsu", ""}, Case{".tamsu", ".tamsu"}, Case{".tamsu", ".tamsu/settings.json"},
                        Case{".ovra-agent", ".ovra-agent"}, Case{".ovra-agent", ".ovra-agent/settings.json"},
                        Case{".tamsu", nullptr}, Case{".ovra-agent", nullptr}}) {
    const Path shared = tmp() / ("shared" + std::to_string(n++));
    fs::create_directories(shared / "work/sub");
    write(shared / c.marker_folder / "settings.json", "{}");
    const std::string label = std::string(c.marker_folder) + " foreign: " + (c.foreign ? c.foreign : "none");
    if (c.foreign == nullptr) {
      EXPECT_EQ(config::project_root(shared / "work/sub"), shared) << label;
      continue;
    }
    ASSERT_EQ(::chown((shared / c.foreign).c_str(), kOther, kOther), 0) << label;
    EXPECT_EQ(config::project_root(shared / "work/sub"), std::nullopt) << label;
    EXPECT_EQ(config::project_settings_path(shared / "work/sub"), shared / "work/sub/.tamsu/settings.json") << label;
  }
}

TEST_F(PathsTest, ProjectFolders) {
  const Path home = tmp() / "u";
  set_env("HOME", home.string());
  fs::create_directories(home / "proj/sub");
  fs::create_directories(home / "proj/.git");
  fs::create_directories(tmp() / "loose");

  EXPECT_EQ(config::preferred_project_settings_dir(home / "proj/sub"), home / "proj/.tamsu");
  EXPECT_EQ(config::project_dir(home / "proj/sub"), home / "proj/.ovra-agent");
  EXPECT_EQ(config::preferred_project_resource_dir(home / "proj/sub", "skills"), home / "proj/.tamsu/skills");
  EXPECT_EQ(config::project_resource_dir_candidates(home / "proj", "prompts"),
            (std::vector<Path>{home / "proj/.tamsu/prompts", home / "proj/.ovra-agent/prompts"}));
  // No project root: the directory itself is the base.
  EXPECT_EQ(config::preferred_project_settings_dir(tmp() / "loose"), tmp() / "loose/.tamsu");

  EXPECT_EQ(config::project_settings_path(home / "proj"), home / "proj/.tamsu/settings.json");
  write(home / "proj/.ovra-agent/settings.json");
  EXPECT_EQ(config::project_settings_path(home / "proj"), home / "proj/.ovra-agent/settings.json");

  // The home folder with no project around it: the project folder is the
  // global folder and the project settings are the global ones.
  write(home / ".tamsu/settings.json");
  EXPECT_EQ(config::project_root(home), std::nullopt);
  EXPECT_EQ(config::preferred_project_settings_dir(home), config::preferred_global_settings_dir());
  EXPECT_EQ(config::project_settings_path(home), config::global_settings_path());
}

TEST(PathIsUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b/", true}, {"/a//b/./c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"a/b", "/a", false},    {"./a/b", ".", true},        {"/", "/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config::path_is_under(c.path, c.folder), c.under) << c.path << " under " << c.folder;
  }
}

}  // namespace
}  // namespace tamsu::core::testing
