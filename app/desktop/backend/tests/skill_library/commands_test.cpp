// The commands that change the skill library, through the dispatcher with
// the chat manager's reload: real skill folders, the loopback catalogue and
// real runtime sessions loaded in the manager.

#include "tamsu/desktop/skill_library/commands.hpp"

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "chat/chat_runtime.hpp"
#include "chat/loaded_sessions.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/testing/loopback.hpp"

namespace tamsu::desktop::skill_library {
namespace {

using namespace tamsu::desktop::skill_library::test;
using tamsu::core::settings::Settings;
using tamsu::desktop::testing::CommandHarness;
using tamsu::desktop::testing::err;
using json = nlohmann::json;
namespace chat = tamsu::desktop::chat;
using Labels = std::vector<std::string>;

// Each test gets one community skill on offer (demo), one installed skill built locally (notes)
// and a manager whose loaded sessions the commands must refresh. The tests change the library
// through commands, then look at what the sessions hold.
class ChatReload : public ::testing::Test {
 protected:
  ChatReload() {
    catalogs.clawhub_skill("ann", "demo", "1.0", {{"SKILL.md", skill_md("demo")}});
    // Sessions need a model to resume; nothing is ever asked of it.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(tamsu::testing::free_port()) + "/v1";
    // Written into the private global folder that the home member has already set up, before any
    // session is loaded.
    tamsu::testing::write_text(home.global() / "settings.json",
                               json{{"default_provider", "local"},
                                    {"default_model", "m1"},
                                    {"providers", {{{"name", "local"}, {"base_url", nowhere}}}}}
                                   .dump());
    // A skill built in the Factory, the kind the library lets one edit.
    tamsu::testing::write_text(home.global_skills() / "notes/SKILL.md", skill_md("notes", "Keeps notes"));
    tamsu::testing::write_text(home.global_skills() / "notes/.tamsu-skill.json",
                               R"({"origin":"built","slug":"notes","installedAt":"2026-01-01T00:00:00Z"})");
    // The harness's state holds the manager; this pointer only borrows it for the helpers below
    // and is valid as long as the harness is.
    manager = &harness.state.manage(std::make_shared<chat::DesktopChatManager>());
  }

  tamsu::desktop::shell::CommandOutcome invoke(std::string_view name, const json& args) {
    return harness.invoke(name, args.dump());
  }
  // Installs in the two steps a user takes: the detail command returns the digest of what was
  // reviewed, and the install command must be given that digest. The caller gets the outcome of
  // the second step.
  tamsu::desktop::shell::CommandOutcome install() {
    const auto detail =
        json::parse(invoke("desktop_skill_community_detail",
                           {{"provider", "clawhub"}, {"owner", "ann"}, {"slug", "demo"}, {"version", nullptr}})
                        .body);
    return invoke("desktop_skill_community_install", {{"provider", "clawhub"},
                                                      {"owner", "ann"},
                                                      {"slug", "demo"},
                                                      {"version", nullptr},
                                                      {"scope", "global"},
                                                      {"reviewedDigest", detail["reviewDigest"]}});
  }
  // Gives an empty string when no listed skill has the name, which the tests also use to ask
  // whether a skill is installed.
  std::string id_of(const std::string& name) {
    for (const auto& entry : json::parse(harness.invoke("desktop_skill_library_list").body)) {
      if (entry["name"] == name) return entry["id"];
    }
    return "";
  }
  // Reads the commands from the session loaded in the manager, not from disk, so a change shows
  // here only if the reload reached it.
  Labels skills_of(const std::string& session_id) {
    return runtime.run(chat::test::loaded_skill_commands(*manager, session_id));
  }
  std::string prompt_of(const std::string& session_id) {
    return runtime.run(chat::test::loaded_system_prompt(*manager, session_id));
  }

