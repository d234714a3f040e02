/*
 * Drives installing, listing, reading, switching and removing skills through the commands, with a
 * scripted catalogue and a home folder of the test's own. An installation takes two calls: the
 * detail command returns a reviewDigest, and the install command must present it and is refused
 * when the catalogue's current files no longer match. A skill installed for the first time is
 * entered in the global list of disabled skills. Changes that succeed end in a reload of the open
 * sessions, which the fixture replaces by a counter that can be told to fail.
 */
#include "tamsu/desktop/skill_library/install.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/skill_library/bundle_review.hpp"
#include "tamsu/desktop/skill_library/community.hpp"
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::skill_library {
namespace {

using namespace tamsu::desktop::skill_library::test;
using tamsu::core::settings::Settings;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using tamsu::testing::error_of;
using json = nlohmann::json;

class SkillInstall : public ::testing::Test {
 protected:
  // Runs after all members are built, so the catalogue already exists. Tests may change the
  // skill's files later to simulate an update between review and installation.
  SkillInstall() {
    catalogs.clawhub_skill("ann", "demo", "1.0", {{"SKILL.md", skill_md("demo")}, {"run.sh", "echo hi\n"}});
  }

  void register_all(tamsu::desktop::shell::CommandRegistry& registry) {
    register_reading_commands(registry);
    // The factory hands the commands a reload function that holds `this`, so reload_fails is read
    // when a reload runs and a test can set it after the harness was built. The counter goes up
    // before the throw, so failed reloads are counted too.
    register_changing_commands(
        registry, [this](const tamsu::desktop::shell::CommandCall&, const asio::any_io_executor&) {
          return ReloadSessions([this] {
            ++reloads;
            if (reload_fails)
              throw CommunitySkillError("Skills were updated, but 1 open session could not reload: boom");
          });
        });
  }

  // Asks for the digest of the files as the catalogue has them at this moment. After change_file
  // an earlier result is stale, and calling this again gives one that installs.
  std::string reviewed() {
    auto d = json::parse(harness
                             .invoke("desktop_skill_community_detail",
                                     R"({"provider":"clawhub","owner":"ann","slug":"demo","version":null})")
                             .body);
    return d["reviewDigest"];
  }

  // Passes the digest on untouched, so tests can pad it, change its case or send an old one. The
  // null version leaves the choice to the catalogue.
  tamsu::desktop::shell::CommandOutcome install(const std::string& digest, const std::string& scope = "global",
                                                const std::string& provider = "clawhub") {
    return harness.invoke("desktop_skill_community_install", json{{"provider", provider},
                                                                  {"owner", "ann"},
                                                                  {"slug", "demo"},
                                                                  {"version", nullptr},
                                                                  {"scope", scope},
                                                                  {"reviewedDigest", digest}}
                                                                 .dump());
  }

  SkillHome home;
  Catalogs catalogs;
  int reloads = 0;
  bool reload_fails = false;
  // Has to stay the last member. Its initialiser calls register_all on this object, and since
  // members are destroyed in reverse order, the commands holding `this` are gone before the home,
  // the catalogue and the counters they use.
  CommandHarness harness{[this](tamsu::desktop::shell::CommandRegistry& r) { register_all(r); }};
};

TEST_F(SkillInstall, FirstInstallationStartsDisabledAndAReinstallKeepsItsState) {
  const std::string digest = reviewed();
  // The digest is accepted in lower case with blanks around it, and further down in upper case, so
  // it is trimmed and compared without regard to case. The entry still records the form the detail
  // command returned.
  auto first = install("  " + tamsu::core::text::ascii_lower(digest) + " ");
  ASSERT_TRUE(first.ok) << first.body;
  json entry = json::parse(first.body);
  EXPECT_EQ(entry["name"], "demo");
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["origin"], "community");
  EXPECT_EQ(entry["provider"], "clawhub");
  EXPECT_EQ(entry["owner"], "ann");
  EXPECT_EQ(entry["version"], "1.0");
  EXPECT_EQ(entry["digest"], digest);
  EXPECT_EQ(entry["sourceUrl"], catalogs.server.url("/ann/skills/demo"));
  EXPECT_EQ(Settings::load_global().disabled_skills, std::vector<std::string>{"demo"});
  EXPECT_EQ(reloads, 1);

  // Switched on, then installed again: the state is left alone.
  ASSERT_TRUE(harness.invoke("desktop_skill_library_set_enabled", R"({"name":"demo","enabled":true})").ok);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = install(upper);
  ASSERT_TRUE(again.ok) << again.body;
  EXPECT_EQ(json::parse(again.body)["enabled"], true);
  EXPECT_TRUE(Settings::load_global().disabled_skills.empty());
  // Also shows that replacing the skill leaves no temporary or backup folder next to it.
  EXPECT_EQ(tamsu::testing::names_in(home.global_skills()), (std::set<std::string>{"demo"}));
}

TEST_F(SkillInstall, RefusalsLeaveTheLibraryUntouched) {
  const std::string digest = reviewed();
  // Changes the content behind a digest already taken, so `digest` is out of date for the rest of
  // this test. A blank digest gets the same refusal as a stale one.
  catalogs.change_file("demo", "run.sh", "rm -rf ~\n");
  const std::string changed = "This community skill changed after review. Inspect the current files before installing.";
  EXPECT_EQ(install(digest), err(changed));
  EXPECT_EQ(install("   "), err(changed));
  EXPECT_EQ(install(digest, "Global"), err("Skill install scope must be global or project"));
  // Scope and provider are both wrong here; the scope error is expected because the scope is
  // checked first.
  EXPECT_EQ(install(digest, "Global", "ClawHub"), err("Skill install scope must be global or project"));
  EXPECT_EQ(install(digest, "global", "ClawHub"), err("Unknown community skill provider"));
  const std::size_t before = catalogs.server.request_count();
  EXPECT_EQ(harness.invoke("desktop_skill_community_install",
                           R"({"provider":"skills-sh","owner":null,"slug":"x","version":null,"scope":"global",)"
                           R"("reviewedDigest":"a"})"),
            err(std::string(skills_sh_display_name()) + " source is required"));
  EXPECT_EQ(catalogs.server.request_count(), before);
  EXPECT_FALSE(harness.invoke("desktop_skill_community_install", R"({"provider":"clawhub"})").ok);

  // A local folder of the same name, without provenance, is kept.
  tamsu::testing::write_text(home.global_skills() / "demo/SKILL.md", skill_md("demo", "mine"));
  // Takes a fresh digest, so the changed file is no longer a reason to refuse and the call gets as
  // far as the name conflict.
  auto refused = install(reviewed());
  EXPECT_EQ(refused, err("A local skill already uses the name 'demo'. Rename the new skill before installing it."));
  EXPECT_EQ(tamsu::testing::read_text(home.global_skills() / "demo/SKILL.md"), skill_md("demo", "mine"));
  EXPECT_EQ(tamsu::testing::names_in(home.global_skills()), (std::set<std::string>{"demo"}));
  // The name switched off for the failed first installation is taken back.
  EXPECT_TRUE(Settings::load_global().disabled_skills.empty());
  // None of the refusals above may reach the reload, as nothing in the library changed.
  EXPECT_EQ(reloads, 0);
}

TEST_F(SkillInstall, ASettingsSaveThatFailsInstallsNothing) {
  const std::string digest = reviewed();
  tamsu::testing::write_text(home.global() / "settings.json", "{}");
  std::filesystem::create_directories(home.global() / "settings.json.lock");  // the lock cannot be taken
  // A first installation needs its disabled state saved. If that cannot be done, the folder must
  // not appear, or the skill would be present and switched on without the user's choice.
  auto outcome = install(digest);
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(std::filesystem::exists(home.global_skills() / "demo"));
}

TEST_F(SkillInstall, AReloadFailureIsTheErrorButTheChangeStays) {
  reload_fails = true;
  // A failed outcome does not mean that nothing was installed: the skill is in the library by the
  // time the reload throws, and it is not rolled back.
  EXPECT_EQ(install(reviewed()), err("Skills were updated, but 1 open session could not reload: boom"));
  auto list = json::parse(harness.invoke("desktop_skill_library_list").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "demo");
}

TEST_F(SkillInstall, LibraryCommandsReloadAfterEveryChange) {
  ASSERT_TRUE(install(reviewed()).ok);
  auto list = json::parse(harness.invoke("desktop_skill_library_list").body);
  const std::string id = list[0]["id"];
  auto detail = harness.invoke("desktop_skill_library_detail", json{{"skillId", id}}.dump());
  ASSERT_TRUE(detail.ok) << detail.body;
  EXPECT_EQ(json::parse(detail.body)["skillMd"], skill_md("demo"));
  // The body is a JSON string, so the file's line end shows up as a backslash and an n inside the
  // quotes.
  EXPECT_EQ(harness.invoke("desktop_skill_library_read_file", json{{"skillId", id}, {"path", "run.sh"}}.dump()).body,
            R"("echo hi\n")");
  EXPECT_EQ(harness.invoke("desktop_skill_library_read_file", json{{"skillId", id}, {"path", "../x"}}.dump()),
            err("Skill bundle contains an unsafe file path"));
  EXPECT_EQ(harness.invoke("desktop_skill_library_write_file",
                           json{{"skillId", id}, {"path", "run.sh"}, {"content", "x"}}.dump()),
            err("Only skills built in Tamsu Factory can be edited here"));
  // 524289 is one byte more than 512 KiB. The id does not exist either, so the expected error also
  // shows that the size is checked before the skill is looked up.
  EXPECT_EQ(
      harness.invoke("desktop_skill_library_write_file",
                     json{{"skillId", "skill:none"}, {"path", "x"}, {"content", std::string(524289, 'a')}}.dump()),
      err("Skill file is too large to save"));
  EXPECT_EQ(harness.invoke("desktop_skill_library_detail", R"({"skillId":"skill:none"})"),
            err("Skill is no longer available"));
  EXPECT_FALSE(harness.invoke("desktop_skill_library_set_enabled", R"({"name":"demo","enabled":"yes"})").ok);
  // Taken after the refused calls, so the checks below pin both sides: a refused change adds no
  // reload, and the removal adds exactly one.
  const int before = reloads;
  EXPECT_EQ(harness.invoke("desktop_skill_library_set_enabled", R"({"name":" ","enabled":true})"),
            err("Skill name is required"));
  EXPECT_EQ(reloads, before);

  // The reply to a removal is the library as it is afterwards, empty here because "demo" was the
  // only skill.
  auto removed = harness.invoke("desktop_skill_library_remove", json{{"skillId", id}}.dump());
  EXPECT_EQ(removed.body, "[]");
  EXPECT_EQ(reloads, before + 1);
  EXPECT_TRUE(Settings::load_global().disabled_skills.empty());  // the last "demo" took its entry along

  // A one-file skill lying in the skills folder itself is not removed with that folder.
  tamsu::testing::write_text(home.global_skills() / "loose.md", "---\nname: loose\ndescription: d\n---\n");
  tamsu::testing::write_text(home.global_skills() / ".tamsu-skill.json",
                             R"({"origin":"community","slug":"loose","installedAt":"x"})");
  list = json::parse(harness.invoke("desktop_skill_library_list").body);
  ASSERT_EQ(list.size(), 1u);
  // The folder holding this skill is the skills folder itself. The provenance file there makes it
  // look like an installed skill, yet deleting its folder would take every other skill along.
  EXPECT_EQ(harness.invoke("desktop_skill_library_remove", json{{"skillId", list[0]["id"]}}.dump()),
            err("Skill path is outside Tamsu-managed storage"));
  EXPECT_TRUE(std::filesystem::exists(home.global_skills() / "loose.md"));
}

}  // namespace
}  // namespace tamsu::desktop::skill_library
