// The "/skill" command of a desktop session over its real settings files and
// a real resource reload.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop_session_fixture.hpp"
#include "tamsu/core/settings/update.hpp"
#include "tamsu/runtime/slash.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime::desktop {
namespace {

namespace fs = std::filesystem;
using core::settings::Settings;
using tamsu::testing::read_text;
using tamsu::testing::write_text;
using test::error_of;

// A minimal skill file: name and description between the two "---" lines, then a body.
std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; }

class SkillCommand : public test::DesktopSessionTest {
 protected:
  // Runs the asynchronous command to its end. An empty result means the text was not a "/skill"
  // command at all, which differs from a help reply.
  std::optional<std::string> reply(DesktopRuntimeSession& s, std::string text) {
    return run(DesktopRuntimeSession::run_skill_command(s, std::move(text)));
  }
  // Replaces the whole global settings file, so keys from an earlier call are gone.
  void write_global(const std::string& settings) { write_text(sb_.global() / "settings.json", settings); }
  // Collects the skills the session currently offers, in the order of its slash items.
  static std::vector<std::string> loaded(const DesktopRuntimeSession& s) {
    std::vector<std::string> out;
    for (const auto& item : s.setup.slash_items)
      if (item.label.starts_with("/skill:")) out.push_back(item.label);
    return out;
  }
  // A stored session of the project, prepared by the real bootstrap.
  DesktopRuntimeSession stored() {
    auto s = make();
    // The row has to exist before the reload, which otherwise fails with "No session matching", as
    // the failed-reload test shows.
    s.ensure_session_row_created();
    tamsu::testing::run_sync_on(io_, DesktopRuntimeSession::reload_resources(s));
    return s;
  }
};

TEST_F(SkillCommand, AnswersHelpListOrNothingByTheParsedText) {
  auto s = make();
  // Set by hand without a reload, so the list must come from the session's current items; "/model"
  // must not appear in it.
  s.setup.slash_items = {{"/model", "/model", std::nullopt},
                         {"/skill:alpha", "/skill:alpha", std::nullopt},
                         {"/skill:beta", "/skill:beta", std::nullopt}};
  // Names are trimmed and blank ones dropped, while the case of "Delta" is kept. The project's
  // names follow the global ones.
  write_global(R"({"disabled_skills":["  gamma ", "", "   ", "Delta"]})");
  write_text(sb_.project_folder() / "settings.json", R"({"disabled_skills":["epsilon"]})");
  const std::string list =
      "Loaded skills:\n  \u2022 alpha\n  \u2022 beta\n\nDisabled skills (source kept on disk):\n  \u2022 gamma\n"
      "  \u2022 Delta\n  \u2022 epsilon";
  // Subcommands are case-sensitive, so "List" gets the help text, as do an unknown word and
  // "disable" without a name; "ls" works like "list". "/skills" and "/skill:alpha" merely begin
  // alike and get no reply.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/skill", slash::skill_help_text()},
      {"  /skill help ", slash::skill_help_text()},
      {"/skill -h", slash::skill_help_text()},
      {"/skill List", slash::skill_help_text()},
      {"/skill disable   ", slash::skill_help_text()},
      {"/skill what", slash::skill_help_text()},
      {"/skill list", list},
      {" /skill   ls ", list},
      {"/skills", std::nullopt},
      {"/skill:alpha", std::nullopt},
      {"skill list", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reply(s, text), expected);
  }

  auto bare = make(true, "s2");
  bare.setup.slash_items.clear();
  write_global("{}");
  // Both files have to lose their lists, since the project's "epsilon" would otherwise still be
  // shown.
  fs::remove(sb_.project_folder() / "settings.json");
  EXPECT_EQ(reply(bare, "/skill list"), "Loaded skills:\n  (none)\n\nDisabled skills (source kept on disk):\n  (none)");
}