  // Declared first, so the redirected storage and working directory are in place before the
  // harness and the manager are made, and remain until those are gone.
  SkillHome home;
  Catalogs catalogs;
  // The changing commands receive the chat manager's reload as a callback; the reading ones need
  // none.
  CommandHarness harness{[](tamsu::desktop::shell::CommandRegistry& r) {
    register_reading_commands(r);
    register_changing_commands(r, chat_session_reload);
  }};
  chat::DesktopChatManager* manager = nullptr;
  chat::test::ChatRuntime runtime;
};

// Goes through install, enable, edit, remove and disable on one session that stays loaded
// throughout. Each step starts from the state the previous one left, so their order matters.
TEST_F(ChatReload, EveryChangeReachesTheLoadedSessions) {
  runtime.run(chat::test::load_stored_session(*manager, home.project(), "plain"));
  ASSERT_EQ(skills_of("plain"), Labels{"/skill:notes"});

  const auto installed = install();
  ASSERT_TRUE(installed.ok) << installed.body;
  EXPECT_EQ(json::parse(installed.body)["enabled"], false);
  EXPECT_EQ(skills_of("plain"), Labels{"/skill:notes"}) << "a new community skill starts switched off";

  ASSERT_TRUE(invoke("desktop_skill_library_set_enabled", {{"name", "demo"}, {"enabled", true}}).ok);
  // Enabling demo puts it beside notes without the session being opened again.
  EXPECT_EQ(skills_of("plain"), (Labels{"/skill:demo", "/skill:notes"}));

  // Checks that the new description is absent first, so finding it after the write proves the edit
  // brought it in.
  EXPECT_EQ(prompt_of("plain").find("Sorts notes by date"), std::string::npos);
  const auto written = invoke(
      "desktop_skill_library_write_file",
      {{"skillId", id_of("notes")}, {"path", "SKILL.md"}, {"content", skill_md("notes", "Sorts notes by date")}});
  ASSERT_TRUE(written.ok) << written.body;
  EXPECT_NE(prompt_of("plain").find("Sorts notes by date"), std::string::npos);

  // The id is looked up before the removal, while demo is still listed.
  const auto removed = invoke("desktop_skill_library_remove", {{"skillId", id_of("demo")}});
  ASSERT_TRUE(removed.ok) << removed.body;
  EXPECT_EQ(skills_of("plain"), Labels{"/skill:notes"});

  ASSERT_TRUE(invoke("desktop_skill_library_set_enabled", {{"name", "notes"}, {"enabled", false}}).ok);
  EXPECT_TRUE(skills_of("plain").empty());
  // The choice is saved as well as applied to the session. Demo is not in the list, since it was
  // enabled and then removed.
  EXPECT_EQ(Settings::load_global().disabled_skills, Labels{"notes"});
}

// Two sessions are loaded and one of them, ab, cannot be resolved on reload. The command then
// reports an error although the library has already changed, so a failed outcome here does not
// mean that nothing happened.
TEST_F(ChatReload, ASessionThatCannotReloadIsTheErrorAndTheChangeStays) {
  runtime.run(chat::test::load_stored_session(*manager, home.project(), "plain"));
  runtime.run(chat::test::load_ambiguous_session(*manager, home.project(), "ab"));
  const auto failed =
      err("Skills were updated, but 1 open session could not reload: 2 sessions match 'ab', be "
          "more specific");
  // The whole outcome is compared, message included. The count is 1 because plain reloads without
  // trouble.
  EXPECT_EQ(install(), failed);
  EXPECT_FALSE(id_of("demo").empty());
  EXPECT_EQ(invoke("desktop_skill_library_set_enabled", {{"name", "notes"}, {"enabled", false}}), failed);
  // Demo is there because a community skill is installed switched off, and notes because of the
  // command just above; both were saved in spite of the errors.
  EXPECT_EQ(Settings::load_global().disabled_skills, (Labels{"demo", "notes"}));
  EXPECT_TRUE(skills_of("plain").empty()) << "the other session reloaded";
}

}  // namespace
}  // namespace tamsu::desktop::skill_library
