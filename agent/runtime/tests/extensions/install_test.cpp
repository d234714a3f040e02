// Automatic package installation against a real git repository made here and
// a stub npm on PATH that records its arguments.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/extensions/error.hpp"
#include "tamsu/runtime/extensions/packages.hpp"
#include "tamsu/runtime/project_trust.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::extensions;
using tamsu::core::env::ScopedOverride;
using tamsu::core::settings::Settings;

constexpr const char* kStubNpm = R"(#!/bin/sh
echo "$PWD|$*" >> "$NPM_LOG"
for last; do :; done
if [ "$last" = "$NPM_FAIL_SPEC" ]; then exit 3; fi
case "$last" in install|--ignore-scripts) exit 0;; esac
case "$last" in
  @*) rest="${last#@}"; name="@${rest%@*}";;
  *) name="${last%@*}";;
esac
mkdir -p "node_modules/$name" && echo '{}' > "node_modules/$name/package.json"
)";

// ASSERT_EQ returns from this helper only, so a failing command is recorded but the calling test
// continues.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class InstallTest : public ::testing::Test {
 protected:
  // The stub's folder goes in front of the existing PATH, so it hides a real npm while git and the
  // shell tools are still found.
  InstallTest()
      : path_("PATH",
              (sandbox_.root() / "bin").string() + ":" + tamsu::core::env::get("PATH").value_or("/usr/bin:/bin")),
        npm_log_("NPM_LOG", (sandbox_.root() / "npm.log").string()),
        npm_fail_("NPM_FAIL_SPEC", "broken") {
    ext_test::make_executable(sandbox_.root() / "bin" / "npm", kStubNpm);
  }

  // Tests compare this with an empty string when npm must not have run, so they rely on a missing
  // log reading as empty.
  std::string npm_log() const { return ext_test::read_text(sandbox_.root() / "npm.log"); }

  // Items of `dir` whose names contain ".install-" (stages left behind).
  static int stages_in(const fs::path& dir) {
    int n = 0;
    // With the error code, a folder that does not exist yields an empty range and a count of 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      n += e.path().filename().native().find(".install-") != std::string::npos;
    return n;
  }

  // Builds the settings in memory, so the packages do not come from a project's settings file. A
  // failed package is logged and does not throw, which lets tests inspect the disk and log
  // afterwards.
  void install(const std::vector<std::string>& sources) {
    Settings settings;
    for (const auto& s : sources) settings.packages.emplace_back(s);
    auto_install_missing_packages(sandbox_.project(), settings);
  }

  // Declared before the overrides because their initialisers use its paths. Members are destroyed
  // in reverse order, so the environment is restored before the sandbox goes away.
  ext_test::Sandbox sandbox_;
  ScopedOverride path_;
  ScopedOverride npm_log_;
  ScopedOverride npm_fail_;
};

TEST_F(InstallTest, GitPackageIsClonedCheckedOutAndItsDependenciesInstalledWithoutScripts) {
  const fs::path origin = sandbox_.root() / "origin";
  // Passing an identity on the command line lets the commits succeed on a machine without git
  // configuration.
  const std::string git = "git -C '" + origin.string() + "' -c user.name=t -c user.email=t@example.com ";
  run("git init -q '" + origin.string() + "'");
  ext_test::write_text(origin / "package.json", R"({"name": "pkg"})");
  ext_test::write_text(origin / "version.txt", "one");
  // The tag stays on the first commit while the branch moves on to "two", so reading "one" later
  // proves that the reference was checked out.
  run(git + "add -A && " + git + "commit -q -m one && " + git + "tag v1");
  ext_test::write_text(origin / "version.txt", "two");
  run(git + "commit -q -am two");

  const std::string source = "git:file://" + origin.string() + "@v1";
  ext_test::LogCapture log;
  install({source});
  const fs::path root = resolve_package_directory(sandbox_.project(), source);
  EXPECT_EQ(root, package_install_root(PackageKind::Git, source, false, sandbox_.project()));
  EXPECT_EQ(ext_test::read_text(root / "version.txt"), "one");
  EXPECT_EQ(stages_in(root.parent_path()), 0);
  // npm ran inside the stage, before the rename, and was told to skip scripts.
  const std::string npm = npm_log();
  EXPECT_NE(npm.find(".install-"), std::string::npos) << npm;
  EXPECT_NE(npm.find("|install --ignore-scripts\n"), std::string::npos) << npm;
  EXPECT_NE(log.text().find("info auto-installing missing package " + source), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("warn"), std::string::npos) << log.text();

  // An existing root is left alone.
  ext_test::write_text(root / "version.txt", "local");
  // Had the package been cloned again, the file would read "one" instead of the local edit.
  install({source});
  EXPECT_EQ(ext_test::read_text(root / "version.txt"), "local");
}

