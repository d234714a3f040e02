// "/skill disable" and "/skill enable" against the global settings.json of a
// temporary storage root, and the fixed texts of the local commands.

#include "tamsu/cli/client/menus/local_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_log.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/session/schema.hpp"

namespace tamsu::cli::client::menus {
namespace {

using testing::CommandLog;
namespace ev = ::tamsu::tui::events;

// Toggles skills in a real settings file and checks the text and menus that other local commands
// produce. In the skill tests each step calls apply_skill_disable, then reads back the notes it
// logged and the file it left, so the file carries over from step to step while the notes belong
// to the latest one. The later tests build messages with small helpers. The fork menu reads them
// back from a session database, and the copy cases pass them straight to the function under test.
class SkillToggleTest : public runtime::testing::CredentialTest {
 protected:
  // Reads the file again on each call, so the checks see what was saved and not just what was
  // returned. The text must be valid JSON, since parse throws otherwise.
  nlohmann::json disabled() const {
    return nlohmann::json::parse(runtime::testing::read_text(core::config::global_settings_path()))["disabled_skills"];
  }
  // Clearing the log first lets notes() be compared with an exact list for this one call.
  std::optional<SkillToggle> toggle(std::string_view name, bool disable) {
    log_.clear();
    return apply_skill_disable(name, disable, false, loaded_, log_.sink());
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& n : log_.of<ev::cmd::Note>()) out.push_back(n.text);
    return out;
  }
  // Capitalised on purpose: the tests type "review" and still get no unknown-skill note, so the
  // lookup ignores case.
  std::vector<std::string> loaded_{"Review"};
  CommandLog log_;
};

TEST_F(SkillToggleTest, DisableTwiceInAnyCaseThenEnableRemovesEveryVariant) {
  // The blanks are cut but the typed case is kept, so "review" is stored and not the loaded
  // spelling "Review".
  auto saved = toggle("  review ", true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "Disabled skill: review");
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(disabled(), nlohmann::json::array({"review"}));

  EXPECT_FALSE(toggle("REVIEW", true));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Skill 'REVIEW' is already disabled."}));

  // A variant written by hand, with blanks around it.
  runtime::testing::write_text(core::config::global_settings_path(),
                               R"({"disabled_skills": ["review", " Review ", "other"]})");
  // " Review " equals the typed name once trimmed and compared without case, so two of the three
  // entries go and "other" stays.
  saved = toggle("Review", false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, "Enabled skill: Review");
  EXPECT_EQ(disabled(), nlohmann::json::array({"other"}));
  EXPECT_FALSE(toggle("review", false));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Skill 'review' is not disabled."}));
}

TEST_F(SkillToggleTest, UnknownBlankRefusedAndUnsavableCases) {
  // An unknown name still returns a value and is saved; the note only informs.
  ASSERT_TRUE(toggle("ghost", true));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Note: no loaded skill named 'ghost'. Recording the disable anyway."}));
  EXPECT_EQ(disabled(), nlohmann::json::array({"ghost"}));

  EXPECT_FALSE(toggle("   ", true));
  EXPECT_EQ(notes(), (std::vector<std::string>{"Missing skill name. See /skill for usage."}));

  log_.clear();
  // Called directly because toggle() passes false for the running-turn argument. "ghost" is
  // disabled at this point, so the unchanged list below shows that the refusal came before any
  // write.
  EXPECT_FALSE(apply_skill_disable("ghost", false, true, loaded_, log_.sink()));
  EXPECT_EQ(log_.statuses(), (std::vector<std::string>{"Cannot modify skills while a turn is running"}));
  EXPECT_EQ(disabled(), nlohmann::json::array({"ghost"}));

  // A settings file that failed to load is never replaced by the change.
  runtime::testing::write_text(core::config::global_settings_path(), "{ not json");
  // A loaded name is used so that the error is the single note, with no unknown-skill note beside
  // it.
  EXPECT_FALSE(toggle("Review", true));
  ASSERT_EQ(notes().size(), 1u);
  // rfind with position 0 can match only at the start, which leaves the wording after the prefix
  // free.
  EXPECT_EQ(notes()[0].rfind("Failed to persist disabled_skills: ", 0), 0u) << notes()[0];
  EXPECT_EQ(log_.of<ev::cmd::Note>()[0].kind, ev::TuiNoteKind::Error);
  EXPECT_EQ(runtime::testing::read_text(core::config::global_settings_path()), "{ not json");
}

TEST(LocalCommandTexts, HotkeysAndImport) {
  const auto lines = hotkey_lines();
  // Stops the test on a wrong count, before lines[18] is read.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "Keyboard Shortcuts");
  EXPECT_EQ(lines[8], "  !command        Run bash command");
  EXPECT_EQ(lines[9], "  PgUp/PgDn       Scroll transcript");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[18], "  Esc             Return to input");
  EXPECT_EQ(import_status_text(std::nullopt), "Usage: /import <path.jsonl>");
  EXPECT_EQ(import_status_text("a b.jsonl"), "Import from a b.jsonl not yet supported in tui mode.");
}

