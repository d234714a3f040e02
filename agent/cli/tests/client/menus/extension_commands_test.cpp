// Plugin commands run by the real plugin host (Node.js): one command per
// result kind, one that outlives its time limit, the menus they open and
// the activation of a saved shaped agent from a temporary storage root.

#include "tamsu/cli/client/menus/extension_commands.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "command_log.hpp"
#include "support/credential_fixture.hpp"
#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/shaped_agents.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::cli::client::menus {
namespace {

using namespace std::chrono_literals;
using testing::CommandLog;
namespace ev = ::tamsu::tui::events;

// Each handler returns one shape of result. The prompt spells one key inputLabel and the other
// input_placeholder, and the test expects both to reach the dialog. The slow handler answers after
// 30000 ms, far beyond the limit its test sets.
constexpr const char* kPlugin = R"(
module.exports = (api) => {
  api.registerCommand('say', { description: 'Text', handler: (args) => 'said ' + args });
  api.registerCommand('quiet', { description: 'Nothing', handler: () => null });
  api.registerCommand('pick', { description: 'Menu', handler: () =>
      ({ menu: { title: 'Pick one', items: [{ label: 'First', value: 'a', detail: 'the first' }, { label: 'B', value: 'b' }] } }) });
  api.registerCommand('ask', { description: 'Prompt', handler: () => ({ prompt: { resume: 'r1', title: 'Your name',
      lines: ['Tell me'], inputLabel: 'Name', input_placeholder: 'Ada' } }) });
  api.registerCommand('run', { description: 'Dispatch', handler: () => ({ dispatch: 'run the tests', message: 'Queued tests' }) });
  api.registerCommand('become', { description: 'Agent', handler: () => ({ activateAgent: { id: 'helper', note: 'Switched' } }) });
  api.registerCommand('slow', { description: 'Sleeps', handler: () => new Promise((done) => setTimeout(() => done('late'), 30000)) });
};
)";

// Loads the plugin once per test and runs command texts against it. The registry is declared after
// the io_context, so this reference to it is released while the context still exists.
class ExtensionCommandsTest : public runtime::testing::CredentialTest {
 protected:
  // The plugin file has to be on disk before the runtime is built from its path. Building is
  // asynchronous, so it is driven to its end here and the tests start with a ready registry.
  ExtensionCommandsTest() {
    auto plugin = dir_.write("plugin.js", kPlugin);
    auto op = runtime::extensions::build_plugin_runtime(dir_.path(), {plugin}, false);
    registry_ = tamsu::testing::run_sync_on(io_, std::move(op)).registry;
  }
  // The log is cleared first, so kinds() shows the commands of the latest run alone. state_ is
  // kept, so a prompt or menu opened by one run is still known to the next.
  ExtensionCommandFollowUp run(std::string text, std::chrono::milliseconds limit = 10s) {
    log_.clear();
    auto op = execute_extension_command_text(registry_, std::move(text), state_, log_.sink(), limit);
    return tamsu::testing::run_sync_on(io_, std::move(op));
  }
  // Turns the log into short words that can be compared as one ordered list. Command types without
  // a branch here add nothing, so their absence from an expected list does not prove that they
  // were not sent.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& c : log_.all()) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The test must be if constexpr: fields such as busy or text exist only in some of the
            // types, and a plain if would have to compile for each of them.
            if constexpr (std::is_same_v<T, ev::cmd::CloseAuthDialog>) out.push_back("close-dialog");
            if constexpr (std::is_same_v<T, ev::cmd::CloseSelectMenu>) out.push_back("close-menu");
            if constexpr (std::is_same_v<T, ev::cmd::SetBusy>) out.push_back(v.busy ? "busy" : "idle");
            if constexpr (std::is_same_v<T, ev::cmd::Note>) out.push_back("note " + v.text);
            if constexpr (std::is_same_v<T, ev::cmd::OpenSelectMenu>) out.push_back("menu " + v.title);
            if constexpr (std::is_same_v<T, ev::cmd::OpenAuthDialog>) out.push_back("dialog " + v.dialog.title);
            if constexpr (std::is_same_v<T, ev::cmd::SetInput>) out.push_back("input");
          },
          c);
    }
    return out;
  }

  asio::io_context io_;
  runtime::testing::TempDir dir_;
  std::shared_ptr<const runtime::extensions::ExtensionCommandRegistry> registry_;
  ExtensionCommandState state_;
  CommandLog log_;
};

