/*
 * Checks how a typed project folder becomes a real one. One table runs the tilde expansion as
 * plain path text, with HOME set and then unset. The fixture tests then run the full resolver
 * inside a temporary folder, comparing the path it returns with the folder found on disk, and
 * finish with the inputs it refuses.
 */
#include "tamsu/desktop/chat/session_actions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tamsu/core/env.hpp"
#include "tamsu/testing/error_of.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::desktop::chat::session_actions {
namespace {

namespace fs = std::filesystem;

// Returns the text of the SessionActionError that the resolver throws, so a refusal can be
// compared as a plain string.
std::string error_of_resolve(const fs::path& cwd, std::string_view input) {
  return tamsu::testing::error_of<SessionActionError>([&] { resolve_project_root_input(cwd, input); });
}

TEST(ExpandHomeProjectPath, ExpandsOnlyALeadingTildeAloneOrBeforeASlash) {
  struct Case {
    std::string input;
    std::string with_home;
    std::string without_home;
  };
  const Case cases[] = {
      {"~", "/h/me", "~"},
      {"~/Projects/x", "/h/me/Projects/x", "~/Projects/x"},
      {"~/", "/h/me/", "~/"},
      {"~user/x", "~user/x", "~user/x"},
      {"a/~/b", "a/~/b", "a/~/b"},
      {" ~", " ~", " ~"},
      {"~ ", "~ ", "~ "},
      {"/abs", "/abs", "/abs"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    {
      // The inner block ends this override before the next one removes HOME, so the two settings
      // never overlap.
      core::env::ScopedOverride home_var("HOME", "/h/me");
      EXPECT_EQ(expand_home_project_path(c.input), fs::path(c.with_home));
    }
    core::env::ScopedOverride home_var("HOME", std::nullopt);
    EXPECT_EQ(expand_home_project_path(c.input), fs::path(c.without_home));
  }
}

class ProjectRootInput : public ::testing::Test {
 protected:
  // The body runs after dir_ is built, so cwd() and home() already have a root here.
  ProjectRootInput() {
    fs::create_directories(cwd());
    fs::create_directories(home());
  }
  fs::path cwd() const { return dir_.path() / "work"; }
  fs::path home() const { return dir_.path() / "home"; }
  tamsu::testing::TempDir dir_{"project-root"};
};

TEST_F(ProjectRootInput, ResolvesCreatesAndCanonicalisesWithAndWithoutHome) {
  struct Case {
    std::string input;
    bool home_set;
    fs::path expected;
  };
  // Outer blanks are trimmed before the tilde is looked at, although the expansion alone leaves "
  // ~" as it is. Without HOME the tilde is an ordinary name, so "~/y" becomes work/~/y.
  const Case cases[] = {
      {"~", true, home()},
      {"  ~/Projects/x  ", true, home() / "Projects" / "x"},
      {"~", false, cwd() / "~"},
      {"~/y", false, cwd() / "~" / "y"},
      {"notes", true, cwd() / "notes"},
      {"deep/../flat", true, cwd() / "flat"},
      {"~other/z", true, cwd() / "~other" / "z"},
      {(dir_.path() / "abs" / "one").string(), true, dir_.path() / "abs" / "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + (c.home_set ? " (HOME set)" : " (HOME unset)"));
    core::env::ScopedOverride home_var("HOME", c.home_set ? std::optional(home().string()) : std::nullopt);
    const fs::path got = resolve_project_root_input(cwd(), c.input);
    // canonical() fails on a path that does not exist, so this also needs the folder to have been
    // made.
    EXPECT_EQ(got, fs::canonical(c.expected));
    EXPECT_TRUE(fs::is_directory(got));
  }
}

TEST_F(ProjectRootInput, FollowsLinksToTheRealFolder) {
  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", cwd() / "link");
  // "sub" does not exist yet: it is made through the link and so lands in real/sub.
  const fs::path got = resolve_project_root_input(cwd(), "link/sub");
  EXPECT_EQ(got, fs::canonical(dir_.path() / "real" / "sub"));
}

TEST_F(ProjectRootInput, RefusesABlankInputAndPassesTheSystemsCreationError) {
  EXPECT_EQ(error_of_resolve(cwd(), ""), "Project folder is required");
  EXPECT_EQ(error_of_resolve(cwd(), " \t\n"), "Project folder is required");
  tamsu::testing::write_text(cwd() / "file", "x");
  // "file" is a regular file, so nothing can be made below it. The sentence is the bare system
  // message, with no path added.
  EXPECT_EQ(error_of_resolve(cwd(), "file/sub"), std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_FALSE(fs::exists(cwd() / "file" / "sub"));
}

}  // namespace
}  // namespace tamsu::desktop::chat::session_actions
