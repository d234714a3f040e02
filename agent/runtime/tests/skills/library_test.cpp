/*
 * Checks how installed skills are found, described, read, edited and removed. Listing gathers them
 * from the global, project, shared and extra configured folders and joins each with its provenance
 * file and the disabled lists. The id in an entry is what the read, write and remove calls take to
 * find the skill again. Paths inside a skill are checked as text first and then resolved on disk,
 * so neither a crafted path nor a link leads out of its folder. Edits go through further checks on
 * size, file type and front matter.
 */
#include "tamsu/runtime/skills/library.hpp"

#include <gtest/gtest.h>

#include "extensions/support.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/skills/bundle.hpp"
#include "tamsu/testing/error_of.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::skills;
using ext_test::write_text;
using tamsu::core::settings::Settings;

// The description can be replaced, so a test can pass a blank one and have it refused.
std::string skill_md(const std::string& name, const std::string& description = "does things") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
}

// Writes the three fields a readable record needs in these tests. The values are inserted without
// escaping, so they must not contain quotes or backslashes.
std::string provenance(const std::string& origin, const std::string& slug) {
  return R"({"origin": ")" + origin + R"(", "slug": ")" + slug + R"(", "installedAt": "2025-01-01T00:00:00+00:00"})";
}

// Returns a reference into the list, so the list must outlive it. The match is exact, including
// case, and a missing name throws, which fails the test.
const SkillLibraryEntry& by_name(const std::vector<SkillLibraryEntry>& list, const std::string& name) {
  for (const auto& e : list) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no skill " + name);
}

using ::tamsu::testing::error_of;

TEST(SkillLibrary, ListsWithScopesOriginsAndFlags) {
  ext_test::Sandbox sb;
  const fs::path g = sb.global() / "skills";
  write_text(g / "built/SKILL.md", skill_md("built"));
  // Gives no owner and no source URL; the JSON form of the entry shows both as null.
  write_text(
      g / "built/.tamsu-skill.json",
      R"({"origin": "built", "provider": null, "slug": "built", "version": "1.0", "digest": "ab", "installedAt": "x"})");
  write_text(g / "plain/SKILL.md", skill_md("Plain"));
  write_text(g / "dup/SKILL.md", skill_md("dup"));
  write_text(g / "dup/.tamsu-skill.json", R"({"origin": "a", "origin": "b", "slug": "dup", "installedAt": "x"})");
  write_text(sb.project_folder() / "skills/proj/SKILL.md", skill_md("proj"));
  write_text(sb.home() / ".agents/skills/shared/SKILL.md", skill_md("shared"));
  // Disables the skill by name; it must still be listed, with its enabled flag off.
  write_text(sb.project_folder() / "settings.json", R"({"disabled_skills": ["proj"]})");

  const auto list = list_skills(sb.project());
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // Sorted without regard to case: by byte value "Plain" would come first, but here it stands
  // between "dup" and "proj".
  EXPECT_EQ(names, (std::vector<std::string>{"built", "dup", "Plain", "proj", "shared"}));

  const auto& built = by_name(list, "built");
  EXPECT_EQ(built.scope, "global");
  EXPECT_EQ(built.origin, "built");
  EXPECT_TRUE(built.editable);
  EXPECT_TRUE(built.removable);
  EXPECT_EQ(built.version, "1.0");
  EXPECT_EQ(built.provider, std::nullopt);
  EXPECT_EQ(built.file_count, 1u);  // the provenance file is not listed
  // The id is derived from the path of SKILL.md, so it can be worked out without listing.
  EXPECT_EQ(built.id, skill_id(g / "built/SKILL.md"));
  // Fixes the exact JSON text, with the key order and the nulls for missing values included.
  EXPECT_EQ(to_json_text(built),
            R"({"id":")" + built.id +
                R"(","name":"built","description":"does things","sourceLabel":"settings:global",)"
                R"("sourcePath":")" +
                (g / "built/SKILL.md").string() +
                R"(","scope":"global","origin":"built","enabled":true,"editable":true,"removable":true,)"
                R"("version":"1.0","provider":null,"owner":null,"sourceUrl":null,"digest":"ab","fileCount":1})");

  // A repeated key makes the provenance unreadable.
  EXPECT_EQ(by_name(list, "dup").origin, "installed");
  // Without a readable record the skill is treated as one that was not installed through the
  // library, so it cannot be removed.
  EXPECT_FALSE(by_name(list, "dup").removable);
  const auto& plain = by_name(list, "Plain");
  EXPECT_EQ(plain.origin, "installed");
  // A folder without a provenance file is listed but can be neither edited nor removed.
  EXPECT_FALSE(plain.editable || plain.removable);
  EXPECT_EQ(by_name(list, "proj").scope, "project");
  EXPECT_EQ(by_name(list, "proj").origin, "project");
  EXPECT_FALSE(by_name(list, "proj").enabled);
  EXPECT_EQ(by_name(list, "shared").scope, "shared");

  EXPECT_EQ(error_of([&] { remove_skill(sb.project(), plain.id); }),
            "This skill is managed by its source and cannot be removed here");
  EXPECT_EQ(error_of([&] { find_skill(sb.project(), "skill:nope"); }), "Skill is no longer available");
}

