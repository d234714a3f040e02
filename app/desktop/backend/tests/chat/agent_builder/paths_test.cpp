/*
 * Checks how path text is split into components, printed back and compared, through one table of
 * paths and a few direct comparisons. Equality and prefixes are decided on components, so two
 * spellings match when they differ only in interior dots or repeated slashes.
 */
#include "tamsu/desktop/chat/agent_builder/paths.hpp"

#include <gtest/gtest.h>

namespace tamsu::desktop::chat::agent_builder {
namespace {

TEST(BuilderPaths, ComponentsKeepALeadingDotAndDropInteriorDotsAndRepeatedSlashes) {
  struct Case {
    std::string_view path;
    std::string_view text;
    bool plain;
    bool names_or_current;
  };
  // A leading slash or dot survives: "//./a" becomes "/a", and "././a" keeps one of its two dots.
  // The empty path passes both checks.
  const Case cases[] = {
      {"skills/a/./SKILL.md", "skills/a/SKILL.md", true, true},
      {"skills//a/SKILL.md/", "skills/a/SKILL.md", true, true},
      {"./skills/a/SKILL.md", "./skills/a/SKILL.md", false, true},
      {"././a", "./a", false, true},
      {"/skills/a", "/skills/a", false, false},
      {"//./a", "/a", false, false},
      {"skills/b/../a", "skills/b/../a", false, false},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    const auto components = path_components(c.path);
    EXPECT_EQ(components_text(components), c.text) << c.path;
    EXPECT_EQ(all_plain_names(components), c.plain) << c.path;
    EXPECT_EQ(only_names_or_current(components), c.names_or_current) << c.path;
  }
  EXPECT_TRUE(same_components("skills//notes/SKILL.md", "skills/notes/./SKILL.md"));
  EXPECT_FALSE(same_components("./agent.json", "agent.json"));
  EXPECT_TRUE(components_start_with(path_components("/a/b/c"), path_components("/a/b/")));
  // Prefixes match by whole components, so "bc" does not start with "b".
  EXPECT_FALSE(components_start_with(path_components("/a/bc"), path_components("/a/b")));
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