core::types::AgentMessage user(std::vector<core::types::ContentBlock> content) {
  return core::types::UserMessage{std::move(content), 0};
}
core::types::ContentBlock text(std::string t) { return {core::types::ContentBlock::Text{std::move(t)}}; }
core::types::ContentBlock image() { return {core::types::ContentBlock::Image{"aGk=", "image/png"}}; }

core::types::AgentMessage assistant(std::vector<core::types::AssistantContent> content) {
  core::types::AssistantMessage m;
  m.content = std::move(content);
  return m;
}
core::types::AssistantContent said(std::string t) { return core::types::AssistantContent::Text{std::move(t)}; }
core::types::AssistantContent call() {
  core::types::AssistantContent::ToolCall c;
  c.id = "c1";
  c.name = "bash";
  return c;
}

TEST(LocalCommandTexts, ForkMenuListsUserMessagesWithTextInStoredOrder) {
  tamsu::testing::TempDir dir;
  auto conn = session::open_db(dir.path() / "sessions.db");
  session::create_session_with_id(conn, "s1", dir.path().string());
  // The parent is handed in by append_entry_at_leaf, so successive calls form a chain. The id is
  // made outside the callback so that it can be returned and compared with the menu values.
  auto append = [&](core::types::AgentMessage message) {
    const auto id = session::EntryId::generate();
    session::append_entry_at_leaf(conn, "s1", [&](std::optional<session::EntryId> parent) {
      session::SessionEntry::Message m;
      m.base.id = id;
      m.base.parent_id = parent;
      m.message = message;
      return session::SessionEntry{m};
    });
    return id.str();
  };
  EXPECT_FALSE(fork_menu(session::get_entries(conn, "s1")));
  append(user({image()}));
  append(user({text("   ")}));
  EXPECT_FALSE(fork_menu(session::get_entries(conn, "s1")));  // images and blanks only

  // The image is dropped, the two texts are joined, the line break becomes a space and the outer
  // blanks go, giving "first line more".
  const auto first = append(user({text("  first\nline"), image(), text("more  ")}));
  append(assistant({said("answer")}));
  const auto second = append(user({text("second")}));
  const auto menu = fork_menu(session::get_entries(conn, "s1"));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->menu_id, "fork-entry");
  EXPECT_EQ(menu->title, "Select a user message to fork from");
  // Each item's value is the entry id, and the assistant's answer between the two gets no row.
  EXPECT_EQ(menu->items,
            (std::vector<ev::SelectItem>{{"first line more", first, std::nullopt}, {"second", second, std::nullopt}}));
}

TEST(LocalCommandTexts, CopyTakesTheLastAssistantTextThatShows) {
  struct Case {
    std::string name;
    std::vector<core::types::AgentMessage> messages;
    std::optional<std::string> copied;
  };
  // In the second case the search runs backwards past the blank reply, the tool call and the
  // user's "q" to the first message. Its two texts are joined by a line break with their own
  // blanks kept.
  const Case cases[] = {
      {"none", {user({text("hi")})}, std::nullopt},
      {"tool calls and blanks are passed over",
       {assistant({said("  earlier  "), said("two")}), user({text("q")}), assistant({call()}),
        assistant({said(" \n ")})},
       "  earlier  \ntwo"},
      {"multi-byte text", {assistant({said("héllo ✓")})}, "héllo ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_assistant_text(c.messages), c.copied) << c.name;
}

}  // namespace
}  // namespace tamsu::cli::client::menus