TEST_F(SkillCommand, DisableAndEnableChangeTheGlobalListAndReloadTheSession) {
  write_text(sb_.global() / "skills" / "alpha" / "SKILL.md", skill_md("alpha"));
  write_text(sb_.global() / "skills" / "beta" / "SKILL.md", skill_md("beta"));
  // An unrelated key, there to show that saving the disabled list keeps the rest of the file.
  write_global(R"({"agent_name":"Kit"})");
  auto s = stored();
  ASSERT_EQ(loaded(s), (std::vector<std::string>{"/skill:alpha", "/skill:beta"}));

  EXPECT_EQ(reply(s, "/skill disable  alpha "), "Disabled skill: alpha");
  EXPECT_EQ(loaded(s), (std::vector<std::string>{"/skill:beta"})) << "the session reloaded its resources";
  EXPECT_EQ(Settings::load_global().disabled_skills, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(Settings::load_global().agent_name, "Kit") << "the rest of the file stays";

  // The exact text is kept so that even a rewrite with equal content but other formatting would be
  // noticed.
  const std::string before = read_text(sb_.global() / "settings.json");
  // Matching ignores case, so "ALPHA" finds the stored "alpha", but the reply repeats the name as
  // typed.
  EXPECT_EQ(reply(s, "/skill disable ALPHA"), "Skill 'ALPHA' is already disabled.");
  EXPECT_EQ(reply(s, "/skill enable beta"), "Skill 'beta' is not disabled.");
  EXPECT_EQ(read_text(sb_.global() / "settings.json"), before) << "nothing is written without a change";

  // "Alpha" and " ALPHA " both match "alpha" once trimmed and compared without case, so enabling
  // removes two entries and leaves "beta".
  write_global(R"({"disabled_skills":["Alpha", "beta", " ALPHA "]})");
  EXPECT_EQ(reply(s, "/skill enable alpha"), "Enabled skill: alpha");
  EXPECT_EQ(Settings::load_global().disabled_skills, (std::vector<std::string>{"beta"})) << "every match goes";
  // The file written above disables "beta", so after the reload the two skills have swapped
  // places.
  EXPECT_EQ(loaded(s), (std::vector<std::string>{"/skill:alpha"}));
}

TEST_F(SkillCommand, AFailedReloadKeepsTheSavedChange) {
  write_global("{}");
  // This session has no row, so the reload after saving must fail.
  auto unstored = make();
  EXPECT_EQ(error_of([&] { reply(unstored, "/skill disable alpha"); }), "No session matching 's1'");
  // The setting is saved before the reload and isn't rolled back when that fails.
  EXPECT_EQ(Settings::load_global().disabled_skills, (std::vector<std::string>{"alpha"}));
}

TEST_F(SkillCommand, RacingAnotherSettingsWriterLosesNeitherChange) {
  write_global("{}");
  auto s = stored();
  std::atomic<bool> done{false};
  // Number of the latest finished update, -1 before the first. It is stored after the update
  // returns, so it doesn't run ahead of the file.
  std::atomic<int> last{-1};
  // Keeps rewriting another key of the same file. If either side saved from an outdated copy, a
  // disabled name or the latest agent name would disappear.
  std::thread other([&] {
    for (int i = 0; !done.load(); ++i) {
      core::settings::update_global_settings([i](Settings& settings) {
        settings.agent_name = "n" + std::to_string(i);
        return true;
      });
      last = i;
    }
  });
  // No such skills exist on disk; a name can be disabled without being loaded.
  for (int i = 0; i < 4; ++i) {
    const std::string name = "s" + std::to_string(i);
    EXPECT_EQ(reply(s, "/skill disable " + name), "Disabled skill: " + name);
  }
  done = true;
  // Joining before the final read ensures that no update is still under way and that last matches
  // the file.
  other.join();
  const auto settings = Settings::load_global();
  EXPECT_EQ(settings.disabled_skills, (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
  // Above 0 means that at least updates 0 and 1 finished, so the other writer really took part.
  EXPECT_GT(last.load(), 0);
  EXPECT_EQ(settings.agent_name, "n" + std::to_string(last.load()));
}

}  // namespace
}  // namespace tamsu::runtime::desktop