TEST(SkillLibrary, EnablingChangesOnlyTheGlobalList) {
  ext_test::Sandbox sb;
  write_text(sb.global() / "skills/proj/SKILL.md", skill_md("proj"));
  // The project disables the skill by itself, so the changes below to the global list must not
  // affect this entry.
  write_text(sb.project_folder() / "settings.json", R"({"disabled_skills": ["proj"]})");
  // The result tells whether the list changed. The name is trimmed but stored in the case it was
  // given, as "Proj".
  EXPECT_TRUE(set_skill_enabled("  Proj ", false));
  // Names are compared without regard to case, so this is the same entry; likewise "proj" below
  // removes "Proj".
  EXPECT_FALSE(set_skill_enabled("PROJ", false)) << "already disabled: nothing changes";
  EXPECT_EQ(Settings::load_global().disabled_skills, (std::vector<std::string>{"Proj"}));
  EXPECT_TRUE(set_skill_enabled("proj", true));
  EXPECT_FALSE(set_skill_enabled("proj", true));
  EXPECT_TRUE(Settings::load_global().disabled_skills.empty());
  EXPECT_TRUE(fs::exists(sb.global() / "settings.json"));
  EXPECT_FALSE(list_skills(sb.project())[0].enabled);  // still disabled by the project
  // A name made of blanks is empty after trimming and is refused.
  EXPECT_EQ(error_of([] { set_skill_enabled("  ", true); }), "Skill name is required");
}

TEST(SkillLibrary, FilesWalkSkipsLinksAndStopsAt128) {
  ext_test::Sandbox sb;
  const fs::path dir = sb.global() / "skills/big";
  write_text(dir / "SKILL.md", skill_md("big"));
  // Far more files than the limit of 128, so the walk has to stop early.
  for (int i = 0; i < 300; ++i) write_text(dir / "data" / ("f" + std::to_string(i) + ".bin"), "x");
  fs::create_symlink("/etc/passwd", dir / "link.txt");
  const auto files = skill_files(dir / "SKILL.md");
  // Stops the test on a wrong size, as the next line reads the first element.
  ASSERT_EQ(files.size(), 128u);
  // SKILL.md comes first, so the cut at 128 does not lose it.
  EXPECT_EQ(files[0], (SkillLibraryFile{"SKILL.md", skill_md("big").size(), true}));
  for (const auto& f : files) EXPECT_NE(f.path, "link.txt");
  EXPECT_EQ(list_skills(sb.project())[0].file_count, 128u);

  write_text(sb.global() / "skills/single.md", "one file\n");
  // A skill can be a lone file instead of a folder. Its list then holds just itself, not its
  // neighbours in the skills folder; "one file" and the newline make 9 bytes.
  EXPECT_EQ(skill_files(sb.global() / "skills/single.md"), (std::vector<SkillLibraryFile>{{"single.md", 9, true}}));
}

