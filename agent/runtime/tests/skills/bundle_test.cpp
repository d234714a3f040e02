/*
 * Checks the installation of a skill from files held in memory. The installer tests the bundle
 * against a fixed order of rules, writes it to a folder named after the slug in the global or the
 * project skills folder, and adds a hidden JSON file recording where it came from. That record
 * decides what a later install may do: a folder that has it is replaced as a whole, one without it
 * is left alone. The flag passed to the installer selects the project folder when true.
 */
#include "tamsu/runtime/skills/bundle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extensions/support.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/testing/error_of.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu::runtime::skills;

std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: Helps\n---\nbody\n"; }

// The default slug is what the name "My Skill" turns into, so a test breaks that match on purpose
// by passing another one.
SkillBundle bundle(std::vector<SkillBundleFile> files, std::string slug = "my-skill") {
  SkillBundle b;
  b.name = "My Skill";
  b.slug = std::move(slug);
  b.origin = "built";
  b.files = std::move(files);
  return b;
}

using ::tamsu::testing::error_of;

TEST(SkillBundle, ValidationSentencesInOrder) {
  ext_test::Sandbox sb;
  const SkillBundleFile md{"SKILL.md", skill_md("My Skill")};
  // Starts as 128 copies of SKILL.md; the loop then gives all but the first a path of their own,
  // since duplicates would be refused. The result sits exactly at the file limit, and one more
  // file goes over it.
  std::vector<SkillBundleFile> many(128, md);
  for (int i = 1; i < 128; ++i) many[i] = {"f" + std::to_string(i), "x"};
  auto too_many = many;
  too_many.push_back({"extra", "x"});
  struct Case {
    SkillBundle b;
    std::string error;
  };
  auto nameless = bundle({md});
  nameless.name = "  ";
  // Where a bundle breaks several rules, the earlier one is reported: the bundle without files
  // also lacks SKILL.md, yet the count is named. The big file is sized so that both files together
  // are one byte over the limit. " a.txt" is trimmed and so collides with "a.txt", and a
  // description of blanks counts as missing.
  const std::vector<Case> cases = {
      {bundle({md}, "My_Skill"), "Skill slug must contain lowercase letters, numbers, and hyphens only"},
      {bundle({md}, ""), "Skill slug must contain lowercase letters, numbers, and hyphens only"},
      {nameless, "Skill name is required"},
      {bundle({}), "Skill bundle must contain between 1 and 128 files"},
      {bundle(too_many), "Skill bundle must contain between 1 and 128 files"},
      {bundle({md, {"big", std::string(kMaxBundleBytes + 1 - md.content.size(), 'x')}}),
       "Skill bundle exceeds the 4 MB limit"},
      {bundle({md, {"../x", "x"}}), "Skill bundle contains an unsafe file path"},
      {bundle({md, {"a.txt", "1"}, {" a.txt", "2"}}), "Skill bundle contains the duplicate path 'a.txt'"},
      {bundle({{"sub/SKILL.md", md.content}}), "Skill bundle must include SKILL.md at its root"},
      {bundle({{"SKILL.md", "\xff"}}), "SKILL.md must be valid UTF-8 text: invalid utf-8 sequence"},
      {bundle({{"SKILL.md", "---\ndescription: d\n---\n"}}), "SKILL.md must declare a frontmatter name"},
      {bundle({{"SKILL.md", skill_md("other")}}), "SKILL.md name must match the install slug 'my-skill'"},
      {bundle({{"SKILL.md", "---\nname: my-skill\ndescription:  \n---\n"}}),
       "SKILL.md must declare a frontmatter description"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { install_skill_bundle(sb.project(), false, c.b); }), c.error);
  }
  EXPECT_FALSE(fs::exists(sb.global() / "skills"));  // nothing touched
  // Has to come after the check that no skills folder exists, because this install succeeds and
  // creates it.
  EXPECT_EQ(install_skill_bundle(sb.project(), false, bundle(many)).file_count, 128u);
}