TEST_F(ExtensionCommandsTest, EachResultKindReachesTheUi) {
  // A prompt first, so the later results show they close its dialog.
  auto follow = run("/ask");
  // No "idle" follows, because the prompt leaves the UI busy while it waits for an answer.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"busy", "close-menu", "dialog Your name", "input"}));
  ASSERT_TRUE(state_.pending_prompt);
  EXPECT_EQ(state_.pending_prompt->resume, "r1");
  // Taken as a copy, since of() returns a temporary vector that is gone after this statement.
  const auto dialog = log_.of<ev::cmd::OpenAuthDialog>().at(0).dialog;
  EXPECT_EQ(dialog.lines, (std::vector<std::string>{"Tell me"}));
  EXPECT_EQ(dialog.input_label, "Name");
  EXPECT_EQ(dialog.input_placeholder, "Ada");
  EXPECT_TRUE(dialog.steps.empty());

  // The spaces around the arguments are dropped before the handler sees them: "  hello there "
  // arrives as "hello there". The run also discards the prompt left by /ask.
  follow = run("/say  hello there ");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"close-dialog", "idle", "note said hello there"}));
  EXPECT_FALSE(state_.pending_prompt);
  EXPECT_FALSE(follow.hidden_prompt || follow.activate_agent);

  // A null result adds no note. The dialog is closed although no prompt is pending any more, so
  // closing does not depend on one.
  run("/quiet");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"close-dialog", "idle"}));

  // The message is shown as a note, but the text to dispatch is only returned in hidden_prompt,
  // leaving it to the caller to submit.
  follow = run("/run");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"close-dialog", "close-menu", "idle", "note Queued tests"}));
  EXPECT_EQ(log_.of<ev::cmd::Note>().at(0).kind, ev::TuiNoteKind::Highlight);
  EXPECT_EQ(follow.hidden_prompt, "run the tests");

  // The agent is not activated here. Its id and note go back to the caller, and for that reason no
  // "note Switched" is among the commands.
  follow = run("/become");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"close-dialog", "close-menu", "idle"}));
  ASSERT_TRUE(follow.activate_agent);
  EXPECT_EQ(follow.activate_agent->agent_id, "helper");
  EXPECT_EQ(follow.activate_agent->note, "Switched");

  // Not a registered command: nothing to run, the UI only settles.
  run("/unknown x");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"close-dialog", "idle"}));
}

TEST_F(ExtensionCommandsTest, MenusGetTheirOwnIdsAndAnswerOnce) {
  // Like a prompt, an open menu leaves the UI busy until it is answered.
  run("/pick");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"close-dialog", "busy", "menu Pick one"}));
  const auto first = log_.of<ev::cmd::OpenSelectMenu>().at(0);
  EXPECT_EQ(first.menu_id.rfind("ext:pick:", 0), 0u);
  EXPECT_EQ(first.items,
            (std::vector<ev::SelectItem>{{"First", "a", std::string("the first")}, {"B", "b", std::nullopt}}));
  run("/pick");
  const auto second = log_.of<ev::cmd::OpenSelectMenu>().at(0);
  // Both menus come from the same command and are open together, so the id needs a part that
  // differs for each opening.
  EXPECT_NE(second.menu_id, first.menu_id);

  // A separate log, so that the commands of the /pick runs do not mix with what the selections
  // send.
  CommandLog status;
  // A selection becomes a new command text, "/pick" plus the chosen value; a blank value gives
  // "/pick" with no trailing space. Taking it also removes the menu from the state, so the second
  // answer to the first menu yields nothing but the stale status.
  EXPECT_EQ(take_extension_menu_selection(state_, first.menu_id, "a", status.sink()), "/pick a");
  EXPECT_EQ(take_extension_menu_selection(state_, second.menu_id, "  ", status.sink()), "/pick");
  EXPECT_EQ(status.size(), 0u);
  EXPECT_FALSE(take_extension_menu_selection(state_, first.menu_id, "a", status.sink()));
  EXPECT_EQ(status.statuses(), (std::vector<std::string>{"Stale extension menu: " + first.menu_id}));

  // A menu without items: the empty-menu warning, and not busy.
  log_.clear();
  // Set by hand so that the later check can show that even an empty menu drops the pending prompt.
  state_.pending_prompt = program::ExtensionPromptSpec{"ask", "t", {}, "r", std::nullopt, std::nullopt};
  open_extension_menu(state_, "pick", "Nothing", {}, log_.sink());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"note /pick returned an empty menu", "idle"}));
  EXPECT_EQ(log_.of<ev::cmd::Note>().at(0).kind, ev::TuiNoteKind::Warning);
  EXPECT_FALSE(state_.pending_prompt);
  // Both earlier menus were taken by their selections, so an entry found here could only come from
  // the empty menu.
  EXPECT_TRUE(state_.menus.empty());
}