TEST(SkillLibrary, RelativePathsAndResolution) {
  // Covers empty, absolute and climbing paths. A path that starts with a dot part is refused as
  // well, even where it would stay inside the folder.
  for (const char* bad : {"", "  ", "/etc/passwd", "../x", "a/../../x", "./a", "."}) {
    EXPECT_EQ(error_of([&] { checked_relative_path(bad); }), "Skill bundle contains an unsafe file path") << bad;
  }
  // Outer blanks are trimmed, and a doubled slash or a dot part in the middle is dropped.
  EXPECT_EQ(checked_relative_path(" a//b/./c.md "), fs::path("a/b/c.md"));

  ext_test::Sandbox sb;
  const fs::path dir = sb.global() / "skills/s";
  write_text(dir / "SKILL.md", skill_md("s"));
  write_text(dir / "ref.md", "r");
  write_text(sb.root() / "outside.md", "secret");
  // The path "escape.md" looks harmless as text; the link is caught when the file is resolved. It
  // gets the same answer as a missing file.
  fs::create_symlink(sb.root() / "outside.md", dir / "escape.md");
  EXPECT_EQ(resolved_skill_file(dir / "SKILL.md", "ref.md"), dir / "ref.md");
  EXPECT_EQ(error_of([&] { resolved_skill_file(dir / "SKILL.md", "escape.md"); }), "Skill file is unavailable");
  EXPECT_EQ(error_of([&] { resolved_skill_file(dir / "SKILL.md", "missing.md"); }), "Skill file is unavailable");
  write_text(sb.global() / "skills/single.md", "x");
  // For a skill that is a lone file, its own name is accepted, and "other.md" below is refused.
  EXPECT_EQ(resolved_skill_file(sb.global() / "skills/single.md", "single.md"), sb.global() / "skills/single.md");
  EXPECT_EQ(error_of([&] { resolved_skill_file(sb.global() / "skills/single.md", "other.md"); }),
            "Skill file is unavailable");
}

TEST(SkillLibrary, FrontMatterFieldsAndSlugs) {
  // Both layers of quotes are removed, and the first of two equal keys wins.
  EXPECT_EQ(frontmatter_field("---\nname: \"'My Skill'\"\nname: other\n---\n", "name"), "My Skill");
  // Keys are matched with their case. The next two checks show that a field counts only between an
  // opening fence on the first line and the closing one.
  EXPECT_EQ(frontmatter_field("---\nName: x\n---\n", "name"), std::nullopt);
  EXPECT_EQ(frontmatter_field("name: x\n", "name"), std::nullopt);
  EXPECT_EQ(frontmatter_field("---\n---\nname: x\n", "name"), std::nullopt);
  // Letters become lower case, each run of other characters becomes one hyphen, and hyphens at the
  // ends are dropped.
  EXPECT_EQ(clean_slug("  My Cool_Skill!! "), "my-cool-skill");
  // The bytes of a letter outside ASCII count as separators, so "über" leaves "ber". A name made
  // of such letters alone gives an empty slug.
  EXPECT_EQ(clean_slug("--über--x"), "ber-x");
  EXPECT_EQ(clean_slug("é"), "");
  EXPECT_EQ(clean_slug(std::string(70, 'a')), std::string(64, 'a'));
  // The slug would be 63 letters, a hyphen and "b", 65 characters in all. Cutting at 64 leaves a
  // hyphen at the end, which is then removed, so 63 remain.
  EXPECT_EQ(clean_slug(std::string(63, 'a') + " b"), std::string(63, 'a'));
  // The extension decides, in either case; a name without one does not count as text.
  EXPECT_TRUE(is_text_path("a/B.YAML"));
  EXPECT_FALSE(is_text_path("Makefile"));
  EXPECT_FALSE(is_text_path("x.png"));
}