TEST(SkillBundle, SizeLimitIsInclusive) {
  ext_test::Sandbox sb;
  const SkillBundleFile md{"SKILL.md", skill_md("My Skill")};
  // The blob fills what SKILL.md leaves, so the sum is exactly the limit and is accepted.
  const auto entry = install_skill_bundle(
      sb.project(), true, bundle({md, {"data/blob.bin", std::string(kMaxBundleBytes - md.content.size(), 'x')}}));
  EXPECT_EQ(entry.scope, "project");
  EXPECT_EQ(fs::file_size(sb.project_folder() / "skills/my-skill/data/blob.bin"), kMaxBundleBytes - md.content.size());
}

TEST(SkillBundle, ProvenanceAndReplacement) {
  ext_test::Sandbox sb;
  const fs::path dir = sb.global() / "skills/my-skill";
  auto first = bundle({{"SKILL.md", skill_md("My Skill")}, {"a.txt", "A"}});
  const auto entry = install_skill_bundle(sb.project(), false, first);
  EXPECT_EQ(entry.origin, "built");
  EXPECT_TRUE(entry.editable && entry.removable);
  const std::string text = ext_test::read_text(dir / ".tamsu-skill.json");
  ASSERT_EQ(text.back(), '\n');
  // The ordered type keeps the keys as they stand in the file; the default one would sort them and
  // hide a change of order.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"origin", "provider", "owner", "slug", "version", "sourceUrl", "digest",
                                            "installedAt"}));
  // Values the bundle does not give are written as null rather than left out, so the set of keys
  // stays the same.
  EXPECT_TRUE(doc["provider"].is_null() && doc["owner"].is_null() && doc["version"].is_null() &&
              doc["sourceUrl"].is_null());
  // These 22 characters fix the two-space indent and the first key.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"origin\": \"built\",");
  const std::string at = doc["installedAt"];
  // The offset is spelt out as +00:00 instead of the short form Z.
  EXPECT_NE(at.find("+00:00"), std::string::npos);
  EXPECT_TRUE(tamsu::core::time::parse_rfc3339(at));
  EXPECT_EQ(entry.digest, doc["digest"].get<std::string>());

  // Same files in another order: the same digest; the earlier install is replaced.
  auto second = bundle({{"b.txt", "B"}, {"SKILL.md", skill_md("My Skill")}});
  auto reordered = bundle({{"SKILL.md", skill_md("My Skill")}, {"b.txt", "B"}});
  const auto second_entry = install_skill_bundle(sb.project(), false, second);
  // The earlier install had a.txt and the new bundle does not, so the folder is replaced and not
  // merged.
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
  // The digest depends on the files and not on their order in the bundle.
  EXPECT_EQ(install_skill_bundle(sb.project(), false, reordered).digest, second_entry.digest);
  EXPECT_NE(second_entry.digest, entry.digest);
  // A name starting with a dot here would be a leftover from one of the installs.
  for (const auto& e : fs::directory_iterator(dir.parent_path())) {
    EXPECT_EQ(e.path().filename().native().front() == '.', false) << e.path();
  }

  auto community = bundle({{"SKILL.md", skill_md("My Skill")}});
  community.origin = "community";
  community.provider = "clawhub";
  // A digest supplied with the bundle is kept as given instead of being worked out from the files.
  community.digest = "given";
  EXPECT_EQ(install_skill_bundle(sb.project(), false, community).digest, "given");
}

TEST(SkillBundle, HandMadeFolderIsNeverReplaced) {
  ext_test::Sandbox sb;
  // There is no provenance file next to it, which is what marks the folder as hand-made.
  ext_test::write_text(sb.global() / "skills/my-skill/SKILL.md", "mine");
  EXPECT_EQ(error_of([&] {
              install_skill_bundle(sb.project(), false, bundle({{"SKILL.md", skill_md("my skill")}}));
            }),
            "A local skill already uses the name 'my-skill'. Rename the new skill before installing it.");
  // The refusal must leave the existing text as it was.
  EXPECT_EQ(ext_test::read_text(sb.global() / "skills/my-skill/SKILL.md"), "mine");
  int items = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sb.global() / "skills")) ++items;
  EXPECT_EQ(items, 1);  // the stage is gone
}

}  // namespace
