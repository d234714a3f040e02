/*
 * Checks how issue references in text become terminal hyperlinks. A full owner/repo#n carries its
 * own target, while a bare #n needs the slug of the current folder's origin, which is got by
 * running git and remembered per directory. The tests therefore change the process's working
 * folder, and some put a scripted git first on PATH to count the calls or make them hang. The
 * fixtures put both settings back afterwards.
 */
#include "tamsu/tui/markdown/github.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::tui::markdown::github {
namespace {

namespace fs = std::filesystem;

// Expected links go through the function under test; its exact bytes are pinned once, in
// Hyperlink.Sequence.
std::string link(const std::string& target, const std::string& text) { return create_hyperlink(target, text); }
const std::string kIssues = "https://github.com/acme/tool/issues/";

// Runs in dir without changing this process's own folder. ASSERT needs a void function and leaves
// only this helper, so the calling test goes on after a failure.
void run_git(const fs::path& dir, std::vector<std::string> args) {
  core::process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.cwd = dir;
  auto out = core::process::run(c);
  ASSERT_TRUE(out.status.success()) << out.stderr_bytes;
}

// Each test works in folders of a fresh temporary folder, which the
// per-directory cache has not seen. TearDown goes back to the folder the test
// started in, before the temporary folder is removed, however many it entered.
class InDirectory : public ::testing::Test {
 protected:
  void enter(const fs::path& dir) {
    // Saved on the first call only, so a test that enters several folders still returns to where
    // it began.
    if (old_.empty()) old_ = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    if (!old_.empty()) fs::current_path(old_);
  }
  // Here testing means tamsu::testing, which is why the gtest base class is written with a leading
  // "::".
  testing::TempDir tmp_;
  fs::path old_;
};

TEST(Hyperlink, Sequence) {
  EXPECT_EQ(create_hyperlink("https://a.test/", "a"),
            "\x1b]8;;https://a.test/\x07"
            "a\x1b]8;;\x07");
}

// Only a final ".git" is cut off, so "my.tool.git" gives "my.tool". Another host or an extra path
// part gives an empty slug.
TEST(RemoteUrl, Slugs) {
  EXPECT_EQ(slug_from_remote_url("git@github.com:acme/tool.git"), "acme/tool");
  EXPECT_EQ(slug_from_remote_url("https://github.com/acme/tool.git"), "acme/tool");
  EXPECT_EQ(slug_from_remote_url("https://github.com/acme/tool"), "acme/tool");
  EXPECT_EQ(slug_from_remote_url("https://github.com/acme/my.tool.git"), "acme/my.tool");
  EXPECT_EQ(slug_from_remote_url("git@gitlab.com:acme/tool.git"), "");
  EXPECT_EQ(slug_from_remote_url("https://github.com/acme/tool/extra"), "");
}

TEST_F(InDirectory, SshOriginLinksBareAndFullReferences) {
  run_git(tmp_.path(), {"init", "-q"});
  // The origin has to be set before the first reference is linked in this folder, because the
  // answer is then kept.
  run_git(tmp_.path(), {"remote", "add", "origin", "git@github.com:acme/tool.git"});
  enter(tmp_.path());
  struct Case {
    std::string text;
    std::string linked;
  };
  // A letter, digit or slash right before a bare "#", or a letter right after the number, keeps it
  // plain; a space or bracket does not.
  const Case cases[] = {
      {"#12 first", link(kIssues + "12", "#12") + " first"},
      {"see (#7)", "see (" + link(kIssues + "7", "#7") + ")"},
      {"a #3", "a " + link(kIssues + "3", "#3")},
      {"x#3 and 5#3 and /#3", "x#3 and 5#3 and /#3"},
      {"#12a", "#12a"},
      {"other/repo#4 here", link("https://github.com/other/repo/issues/4", "other/repo#4") + " here"},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_link_github_refs(c.text), c.linked) << c.text;
}

TEST_F(InDirectory, HttpsOriginGivesTheSameSlug) {
  run_git(tmp_.path(), {"init", "-q"});
  run_git(tmp_.path(), {"remote", "add", "origin", "https://github.com/acme/tool"});
  enter(tmp_.path());
  EXPECT_EQ(auto_link_github_refs("#1"), link(kIssues + "1", "#1"));
}

TEST_F(InDirectory, OtherHostOrNoRepositoryKeepsBareReferencesPlain) {
  fs::create_directory(tmp_.path() / "plain");
  fs::create_directory(tmp_.path() / "lab");
  run_git(tmp_.path() / "lab", {"init", "-q"});
  run_git(tmp_.path() / "lab", {"remote", "add", "origin", "git@gitlab.com:acme/tool.git"});
  // Two separate folders, so the answer remembered for the first cannot serve the second.
  for (const char* sub : {"plain", "lab"}) {
    enter(tmp_.path() / sub);
    EXPECT_EQ(auto_link_github_refs("#5 and a/b#6"), "#5 and " + link("https://github.com/a/b/issues/6", "a/b#6"))
        << sub;
  }
}

class FakeGit : public InDirectory {
 protected:
  // The work folder is new for each test, so its first lookup has to ask the scripted git.
  void install(const std::string& body) {
    bin_ = tmp_.path() / "bin";
    fs::create_directory(bin_);
    // The temporary stream closes at the end of this statement. The script is then complete and no
    // longer open for writing, which running it requires.
    std::ofstream(bin_ / "git") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    old_path_ = core::env::get("PATH").value_or("");
    core::env::set("PATH", bin_.string() + ":" + old_path_);
    fs::create_directory(tmp_.path() / "work");
    enter(tmp_.path() / "work");
  }
  // Relies on install() having saved old_path_, so each test of this fixture has to call it.
  void TearDown() override {
    core::env::set("PATH", old_path_);
    InDirectory::TearDown();
  }
  fs::path bin_;
  std::string old_path_;
};

TEST_F(FakeGit, AskedOncePerDirectoryWithArgumentsAndNoInput) {
  install(
      "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
      "if read -r line; then echo \"stdin: $line\" >> \"$(dirname \"$0\")/calls\"; fi\n"
      "echo 'git@github.com:acme/tool.git'");
  EXPECT_EQ(auto_link_github_refs("#2"), link(kIssues + "2", "#2"));
  EXPECT_EQ(auto_link_github_refs("#3"), link(kIssues + "3", "#3"));
  std::ifstream calls(bin_ / "calls");
  std::string all((std::istreambuf_iterator<char>(calls)), {});
  // One line after two lookups shows that git ran once, with these arguments; input on stdin would
  // have added a second line.
  EXPECT_EQ(all, "config --get remote.origin.url\n");
}

TEST_F(FakeGit, HangingGitGivesUpAfterTwoSecondsAndIsNotAskedAgain) {
  // The script would print a usable address after its sleep, so a plain "#2" shows that the lookup
  // did not wait for it.
  install("echo \"$*\" >> \"$(dirname \"$0\")/calls\"\nsleep 30\necho 'git@github.com:acme/tool.git'");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(auto_link_github_refs("#2"), "#2");
  auto took = std::chrono::steady_clock::now() - start;
  // Allows 100 ms below the two seconds; the upper bound leaves room for a slow machine and is
  // still far from 30 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(auto_link_github_refs("#2"), "#2");
  // The failure is remembered too: asking again would take another two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tamsu::tui::markdown::github