TEST_F(InstallTest, NpmPackageLandsWhereResolutionLooks) {
  // The spaces around the first source are trimmed before it is parsed.
  install({"  npm:@scope/tool@1.0.0 ", "npm:plain@next"});
  const fs::path scoped = resolve_package_directory(sandbox_.project(), "npm:@scope/tool@1.0.0");
  EXPECT_TRUE(fs::is_regular_file(scoped / "package.json")) << scoped;
  EXPECT_TRUE(fs::is_regular_file(resolve_package_directory(sandbox_.project(), "npm:plain@next") / "package.json"));
  const std::string npm = npm_log();
  // The "--" ends option parsing, so npm treats what follows as a package spec.
  EXPECT_NE(npm.find("|install --ignore-scripts -- @scope/tool@1.0.0\n"), std::string::npos) << npm;
  EXPECT_NE(npm.find("|install --ignore-scripts -- plain@next\n"), std::string::npos) << npm;
  EXPECT_EQ(stages_in(sandbox_.global() / "npm"), 0);

  install({"npm:@scope/tool@1.0.0"});
  EXPECT_EQ(npm_log(), npm);  // already installed: npm is not started again
}

TEST_F(InstallTest, FailedInstallLeavesNothingThatCountsAsInstalled) {
  ext_test::LogCapture log;
  // "broken" is the value of NPM_FAIL_SPEC, so the stub exits with 3, the status quoted in the
  // warning.
  install({"npm:broken"});
  const fs::path root = package_install_root(PackageKind::Npm, "broken", false, sandbox_.project());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(stages_in(root.parent_path()), 0);
  EXPECT_NE(log.text().find("warning failed to auto-install npm:broken: npm install broken failed with status 3"),
            std::string::npos)
      << log.text();
  // The next attempt tries again.
  install({"npm:broken"});
  const std::string runs = npm_log();
  // The stub writes one line per run, so two line breaks mean npm was started twice and the
  // failure was not remembered.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);
}

TEST_F(InstallTest, OptionLikeOperandsAreRefusedBeforeAnyProgramRuns) {
  ext_test::LogCapture log;
  // One case for each operand that could be taken for an option: the npm spec, the repository and
  // the reference after "@". The empty log and the absent git folder show that each was refused
  // before npm or a clone started.
  install({"npm:--global", "git:--upload-pack=touch pwned", "https://host/repo@-b"});
  EXPECT_EQ(npm_log(), "");
  EXPECT_FALSE(fs::exists(sandbox_.global() / "git"));
  const std::string text = log.text();
  EXPECT_NE(text.find("failed to auto-install npm:--global: refusing an npm spec that begins with '-'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refusing a repository that begins with '-'"), std::string::npos) << text;
  EXPECT_NE(text.find("refusing a reference that begins with '-'"), std::string::npos) << text;
}

TEST_F(InstallTest, CommandThatCannotStartIsReportedWithItsLabel) {
  // This folder is never created, so npm cannot be found. The override ends with the test body,
  // before the fixture restores the original PATH.
  ScopedOverride path("PATH", (sandbox_.root() / "empty").string());
  try {
    // Called directly because install_package throws, whereas the automatic path turns the error
    // into a log line.
    install_package(PackageSource::parse("npm:tool"), sandbox_.root() / "npm" / "x");
    FAIL() << "installed without npm";
  } catch (const ExtensionError& e) {
    EXPECT_EQ(e.message(), "npm install tool");
    EXPECT_TRUE(e.cause());
  }
  EXPECT_EQ(stages_in(sandbox_.root() / "npm"), 0);
}

TEST_F(InstallTest, PackagesOnlyAnUntrustedProjectNamesAreNotInstalled) {
  ext_test::write_text(sandbox_.project_folder() / "settings.json", R"({"packages": ["npm:own"]})");
  // The same merged settings serve both attempts, so trust is looked up during installation and
  // not fixed when the settings are loaded.
  const Settings merged = Settings::load_merged(sandbox_.project());
  auto_install_missing_packages(sandbox_.project(), merged);
  EXPECT_EQ(npm_log(), "");
  tamsu::runtime::trust_project(sandbox_.project());
  auto_install_missing_packages(sandbox_.project(), merged);
  EXPECT_NE(npm_log().find("-- own\n"), std::string::npos);
}

// A copy an untrusted project ships does not count as the user's install.
TEST_F(InstallTest, AGlobalPackageIsInstalledThoughAnUntrustedProjectShipsACopy) {
  const fs::path root = package_install_root(PackageKind::Npm, "tool", false, sandbox_.project());
  // Imitates an installed package inside the project, using the folder name the global install
  // would use. If resolution accepted it, the package would seem present and npm would not run.
  fs::create_directories(sandbox_.project_folder() / "npm" / root.filename() / "node_modules" / "tool");
  install({"npm:tool"});
  EXPECT_NE(npm_log().find("|install --ignore-scripts -- tool\n"), std::string::npos) << npm_log();
  EXPECT_TRUE(fs::is_regular_file(root / "node_modules" / "tool" / "package.json"));
}

}  // namespace
