// "/skill disable" and "/skill enable" against the global settings.json of a
// temporary storage root, and the fixed texts of the local commands.

#include "tamsu/cli/tui/menus/local_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_log.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/storage/config.hpp"

namespace tamsu::cli::tui::menus {
namespace {

using testing::CommandLog;
namespace ev = ::tamsu::tui::events;

class SkillToggleTest : public cli::testing::CredentialTest {
 protected:
  // Parses the file anew on each call, so the tests see what was really saved and not a copy held
  // in memory.
  nlohmann::json disabled() const {
    return nlohmann::json::parse(cli::testing::read_text(core::config::global_settings_path()))["disabled_skills"];
  }
  // Clears the log first, so notes() afterwards holds only what this call sent. The false says
  // that no turn is running, and a result comes back only when the change was saved.
  std::optional<SkillToggle> toggle(std::string_view name, bool disable) {
    log_.clear();
    return apply_skill_disable(name, disable, false, loaded_, log_.sink());
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& n : log_.of<ev::cmd::Note>()) out.push_back(n.text);
    return out;
  }
  // The capital letter matters: "review" has to match it without regard to case, or the first
  // disable would add a note about an unknown skill.
  std::vector<std::string> loaded_{"Review"};
  CommandLog log_;
};

TEST_F(SkillToggleTest, DisableTwiceInAnyCaseThenEnableRemovesEveryVariant) {
  // The blanks around the name are dropped, but the status and the file keep the user's spelling,
  // not the loaded skill's "Review".
  auto saved = toggle("  review ", true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "Disabled skill: review");
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(disabled(), nlohmann::json::array({"review"}));

  EXPECT_FALSE(toggle("REVIEW", true));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Skill 'REVIEW' is already disabled."}));

  // A variant written by hand, with blanks around it.
  cli::testing::write_text(core::config::global_settings_path(),
                           R"({"disabled_skills": ["review", " Review ", "other"]})");
  // Names are compared without case or surrounding blanks, so this one call removes both "review"
  // and " Review " and leaves "other".
  saved = toggle("Review", false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "Enabled skill: Review");
  EXPECT_EQ(disabled(), nlohmann::json::array({"other"}));
  EXPECT_FALSE(toggle("review", false));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Skill 'review' is not disabled."}));
}

TEST_F(SkillToggleTest, UnknownBlankRefusedAndUnsavableCases) {
  // An unknown name is still saved, so the call succeeds and the note is only a hint.
  ASSERT_TRUE(toggle("ghost", true));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Note: no loaded skill named 'ghost'. Recording the disable anyway."}));
  EXPECT_EQ(disabled(), nlohmann::json::array({"ghost"}));

  EXPECT_FALSE(toggle("   ", true));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Missing skill name. See /skill for usage."}));

  log_.clear();
  // Called directly because toggle() always passes false for a running turn, which is also why the
  // log is cleared by hand. The refusal arrives as a status, not as a note, and the file stays as
  // it was.
  EXPECT_FALSE(apply_skill_disable("ghost", false, true, loaded_, log_.sink()));
  EXPECT_EQ(log_.statuses(), (std::vector<std::string>{"Cannot modify skills while a turn is running"}));
  EXPECT_EQ(disabled(), nlohmann::json::array({"ghost"}));

  // A settings file that failed to load is never replaced by the change.
  cli::testing::write_text(core::config::global_settings_path(), "{ not json");
  EXPECT_FALSE(toggle("Review", true));
  ASSERT_EQ(notes().size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the wording of the underlying error
  // open.
  EXPECT_EQ(notes()[0].rfind("Failed to persist disabled_skills: ", 0), 0u) << notes()[0];
  EXPECT_EQ(log_.of<ev::cmd::Note>()[0].kind, ev::TuiNoteKind::Error);
  EXPECT_EQ(cli::testing::read_text(core::config::global_settings_path()), "{ not json");
}

TEST(LocalCommandTexts, HotkeysAndImport) {
  const auto lines = hotkey_lines();
  // The checks below use fixed positions, so a shortcut added to the list moves them as well as
  // the count.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "Keyboard Shortcuts");
  EXPECT_EQ(lines[8], "  !command        Run bash command");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[17], "  Esc             Return to input");
  EXPECT_EQ(import_status_text(std::nullopt), "Usage: /import <path.jsonl>");
  // The path is repeated as given, including its blank.
  EXPECT_EQ(import_status_text("a b.jsonl"), "Import from a b.jsonl not yet supported in tui mode.");
}

}  // namespace
}  // namespace tamsu::cli::tui::menus
