// The package subcommands against a recording npm on PATH and real git on
// repositories made here.

#include "tamsu/cli/package_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "extensions/support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace tamsu::cli {
namespace {

namespace fs = std::filesystem;
using core::env::ScopedOverride;
using core::settings::Settings;
using Lines = std::vector<std::string>;

// Logs the working folder and the arguments of each run, separated by "|". The empty loop leaves
// the last argument in `last`, so a package named "broken" fails with status 3 and any other
// succeeds. Nothing is created, so folders the tests find were made by the installer.
constexpr const char* kRecordingNpm = R"(#!/bin/sh
echo "$PWD|$*" >> "$NPM_LOG"
for last; do :; done
if [ "$last" = "broken" ]; then exit 3; fi
exit 0
)";

// A failed assertion leaves only this helper; the calling test is marked as failed but goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Gives each test its own folders, a fake npm found first on PATH, and git with a fixed setup.
class PackageCommandTest : public ::testing::Test {
 protected:
  PackageCommandTest()
      : path_("PATH", (sandbox_.root() / "bin").string() + ":" + core::env::get("PATH").value_or("/usr/bin:/bin")),
        npm_log_("NPM_LOG", (sandbox_.root() / "npm.log").string()),
        // No housekeeping after each commit, fetch and merge: it is no part of
        // what the tests look at, and a run of git each time.
        git_config_count_("GIT_CONFIG_COUNT", "1"),
        git_config_key_("GIT_CONFIG_KEY_0", "maintenance.auto"),
        git_config_value_("GIT_CONFIG_VALUE_0", "false") {
    // The log path reaches the script through NPM_LOG, and PATH already points to this folder, so
    // the script only has to exist before the first install.
    ext_test::make_executable(sandbox_.root() / "bin" / "npm", kRecordingNpm);
  }
  // The recorded npm runs, a hidden install stage written as the folder it becomes.
  std::string npm_log() const {
    // Split into lines so that each recorded folder can be corrected on its own; the tests then
    // compare the whole text, order of runs included.
    std::istringstream lines(ext_test::read_text(sandbox_.root() / "npm.log"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find('|');
      fs::path dir = line.substr(0, bar);
      const std::string name = dir.filename().string();
      // An install works in a hidden folder beside the final one. For ".abc.install-77" the marker
      // is found at 4, so `substr(1, 3)` gives "abc", the name the folder ends up with.
      if (name.starts_with(".") && name.find(".install-") != std::string::npos) {
        dir = dir.parent_path() / name.substr(1, name.find(".install-") - 1);
      }
      // The rest of the line starts at the bar itself, so the separator is kept.
      out += dir.string() + line.substr(bar) + "\n";
    }
    return out;
  }
  fs::path cwd() const { return sandbox_.project(); }
  Lines global_sources() const { return list_packages(PackageScope::Global, cwd()); }
  fs::path npm_root(const std::string& spec, bool project = false) const {
    // The folder depends on the whole spec, version included, so two pins of one package have
    // different roots.
    return runtime::extensions::package_install_root(runtime::extensions::PackageKind::Npm, spec, project, cwd());
  }
  fs::path global_settings_file() const { return sandbox_.global() / "settings.json"; }

  // A repository with one commit; returns its file:// address.
  std::string make_repository(const std::string& name) {
    const fs::path origin = sandbox_.root() / name;
    run("git init -q '" + origin.string() + "'");
    ext_test::write_text(origin / "version.txt", "one");
    // The commit gets its author from the options that `git` adds, so it does not depend on the
    // user's own git configuration.
    run(git(origin) + "add -A && " + git(origin) + "commit -q -m one");
    return "file://" + origin.string();
  }
  static std::string git(const fs::path& repo) {
    return "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@example.com ";
  }

  // Declared first because the initialisers of `path_` and `npm_log_` use its root; members are
  // destroyed in reverse, so the overrides are gone before the sandbox is.
  ext_test::Sandbox sandbox_;
  ScopedOverride path_;
  ScopedOverride npm_log_;
  ScopedOverride git_config_count_;
  ScopedOverride git_config_key_;
  ScopedOverride git_config_value_;
};

TEST_F(PackageCommandTest, Identities) {
  fs::create_directories(cwd() / "pkgs" / "mine");
  struct Case {
    std::string source, identity;
  };
  // The identity drops the version or git ref but must not mistake other "@" signs for one: the
  // scope in "@scope/tool" and the user in "git@host" stay. Local paths become absolute and
  // normalised, so both spellings of "pkgs/mine" are equal, and a path need not exist, as "ab"
  // shows.
  for (const Case& c : std::vector<Case>{
           {"npm:@scope/tool@1.2.0", "npm:@scope/tool"},
           {"npm:@scope/tool", "npm:@scope/tool"},
           {"npm:plain@next", "npm:plain"},
           {"git:github.com/a/b@v1", "git:github.com/a/b"},
           {"https://host/a/b.git", "git:https://host/a/b.git"},
           {"git:git@host:a/b", "git:git@host:a/b"},
           {"./pkgs/mine", "local:" + (cwd() / "pkgs" / "mine").string()},
           {"pkgs/../pkgs/mine", "local:" + (cwd() / "pkgs" / "mine").string()},
           {"ab", "local:" + (cwd() / "ab").string()},
       }) {
    EXPECT_EQ(package_identity(c.source, cwd()), c.identity) << c.source;
  }
  EXPECT_THROW(package_identity("npm:", cwd()), runtime::extensions::ExtensionError);
  // The first flag wins over the second, and with neither set both scopes are meant.
  EXPECT_EQ(package_scope(true, true), PackageScope::Project);
  EXPECT_EQ(package_scope(false, true), PackageScope::Global);
  EXPECT_EQ(package_scope(false, false), PackageScope::Both);
}

TEST_F(PackageCommandTest, InstallingAnotherPinReplacesTheEntryInItsPlace) {
  Settings seeded;
  seeded.packages.emplace_back("npm:first");
  seeded.packages.emplace_back("npm:last");
  seeded.save_global();
  // No entry has this identity yet, so it goes to the end of the list.
  install_package("npm:@scope/tool@1.0.0", false, cwd());
  EXPECT_EQ(global_sources(), (Lines{"npm:first", "npm:last", "npm:@scope/tool@1.0.0"}));
  // npm ran in the folder named by the package's hash, scripts allowed, the package after "--".
  EXPECT_EQ(npm_log(), npm_root("@scope/tool@1.0.0").string() + "|install -- @scope/tool@1.0.0\n");

  // Same identity with another version: the entry is replaced and the list keeps its three
  // entries.
  install_package("npm:@scope/tool@2.0.0", false, cwd());
  EXPECT_EQ(global_sources(), (Lines{"npm:first", "npm:last", "npm:@scope/tool@2.0.0"}));
  EXPECT_NE(npm_root("@scope/tool@1.0.0"), npm_root("@scope/tool@2.0.0"));
  // The fake npm creates nothing, so this folder comes from the installer.
  EXPECT_TRUE(fs::is_directory(npm_root("@scope/tool@2.0.0")));
}

TEST_F(PackageCommandTest, ReinstallingAFilteredEntryMakesItPlain) {
  // The entry is an object with a filter on skills, not a plain string.
  ext_test::write_text(sandbox_.project_folder() / "settings.json",
                       R"({"packages": [{"source": "npm:tool@1", "skills": ["a"]}]})");
  install_package("npm:tool@3", true, cwd());
  EXPECT_EQ(list_packages(PackageScope::Project, cwd()), (Lines{"npm:tool@3"}));
  EXPECT_TRUE(fs::is_directory(npm_root("tool@3", true)));
  const std::string text = ext_test::read_text(sandbox_.project_folder() / "settings.json");
  // The key "source" exists only in the object form, so its absence shows that the entry, filter
  // included, was replaced by a plain string.
  EXPECT_EQ(text.find("\"source\""), std::string::npos) << text;
  EXPECT_TRUE(global_sources().empty());
}

TEST_F(PackageCommandTest, FailedFetchesLeaveTheSettingsAlone) {
  struct Case {
    std::string source, error;
  };
  // The errors come from different stages: a missing path, a failing npm, and sources refused
  // before any program runs. The path in the first message keeps its "./", unlike the normalised
  // form used for identities.
  for (const Case& c : std::vector<Case>{
           {"./missing", "package path does not exist: " + (cwd() / "./missing").string()},
           {"npm:broken", "npm install broken failed with status 3"},
           {"npm:", "empty npm package spec"},
           {"npm:--registry=http://evil", "begins with '-': --registry=http://evil"},
           {"git:--upload-pack=touch /tmp/x", "begins with '-': --upload-pack=touch /tmp/x"},
       }) {
    try {
      install_package(c.source, false, cwd());
      ADD_FAILURE() << c.source;
    } catch (const runtime::extensions::ExtensionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // Nothing was seeded, so the file exists only if a failed install wrote it. Settings must be
    // saved after the fetch has succeeded, not before.
    EXPECT_FALSE(fs::exists(global_settings_file())) << c.source;
  }
  // Only the failing npm ran; the option-like sources never reached a program.
  EXPECT_EQ(npm_log(), npm_root("broken").string() + "|install -- broken\n");
}

TEST_F(PackageCommandTest, RemoveMatchesByIdentity) {
  fs::create_directories(cwd() / "pkgs" / "mine");
  Settings seeded;
  seeded.packages.emplace_back("npm:tool@1");
  seeded.packages.emplace_back("npm:tool");
  seeded.packages.emplace_back("./pkgs/mine");
  seeded.packages.emplace_back("git:host/repo@v2");
  seeded.save_global();
  // The version plays no part in the match, so one call removes both "npm:tool@1" and "npm:tool",
  // though neither was written as "@9".
  EXPECT_TRUE(remove_package("npm:tool@9", false, cwd()));
  EXPECT_EQ(global_sources(), (Lines{"./pkgs/mine", "git:host/repo@v2"}));
  // The stored entry is relative and the argument absolute; both lead to the same local identity.
  EXPECT_TRUE(remove_package((cwd() / "pkgs" / "mine").string(), false, cwd()));
  // Either spelling may be the one that matches: the second call runs only if the first removed
  // nothing. The check below then requires the list to be empty.
  EXPECT_TRUE(remove_package("host/repo", false, cwd()) || remove_package("git:host/repo", false, cwd()));
  EXPECT_TRUE(global_sources().empty());

  const std::string before = ext_test::read_text(global_settings_file());
  // The time is compared as well as the text, because a rewrite with the same content would leave
  // the text equal.
  const auto written = fs::last_write_time(global_settings_file());
  EXPECT_FALSE(remove_package("npm:absent", false, cwd()));
  EXPECT_EQ(ext_test::read_text(global_settings_file()), before);
  EXPECT_EQ(fs::last_write_time(global_settings_file()), written);
}

TEST_F(PackageCommandTest, ListScopes) {
  Settings global;
  global.packages.emplace_back("npm:shared@1");
  global.packages.emplace_back("npm:global-only");
  global.save_global();
  Settings project;
  project.packages.emplace_back("npm:project-only");
  project.packages.emplace_back("npm:shared@2");
  project.save_project(cwd());
  EXPECT_EQ(list_packages(PackageScope::Global, cwd()), (Lines{"npm:shared@1", "npm:global-only"}));
  EXPECT_EQ(list_packages(PackageScope::Project, cwd()), (Lines{"npm:project-only", "npm:shared@2"}));
  // Global entries come first. A project entry with the same identity takes the global one's
  // position, so "npm:shared@2" stands where "npm:shared@1" was, and project-only entries follow.
  EXPECT_EQ(list_packages(PackageScope::Both, cwd()), (Lines{"npm:shared@2", "npm:global-only", "npm:project-only"}));
}

TEST_F(PackageCommandTest, UpdateFetchesTheUnpinnedSources) {
  // With no packages configured, an update returns an empty list and raises no error.
  EXPECT_TRUE(update_packages(PackageScope::Both, cwd()).empty());
  const std::string repo = make_repository("origin");
  fs::create_directories(cwd() / "pkgs" / "mine");
  install_package("git:" + repo, false, cwd());
  const fs::path clone =
      runtime::extensions::package_install_root(runtime::extensions::PackageKind::Git, "git:" + repo, false, cwd());
  EXPECT_EQ(ext_test::read_text(clone / "version.txt"), "one");

  Settings settings = Settings::load_global();
  // The three entries with a version or ref, "@1.0.0", "@2" and "@main", are pinned and must be
  // left out of the update, even where the same repository is also listed without a ref.
  settings.packages.emplace_back("npm:pinned@1.0.0");
  settings.packages.emplace_back("npm:@scope/pinned@2");
  settings.packages.emplace_back("git:" + repo + "@main");
  settings.packages.emplace_back("npm:fresh");
  settings.packages.emplace_back("./pkgs/mine");
  settings.save_global();

  const fs::path origin = sandbox_.root() / "origin";
  // The new commit is made after the install, so the clone can show "two" only if the update
  // pulled it.
  ext_test::write_text(origin / "version.txt", "two");
  run(git(origin) + "commit -q -am two");

  // Starts a new log so that it holds the update's runs only. Removing a file that is not there is
  // no error.
  fs::remove(sandbox_.root() / "npm.log");
  // Sources come back in the order of the settings. A local path has nothing to fetch but is still
  // listed.
  EXPECT_EQ(update_packages(PackageScope::Global, cwd()), (Lines{"git:" + repo, "npm:fresh", "./pkgs/mine"}));
  EXPECT_EQ(ext_test::read_text(clone / "version.txt"), "two");  // pulled, fast-forward
  EXPECT_EQ(npm_log(), npm_root("fresh").string() + "|install -- fresh\n");
  // A second update installs npm again in place.
  update_packages(PackageScope::Global, cwd());
  EXPECT_EQ(npm_log(),
            npm_root("fresh").string() + "|install -- fresh\n" + npm_root("fresh").string() + "|install -- fresh\n");

  // An update does check that a local path exists, and its absence ends the update with an error.
  fs::remove_all(cwd() / "pkgs");
  try {
    update_packages(PackageScope::Global, cwd());
    ADD_FAILURE() << "no error";
  } catch (const runtime::extensions::ExtensionError& e) {
    EXPECT_EQ(std::string(e.what()), "package path does not exist: " + (cwd() / "./pkgs/mine").string());
  }
}

TEST_F(PackageCommandTest, APullThatCannotFastForwardFails) {
  const std::string repo = make_repository("origin");
  install_package("git:" + repo, false, cwd());
  const fs::path clone =
      runtime::extensions::package_install_root(runtime::extensions::PackageKind::Git, "git:" + repo, false, cwd());
  const fs::path origin = sandbox_.root() / "origin";
  ext_test::write_text(origin / "version.txt", "upstream");
  run(git(origin) + "commit -q -am upstream");
  // A commit on each side makes the histories diverge, so the clone cannot simply move forward to
  // the origin's commit. The update has to report this instead of merging.
  ext_test::write_text(clone / "version.txt", "local");
  run(git(clone) + "commit -q -am local");
  try {
    update_packages(PackageScope::Global, cwd());
    ADD_FAILURE() << "no error";
  } catch (const runtime::extensions::ExtensionError& e) {
    EXPECT_NE(std::string(e.what()).find("git pull " + clone.string() + " failed with status"), std::string::npos)
        << e.what();
  }
}

TEST_F(PackageCommandTest, ASourceFromAProjectNeverBecomesAnOption) {
  ext_test::write_text(sandbox_.project_folder() / "settings.json",
                       R"({"packages": ["npm:--prefix=/tmp/elsewhere", "git:-uattack"]})");
  // An untrusted project's sources are skipped without an error, so without this line the update
  // would never get as far as refusing them.
  runtime::trust_project(cwd());
  EXPECT_THROW(update_packages(PackageScope::Project, cwd()), runtime::extensions::ExtensionError);
  // The refusal comes before npm is started, so nothing has been logged.
  EXPECT_EQ(npm_log(), "");
}

TEST_F(PackageCommandTest, UpdateRunsWhatOnlyAProjectNamesOnceTheProjectIsTrusted) {
  Settings global;
  global.packages.emplace_back("npm:mine");
  global.save_global();
  ext_test::write_text(sandbox_.project_folder() / "settings.json", R"({"packages": ["npm:theirs", "npm:mine@2"]})");
  // Without trust, a source named only by the project is neither fetched nor reported, whether or
  // not the global scope is included.
  for (auto scope : {PackageScope::Both, PackageScope::Project}) {
    // Clears the log for each scope, so that a run from the first round cannot count in the
    // second.
    fs::remove(sandbox_.root() / "npm.log");
    const auto updated = update_packages(scope, cwd());
    EXPECT_EQ(npm_log().find("theirs"), std::string::npos) << npm_log();
    EXPECT_EQ(std::find(updated.begin(), updated.end(), "npm:theirs"), updated.end());
  }
  runtime::trust_project(cwd());
  // The project's "npm:mine@2" stands in for the global "npm:mine", so the global entry is not
  // updated either.
  EXPECT_EQ(update_packages(PackageScope::Both, cwd()), (Lines{"npm:theirs"}));  // "npm:mine@2" is pinned
  EXPECT_NE(npm_log().find("|install -- theirs\n"), std::string::npos) << npm_log();
}

}  // namespace
}  // namespace tamsu::cli