TEST_F(ExtensionCommandsTest, ACommandPastItsLimitIsAnErrorNoteAndTheSubmissionGoesOn) {
  const auto started = std::chrono::steady_clock::now();
  // The limit is 1 s and the handler needs 30 s. Finishing in under 20 s shows that the wait ended
  // at the limit and not with the handler's answer.
  const auto follow = run("/slow", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // On failure the note is the only listed command: neither "idle" nor "close-dialog" is sent.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"note Extension command error: extension command timed out after 1s"}));
  EXPECT_EQ(log_.of<ev::cmd::Note>().at(0).kind, ev::TuiNoteKind::Error);
  EXPECT_FALSE(follow.hidden_prompt || follow.activate_agent);

  // A registry whose host is gone.
  registry_ = std::make_shared<runtime::extensions::ExtensionCommandRegistry>(plugin_host::PluginContext{}, nullptr,
                                                                              std::set<std::string>{"say"}, nullptr);
  // "say" is among the registry's names, so the call gets as far as the absent host and reports
  // it, whereas an unregistered name just settles the UI.
  run("/say x");
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"note Extension command error: extension command runtime is not available"}));
}

TEST_F(ExtensionCommandsTest, SavedShapedAgentActivation) {
  // The folder name is the id passed to the activation; the name shown to the user comes from
  // agent.json.
  const auto folder = runtime::preferred_global_agents_dir() / "helper";
  runtime::testing::write_text(folder / "SYSTEM_PROMPT.md", "You are the helper.");
  // The middle skill has no name and is not counted, so three entries give "Skills: 2" in the
  // note.
  runtime::testing::write_text(folder / "agent.json",
                               R"({"name": "Helper", "skills": [{"name": "a"}, {}, {"name": "b"}]})");
  // Written to the working directory, not the agent's folder. Its text is expected in the returned
  // prompt after a blank line, behind the agent's own prompt.
  runtime::testing::write_text(dir_.path() / "AGENTS.md", "Follow the house rules.");
  CommandLog log;
  const std::string base = activate_saved_shape_agent("helper", std::nullopt, dir_.path(), log.sink());
  EXPECT_EQ(base.rfind("You are the helper.", 0), 0u);
  EXPECT_NE(base.find("\n\nFollow the house rules."), std::string::npos) << base;
  const auto notes = log.of<ev::cmd::Note>();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "✅ Activated: Helper\nRole: Shaped Agent\nKnowledge: 0 pages | Skills: 2");
  EXPECT_EQ(notes[0].kind, ev::TuiNoteKind::Highlight);
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"Active agent: Helper"}));

  log.clear();
  // A note passed in replaces the whole generated summary, including name, role and counts.
  activate_saved_shape_agent("helper", std::string("Switched"), dir_.path(), log.sink());
  EXPECT_EQ(log.of<ev::cmd::Note>().at(0).text, "Switched");

  // Ids that are not one folder name, and broken metadata, fail before anything is shown.
  log.clear();
  // This agent has its prompt file and a valid folder name, so the number in place of a name is
  // what makes it fail.
  runtime::testing::write_text(runtime::preferred_global_agents_dir() / "broken" / "SYSTEM_PROMPT.md", "x");
  runtime::testing::write_text(runtime::preferred_global_agents_dir() / "broken" / "agent.json", R"({"name": 3})");
  for (const char* id : {"", ".", "..", "../helper", "a/b", "broken", "missing"}) {
    EXPECT_THROW(activate_saved_shape_agent(id, std::nullopt, dir_.path(), log.sink()), std::exception) << id;
  }
  // An activation that throws must leave the UI untouched, so the log has to be empty after all
  // seven ids.
  EXPECT_EQ(log.size(), 0u);
}

}  // namespace
}  // namespace tamsu::cli::client::menus