TEST(SkillLibrary, ReadWriteAndRemoveBuiltSkill) {
  ext_test::Sandbox sb;
  const fs::path dir = sb.global() / "skills/maker";
  write_text(dir / "SKILL.md", skill_md("maker"));
  // The "built" origin is what allows the edits and the removal below; without the record they
  // would be refused.
  write_text(dir / ".tamsu-skill.json", provenance("built", "maker"));
  // Exactly at the size limit, while big.txt is one byte over, so the pair shows that the limit
  // itself is allowed.
  write_text(dir / "notes.txt", std::string(kMaxSkillFileBytes, 'n'));
  write_text(dir / "big.txt", std::string(kMaxSkillFileBytes + 1, 'n'));
  write_text(dir / "image.png", "png");
  // Taken once and used to the end, even after the skill is renamed, because the id comes from the
  // path and not from the name.
  const std::string id = list_skills(sb.project())[0].id;

  EXPECT_EQ(read_skill_file(sb.project(), id, "notes.txt").size(), kMaxSkillFileBytes);
  EXPECT_EQ(error_of([&] { read_skill_file(sb.project(), id, "big.txt"); }), "Skill file is too large to preview");
  EXPECT_EQ(error_of([&] { read_skill_file(sb.project(), id, "../x"); }), "Skill bundle contains an unsafe file path");

  EXPECT_EQ(write_skill_file(sb.project(), id, "notes.txt", std::string(kMaxSkillFileBytes, 'm')).skill.name, "maker");
  EXPECT_EQ(
      error_of([&] { write_skill_file(sb.project(), id, "notes.txt", std::string(kMaxSkillFileBytes + 1, 'm')); }),
      "Skill file is too large to save");
  // The file name decides, not the contents: "x" would be valid text.
  EXPECT_EQ(error_of([&] { write_skill_file(sb.project(), id, "image.png", "x"); }),
            "Binary skill files cannot be edited in Tamsu");
  // Saving replaces a file that exists and does not create a new one.
  EXPECT_EQ(error_of([&] { write_skill_file(sb.project(), id, "new.md", "x"); }), "Skill file is unavailable");
  // The SKILL.md checks hold however the path is spelt (" SKILL.md" is trimmed to it).
  EXPECT_EQ(error_of([&] { write_skill_file(sb.project(), id, " SKILL.md", "no front matter"); }),
            "SKILL.md must declare a frontmatter name");
  EXPECT_EQ(error_of([&] { write_skill_file(sb.project(), id, "SKILL.md", skill_md("renamed")); }),
            "SKILL.md name must remain 'maker'");
  EXPECT_EQ(error_of([&] { write_skill_file(sb.project(), id, "SKILL.md", skill_md("maker", " ")); }),
            "SKILL.md must declare a frontmatter description");
  // A change of case in the name is accepted, while "renamed" was refused above.
  const auto detail = write_skill_file(sb.project(), id, "SKILL.md", skill_md("MAKER", "new text"));
  EXPECT_EQ(detail.skill.name, "MAKER");
  EXPECT_EQ(detail.skill_md, skill_md("MAKER", "new text"));
  // Still the text of the one successful save, so the refused write that followed left no trace.
  EXPECT_EQ(ext_test::read_text(dir / "notes.txt"), std::string(kMaxSkillFileBytes, 'm'));
  // A name containing ".save-" would be a temporary file left behind by a save.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().native().find(".save-"), std::string::npos);

  remove_skill(sb.project(), id);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SkillLibrary, UnmanagedSkillsAreNotRemoved) {
  ext_test::Sandbox sb;
  write_text(sb.root() / "ext/outside/SKILL.md", skill_md("outside"));
  // The record alone would mark this as an installed skill, but the folder lies outside the
  // library's own skills folders, so it still cannot be removed.
  write_text(sb.root() / "ext/outside/.tamsu-skill.json", provenance("community", "outside"));
  // Adds the parent folder as an extra place to look for skills, which is how the listing reaches
  // it.
  write_text(sb.global() / "settings.json", R"({"skills": [")" + (sb.root() / "ext").string() + R"("]})");
  const auto list = list_skills(sb.project());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].removable);
  EXPECT_EQ(error_of([&] { remove_skill(sb.project(), list[0].id); }),
            "This skill is managed by its source and cannot be removed here");
  // The refused removal must leave the files in place.
  EXPECT_TRUE(fs::exists(sb.root() / "ext/outside/SKILL.md"));
}

}  // namespace
