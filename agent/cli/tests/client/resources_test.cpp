// Plugin commands typed into the controller and run by the real plugin host
// (Node.js), their menus and prompts answered through submissions, the
// rebuild of plugins, skills and prompts (a failed one included), "/install"
// of a local package folder, "/skill disable|enable" read back from the
// global settings file, and "/image".

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include "controller_harness.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/shaped_agents.hpp"
#include "tamsu/testing/run_sync.hpp"

namespace tamsu::cli::client::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the controller against real plugin code and real files, and judges it by the commands it
// sends. A test typically writes plugins, skills or settings to disk, queues submissions with
// h.send, sets done_when and calls h.run; a react callback sends follow-ups once a certain command
// has come out. Typed commands are handled in the order sent, so a later one can mark the end of
// an earlier one. Values inside the controller are copied out in react or done_when, while it
// still exists. start_plugins installs a plugin host directly, and the reload tests then see it
// replaced or kept.
constexpr const char* kCommands = R"(
module.exports = (api) => {
  api.registerCommand('say', { description: 'Says', handler: (args) => 'said ' + args });
  api.registerCommand('pick', { description: 'Menu', handler: (args) => args
      ? 'picked ' + args
      : ({ menu: { title: 'Pick one', items: [{ label: 'First', value: 'a' }, { label: 'No value' }] } }) });
  api.registerCommand('ask', { description: 'Prompt', handler: (args) => (args || '').startsWith('__resume')
      ? 'answer: ' + args
      : ({ prompt: { resume: 'r1', title: 'Your name', lines: ['Tell me'] } }) });
  api.registerCommand('run', { description: 'Dispatch', handler: () => ({ dispatch: 'the hidden question', message: 'Asking' }) });
  api.registerCommand('become', { description: 'Agent', handler: () => ({ activateAgent: 'helper' }) });
  api.registerCommand('slow', { description: 'Sleeps', handler: () => new Promise((done) => setTimeout(() => done('late'), 30000)) });
};
)";

// Writes each lifecycle event it hears, one per line, to the file it is given.
std::string event_recorder(const fs::path& log) {
  // The path goes through a JSON dump to become a quoted and escaped JavaScript string.
  // appendFileSync has written the line by the time the handler returns, so the log shows the
  // order of events. The 'alive' command lets a test ask whether this host still answers.
  return "const fs = require('fs');\n"
         "module.exports = (api) => {\n"
         "  const note = (what) => fs.appendFileSync(" +
         nlohmann::json(log.string()).dump() +
         ", what + '\\n');\n"
         "  api.on('session_start', () => note('start'));\n"
         "  api.on('session_shutdown', () => note('shutdown'));\n"
         "  api.registerCommand('alive', { description: 'Answers', handler: () => 'still here' });\n"
         "};\n";
}

// Takes the first candidate folder; what the tests put there is found by the next reload.
fs::path global_folder(const char* name) { return core::config::global_resource_dir_candidates(name).front(); }

// Builds a plugin host on the harness's io context, binds it to the session and hands it to the
// controller, as a starting point for tests that then type commands or reload. Binding sends no
// session_start to the plugins: the logs in the reload tests begin with "shutdown".
void start_plugins(
    ControllerHarness& h, std::vector<fs::path> files,
    std::chrono::milliseconds event_limit = runtime::extensions::ExtensionCommandRegistry::kEventTimeLimit) {
  auto op = runtime::extensions::build_plugin_runtime(h.work, std::move(files), true);
  auto plugins = tamsu::testing::run_sync_on(h.io, std::move(op));
  // Set before the registry is handed over, so the limit already holds for the shutdown event of
  // the first reload.
  plugins.registry->set_event_time_limit(event_limit);
  plugins.registry->bind_session_context(h.controller->setup.sibling_conn, h.session_id, std::nullopt);
  h.controller->setup.extensions = std::move(plugins.registry);
  // An io_context that has run out of work stays stopped until it is restarted; without this the
  // later h.run would return at once.
  h.io.restart();
}

// Compares whole texts, so a status that merely contains the wanted words does not count.
bool has_status(const ControllerHarness& h, const std::string& text) {
  const auto s = h.statuses();
  return std::find(s.begin(), s.end(), text) != s.end();
}

// Keeps the order of the items, which some tests compare and others sort away.
std::vector<std::string> slash_values(const cmd::SetSlashItems& items) {
  std::vector<std::string> out;
  for (const auto& item : items.items) out.push_back(item.value);
  return out;
}

TEST(ExtensionCommandsInTheController, EachResultKindFromATypedCommand) {
  ControllerHarness h;
  start_plugins(h, {h.dir.write("commands.js", kCommands)});
  h.server.enqueue(text_answer("hidden answered"));
  // The folder name is the value that /become returns as activateAgent, while "Helper" from
  // agent.json is the name shown to the user.
  const auto agent = runtime::preferred_global_agents_dir() / "helper";
  testing::write_text(agent / "SYSTEM_PROMPT.md", "You are the helper.");
  testing::write_text(agent / "agent.json", R"({"name": "Helper", "identity": {"role": "Guide"}})");

  // The spaces around the line are dropped before the command is looked up, and the handler
  // receives "hello".
  h.send(sub::Text{"  /say hello  "});
  h.send(sub::Text{"/ask"});
  // While the plugin's prompt is open, the next text is its answer. The command is called again
  // with "__resume r1 -- Ada", where r1 is the resume value the plugin returned.
  h.send(sub::Text{"Ada"});
  h.send(sub::Text{"/ask"});
  // A lone slash cancels an open prompt just as Cancel does below, hence two "Cancelled Your name"
  // statuses from three prompts.
  h.send(sub::Text{"/"});
  h.send(sub::Text{"/ask"});
  h.send(sub::Cancel{});
  // Comes before /run so that the dispatched question already goes out under the helper's system
  // prompt.
  h.send(sub::Text{"/become"});
  h.send(sub::Text{"/run"});
  // Of all these submissions /run alone reaches the model, so one request and an idle controller
  // mean that everything was handled.
  h.done_when = [&] { return h.server.request_count() == 1 && h.idle(); };
  h.run();
  ASSERT_TRUE(h.finished);

  const auto status_notes = h.notes(TuiNoteKind::Status);
  EXPECT_NE(std::find(status_notes.begin(), status_notes.end(), "said hello"), status_notes.end());
  EXPECT_NE(std::find(status_notes.begin(), status_notes.end(), "answer: __resume r1 -- Ada"), status_notes.end());
  // The cancelled prompt never reached the plugin.
  EXPECT_EQ(std::count_if(status_notes.begin(), status_notes.end(),
                          [](const std::string& n) { return n.starts_with("answer:"); }),
            1);
  const auto statuses = h.statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Cancelled Your name"), 2);
  EXPECT_EQ(h.all<cmd::OpenAuthDialog>().size(), 3u);
  EXPECT_EQ(h.all<cmd::OpenAuthDialog>()[0].dialog.lines, (std::vector<std::string>{"Tell me"}));

  const auto highlights = h.notes(TuiNoteKind::Highlight);
  // The first is the card of the activated agent, the second the message that /run returned next
  // to its dispatch.
  ASSERT_EQ(highlights.size(), 2u);
  EXPECT_EQ(highlights[0], "✅ Activated: Helper\nRole: Guide\nKnowledge: 0 pages | Skills: 0");
  EXPECT_EQ(highlights[1], "Asking");
  EXPECT_TRUE(has_status(h, "Active agent: Helper"));

  // The dispatched prompt ran as a hidden user entry under the shaped agent's prompt.
  ASSERT_EQ(h.server.request_count(), 1u);
  const auto body = nlohmann::json::parse(h.server.requests().at(0).body);
  const std::string system = body.at("messages").at(0).at("content").get<std::string>();
  EXPECT_EQ(system.rfind("You are the helper.", 0), 0u) << system;
  EXPECT_NE(body.dump().find("the hidden question"), std::string::npos);
  const auto stored = h.stored_messages();
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(h.all<cmd::SetBusy>().back().busy == false);
}

TEST(ExtensionCommandsInTheController, MenusAnswerOnceAndTheSlowCommandIsAbandoned) {
  ControllerHarness h;
  start_plugins(h, {h.dir.write("commands.js", kCommands)});
  // The 'slow' handler needs 30 seconds, so a limit of one second is certain to cut it off.
  h.controller->extension_command_limit = 1s;
  std::string menu_id;
  h.react = [&](const TuiCommand& c) {
    // The command's menu id is taken from the first menu only; the check for an empty id keeps a
    // later menu from sending the selections again.
    if (const auto* menu = std::get_if<cmd::OpenSelectMenu>(&c); menu && menu_id.empty()) {
      menu_id = menu->menu_id;
      h.send(sub::MenuSelection{menu_id, "a"});
      // The same choice a second time. The first one used up the menu, so this one must be
      // reported as stale and not run the command again.
      h.send(sub::MenuSelection{menu_id, "a"});
      h.send(sub::Text{"/slow"});
    }
  };
  h.send(sub::Text{"/pick"});
  bool menus_left = true;
  h.done_when = [&] {
    // Copied on each check, so that the last value is still there after the run, when the
    // controller can no longer be asked.
    menus_left = !h.controller->extension_commands.menus.empty();
    return !h.notes(TuiNoteKind::Error).empty();
  };
  const auto started = std::chrono::steady_clock::now();
  h.run();
  ASSERT_TRUE(h.finished);
  // Less than the 30 seconds the handler sleeps, so the loop cannot have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  ASSERT_EQ(menu_id.rfind("ext:pick:", 0), 0u) << menu_id;
  // The prefix "ext:pick:" is nine characters long; what follows must be a number, or stoull
  // throws.
  EXPECT_GT(std::stoull(menu_id.substr(9)), 1'600'000'000'000'000'000ull);  // nanoseconds since the epoch
  const auto menus = h.all<cmd::OpenSelectMenu>();
  ASSERT_EQ(menus.size(), 1u);
  ASSERT_EQ(menus[0].items.size(), 2u);
  // An item without a value stays in the menu with an empty one instead of being dropped.
  EXPECT_EQ(menus[0].items[1].value, "");
  EXPECT_EQ(menus[0].title, "Pick one");
  EXPECT_EQ(h.notes(TuiNoteKind::Status), (std::vector<std::string>{"picked a"}));
  EXPECT_TRUE(has_status(h, "Stale extension menu: " + menu_id));
  EXPECT_EQ(h.notes(TuiNoteKind::Error),
            (std::vector<std::string>{"Extension command error: extension command timed out after 1s"}));
  EXPECT_FALSE(menus_left);
}

TEST(ExtensionCommandsInTheController, APromptAnsweredDuringATurnReachesThePluginNotTheModel) {
  ControllerHarness h;
  start_plugins(h, {h.dir.write("commands.js", kCommands)});
  // The turn ends once the plugin's question was answered.
  auto answered = std::make_shared<::tamsu::testing::Gate>();
  // The model's answer stays open until the gate does, which keeps the turn running while the
  // plugin asks its question.
  h.server.enqueue(gated_answer(answered));
  bool asked = false;
  h.react = [&](const TuiCommand& c) {
    const auto notes = h.notes(TuiNoteKind::Status);
    // The gate opens on the plugin's reply. If the answer had been held back until the end of the
    // turn, neither could go on and the run would not finish.
    if (std::find(notes.begin(), notes.end(), "answer: __resume r1 -- Ada Lovelace") != notes.end()) answered->open();
    // The first piece of streamed text proves that the turn is under way, so /ask arrives in the
    // middle of it.
    if (!asked && std::holds_alternative<cmd::TextDelta>(c)) {
      asked = true;
      h.send(sub::Text{"/ask"});
      h.send(sub::Text{"Ada Lovelace"});
    }
  };
  h.send(sub::Text{"first"});
  h.done_when = [&] { return asked && h.idle() && !h.all<cmd::TurnCompleted>().empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  const auto notes = h.notes(TuiNoteKind::Status);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "answer: __resume r1 -- Ada Lovelace"), notes.end());
  // The answer was neither queued for the model nor stored as a prompt.
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_TRUE(h.all<cmd::TurnAborted>().empty());
  std::vector<std::string> prompts;
  for (const auto& m : h.stored_messages()) {
    if (const auto* u = std::get_if<core::types::UserMessage>(&m.value))
      prompts.push_back(text_from_blocks(u->content, ""));
  }
  // The stored user messages hold the typed prompt alone, without the answer given to the plugin.
  EXPECT_EQ(prompts, (std::vector<std::string>{"first"}));
}

TEST(ResourceReload, AFailedRebuildKeepsThePreviousPluginsLive) {
  ControllerHarness h;
  const auto log = h.dir.path() / "events.log";
  const auto recorder = h.dir.write("recorder.js", event_recorder(log));
  start_plugins(h, {recorder});
  // Keeps the registry itself for comparison: after the failure the controller must hold this same
  // object, not an equal new one.
  const auto before = h.controller->setup.extensions;
  // A new global extension that takes the next host down as it starts.
  testing::write_text(global_folder("extensions") / "exits.js", "process.exit(3);");

  h.send(sub::Text{"/reload"});
  // Queued behind the reload, so its reply comes from whichever host is left once the rebuild has
  // failed.
  h.send(sub::Text{"/alive"});
  bool kept = false;
  h.done_when = [&] {
    kept = h.controller->setup.extensions == before;
    return !h.notes(TuiNoteKind::Status).empty();
  };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.notes(TuiNoteKind::Error), (std::vector<std::string>{"Error: plugin host process exited unexpectedly"}));
  EXPECT_TRUE(has_status(h, "Reloading extensions, skills, and prompts..."));
  // The running plugins are told of the shutdown before the new host is tried, and are started
  // again when it fails.
  EXPECT_EQ(testing::read_text(log), "shutdown\nstart\n");
  EXPECT_EQ(h.notes(TuiNoteKind::Status), (std::vector<std::string>{"still here"}));
  // The slash items are sent after a successful rebuild; here the UI keeps the list it had.
  EXPECT_TRUE(h.all<cmd::SetSlashItems>().empty());
  EXPECT_TRUE(kept);
}

TEST(ResourceReload, ARebuildReplacesPluginsSkillsAndPrompts) {
  ControllerHarness h;
  const auto log = h.dir.path() / "events.log";
  const auto global_extension = global_folder("extensions") / "recorder.js";
  testing::write_text(global_extension, event_recorder(log));
  // The host started here and the one built by the reload load the same file, so both write to one
  // log.
  start_plugins(h, {global_extension});
  testing::write_text(global_folder("skills") / "deploy" / "SKILL.md",
                      "---\nname: deploy\ndescription: Ships the build\n---\nRun the deploy script.\n");
  testing::write_text(global_folder("prompts") / "fix.md", "Fix the failing test\n");

  struct Seen {
    std::string system_prompt, base_system_prompt;
    bool has_bash = false;
    std::size_t skills = 0;
    std::string log;
  } first;
  // Starts as true, so the check at the end fails unless the second reload was seen and had no
  // host.
  bool host_left = true;
  h.react = [&](const TuiCommand& c) {
    if (!std::holds_alternative<cmd::SetSlashItems>(c)) return;
    const auto& setup = h.controller->setup;
    if (h.all<cmd::SetSlashItems>().size() == 1) {
      // Everything is copied at the first set of slash items, since the second reload replaces it.
      // The log is read here too, so the events of the second reload cannot mix in.
      first = {setup.system_prompt, setup.base_system_prompt,
               std::any_of(setup.tool_registry.tools.begin(), setup.tool_registry.tools.end(),
                           [](const auto& t) { return t->name() == "bash"; }),
               h.controller->runtime_host.bootstrap.skills.size(), testing::read_text(log)};
      // Every extension file gone: no host, no plugin commands.
      fs::remove(global_extension);
      h.send(sub::Text{"/reload"});
    } else {
      host_left = static_cast<bool>(setup.extensions->host());
    }
  };
  h.send(sub::Text{"/reload"});
  // Each of the two reloads sends one set of slash items and one status note; waiting for both
  // kinds keeps the run from ending between them.
  h.done_when = [&] { return h.all<cmd::SetSlashItems>().size() == 2 && h.notes(TuiNoteKind::Status).size() == 2; };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(h.notes(TuiNoteKind::Error).empty());
  const auto items = h.all<cmd::SetSlashItems>();
  // Skills come first, then prompt files, then plugin commands.
  EXPECT_EQ(slash_values(items.at(0)), (std::vector<std::string>{"/skill:deploy", "/fix", "/alive"}));
  // The old host heard the end of its session, the new one its start.
  EXPECT_EQ(first.log, "shutdown\nstart\n");
  EXPECT_NE(first.system_prompt.find("Ships the build"), std::string::npos);
  // The full prompt starts with the base prompt, and the skill descriptions are added after it.
  EXPECT_EQ(first.system_prompt.rfind(first.base_system_prompt, 0), 0u);
  EXPECT_TRUE(first.has_bash);
  EXPECT_EQ(first.skills, 1u);
  EXPECT_NE(h.notes(TuiNoteKind::Status).at(0).find("/skill:deploy"), std::string::npos);
  EXPECT_FALSE(host_left);
  // The skill and the prompt file are still on disk; just the plugin's command is gone.
  EXPECT_EQ(slash_values(items.at(1)), (std::vector<std::string>{"/skill:deploy", "/fix"}));
}

TEST(ResourceReload, ATypedReloadClearsItsStatusOnceDone) {
  ControllerHarness h;
  testing::write_text(global_folder("skills") / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: D\n---\nx\n");
  h.send(sub::Text{"/reload"});
  h.send(sub::Text{"/import"});  // a status of its own marks the reload's end
  h.done_when = [&] { return has_status(h, "Usage: /import <path.jsonl>"); };
  h.run();
  ASSERT_TRUE(h.finished);
  // The empty text in the middle is the reload clearing its own status before the next command
  // sets one.
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"Reloading extensions, skills, and prompts...", "",
                                                    "Usage: /import <path.jsonl>"}));
  EXPECT_NE(h.notes(TuiNoteKind::Status).at(0).find("/skill:deploy"), std::string::npos);
}

// The handler's promise settles after 30 seconds, while events are limited to 300 ms here. The
// reload must wait out the limit, then go on without reporting an error.
TEST(ResourceReload, APluginSilentOnShutdownDelaysTheReloadButDoesNotStopIt) {
  ControllerHarness h;
  start_plugins(h,
                {h.dir.write("silent.js",
                             "module.exports = (api) => { api.on('session_shutdown', () => "
                             "new Promise((done) => setTimeout(done, 30000))); };\n")},
                300ms);
  h.send(sub::Text{"/reload"});
  h.done_when = [&] { return h.all<cmd::SetSlashItems>().size() == 1; };
  const auto started = std::chrono::steady_clock::now();
  h.run();
  ASSERT_TRUE(h.finished);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the plugin was given its full time, the upper one that the reload
  // did not wait for the handler.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(h.notes(TuiNoteKind::Error).empty());
}

TEST(ResourceReload, RefusedWhileATurnRuns) {
  ControllerHarness h;
  // Sets the flag by hand and calls the reload directly, so no model turn and no loop are needed
  // to reach the refusal.
  h.controller->turn_active = true;
  auto op = h.controller->reload_runtime_resources();
  tamsu::testing::run_sync_on(h.io, std::move(op));
  h.drain();
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"Cannot reload resources while a turn is running"}));
  EXPECT_TRUE(h.all<cmd::SetSlashItems>().empty());
}

TEST(ResourceReload, AnOutsideSettingsChangeReloadsWithinATick) {
  ControllerHarness h;
  // Shortens the time between checks of the watched files, so the change is noticed soon after the
  // loop starts.
  h.controller->resource_watch_period = 20ms;
  testing::write_text(global_folder("skills") / "lint" / "SKILL.md", "---\nname: lint\ndescription: Lints\n---\nx\n");
  // No new watch snapshot is taken after this write, so a file written before the loop starts
  // still counts as a change. ModelWorld::settle takes one where that is not wanted.
  testing::write_text(core::config::global_settings_path(), "{}");
  h.done_when = [&] { return has_status(h, "Detected package/settings change and reloaded resources"); };
  h.run(30s);
  ASSERT_TRUE(h.finished);
  // One set of items means one reload: the change is not picked up again at the following ticks.
  ASSERT_EQ(h.all<cmd::SetSlashItems>().size(), 1u);
  EXPECT_EQ(slash_values(h.all<cmd::SetSlashItems>()[0]), (std::vector<std::string>{"/skill:lint"}));
}

TEST(ResourceReload, TheCommandLineChoiceOfResourcesHoldsAfterAReload) {
  // A skill allowlist keeps only its skills; an isolated session leaves out
  // what the settings list.
  struct Case {
    std::optional<std::vector<std::string>> allowlist;
    bool isolated;
    std::vector<std::string> slash;
  };
  // With no restriction all three skills load. The allowlist leaves "lint", and isolation drops
  // "listed", which is known through the settings file alone.
  const Case cases[] = {
      {std::nullopt, false, {"/skill:deploy", "/skill:lint", "/skill:listed"}},
      {std::vector<std::string>{"lint"}, false, {"/skill:lint"}},
      {std::nullopt, true, {"/skill:deploy", "/skill:lint"}},
  };
  // Each case gets a harness of its own, so no skill or setting carries over to the next.
  for (const auto& c : cases) {
    ControllerHarness h;
    testing::write_text(global_folder("skills") / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: D\n---\nx\n");
    testing::write_text(global_folder("skills") / "lint" / "SKILL.md", "---\nname: lint\ndescription: L\n---\nx\n");
    const auto listed = h.work / "extra";
    testing::write_text(listed / "listed" / "SKILL.md", "---\nname: listed\ndescription: S\n---\nx\n");
    testing::write_text(core::config::global_settings_path(), nlohmann::json{{"skills", {listed.string()}}}.dump());
    h.controller->setup.skill_allowlist = c.allowlist;
    h.controller->setup.isolated = c.isolated;
    h.send(sub::Text{"/reload"});
    h.done_when = [&] { return !h.all<cmd::SetSlashItems>().empty(); };
    h.run(30s);
    ASSERT_TRUE(h.finished);
    auto values = slash_values(h.all<cmd::SetSlashItems>().back());
    // Sorted because the table lists the names alphabetically and the order of loading is not what
    // is tested here.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, c.slash) << c.isolated;
  }
}

TEST(ResourceReload, AFailedAutomaticReloadIsReportedOnceUntilTheNextChange) {
  ControllerHarness h;
  h.controller->resource_watch_period = 20ms;
  testing::write_text(global_folder("extensions") / "exits.js", "process.exit(3);");
  testing::write_text(core::config::global_settings_path(), "{}");
  // After the failure the loop goes on ticking for a while, then the UI goes away.
  asio::steady_timer later(h.io);
  h.react = [&](const TuiCommand& c) {
    const auto* note = std::get_if<cmd::Note>(&c);
    if (!note || note->kind != TuiNoteKind::Error) return;
    // 400 ms is about twenty periods of 20 ms, enough for a repeated report to show up.
    later.expires_after(400ms);
    later.async_wait([&](const asio::error_code&) { h.close_ui(); });
  };
  // No done_when is set; closing the UI from the timer is what ends this run.
  h.run(30s);
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(h.notes(TuiNoteKind::Error), (std::vector<std::string>{"Error: plugin host process exited unexpectedly"}));
  EXPECT_FALSE(has_status(h, "Detected package/settings change and reloaded resources"));
}

TEST(ResourceReload, ASubmissionArrivingWithADueTickIsNeverLost) {
  ControllerHarness h;
  h.controller->resource_watch_period = 20ms;
  // Each Esc comes after the next tick fell due, so both wake the loop together.
  int answered = 0;
  h.react = [&](const TuiCommand& c) {
    const auto* status = std::get_if<cmd::SetStatus>(&c);
    // The counter goes up just for a matching status, because && stops before it otherwise. One
    // Esc is sent below and nine from here, ten in all.
    if (status && status->text == "press Ctrl+C to exit" && ++answered < 10) {
      // Longer than the 20 ms period, so a tick is already due when the Esc is sent.
      std::this_thread::sleep_for(30ms);
      h.send(sub::Cancel{});
    }
  };
  h.done_when = [&] { return answered >= 10; };
  h.send(sub::Cancel{});
  h.run(30s);
  // Each Esc is sent in reply to the one before, so a single lost one ends the chain and the run
  // reaches its limit.
  EXPECT_TRUE(h.finished) << answered << " of 10 answered";
}

TEST(PackageInstall, ALocalPackageFolderIsRecordedAndLoaded) {
  ControllerHarness h;
  const auto package = h.dir.mkdir("pkg");
  testing::write_text(package / "skills" / "review" / "SKILL.md", "---\nname: review\ndescription: Reviews\n---\nx\n");
  const auto missing = h.dir.path() / "missing";
  h.send(sub::Text{"/install " + package.string()});
  // Fails because the folder does not exist, and its error marks the end of the run, after the
  // first install is done.
  h.send(sub::Text{"/install -l " + missing.string()});
  h.done_when = [&] { return !h.notes(TuiNoteKind::Error).empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(has_status(h, "Installing " + package.string() + "..."));
  EXPECT_TRUE(has_status(h, "Installed " + package.string() + " and reloaded resources"));
  const auto settings = nlohmann::json::parse(testing::read_text(core::config::global_settings_path()));
  // The path is recorded in the global settings exactly as it was typed.
  EXPECT_EQ(settings.at("packages"), nlohmann::json::array({package.string()}));
  ASSERT_FALSE(h.all<cmd::SetSlashItems>().empty());
  EXPECT_EQ(slash_values(h.all<cmd::SetSlashItems>()[0]), (std::vector<std::string>{"/skill:review"}));
  EXPECT_EQ(h.notes(TuiNoteKind::Error),
            (std::vector<std::string>{"Error: package path does not exist: " + missing.string()}));
  // The failed install must not leave a project settings file behind.
  EXPECT_FALSE(fs::exists(core::config::project_settings_path(h.work)));
}

TEST(SkillToggle, DisableAndEnableAreReadBackFromTheGlobalSettings) {
  ControllerHarness h;
  testing::write_text(global_folder("skills") / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: D\n---\nx\n");
  // A settings file without the key counts as an empty list.
  const auto disabled = [] {
    const auto doc = nlohmann::json::parse(testing::read_text(core::config::global_settings_path()));
    return doc.value("disabled_skills", nlohmann::json::array());
  };
  // Loads the skill first; otherwise "deploy" would be as unknown as "ghost" and cause a second
  // warning.
  h.send(sub::Text{"/reload"});
  h.send(sub::Text{"/skill disable Deploy"});
  // The list is compared without regard to case, so "deploy" matches the "Deploy" disabled just
  // before and is not added twice.
  h.send(sub::Text{"/skill disable deploy"});
  h.send(sub::Text{"/skill disable ghost"});
  h.send(sub::Text{"/skill enable DEPLOY"});
  h.send(sub::Text{"/skill enable deploy"});
  std::size_t skills = 0;
  h.done_when = [&] {
    // Copied at each check. At the end the count is 1, since enabling the skill loaded it again.
    skills = h.controller->runtime_host.bootstrap.skills.size();
    return has_status(h, "Enabled skill: DEPLOY") && h.notes(TuiNoteKind::Status).size() >= 4;
  };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(has_status(h, "Disabled skill: Deploy"));
  const auto notes = h.notes(TuiNoteKind::Status);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Skill 'deploy' is already disabled."), notes.end());
  EXPECT_EQ(h.notes(TuiNoteKind::Warning),
            (std::vector<std::string>{"Note: no loaded skill named 'ghost'. Recording the disable anyway."}));
  EXPECT_EQ(notes.back(), "Skill 'deploy' is not disabled.");
  // "deploy" went in and came out again in another spelling; "ghost" stays, although no such skill
  // is loaded.
  EXPECT_EQ(disabled(), nlohmann::json::array({"ghost"}));
  EXPECT_EQ(skills, 1u);
}

TEST(SkillToggle, DisablingWhileTheSkillIsLoadedDropsItOnTheReload) {
  ControllerHarness h;
  testing::write_text(global_folder("skills") / "deploy" / "SKILL.md", "---\nname: deploy\ndescription: D\n---\nx\n");
  h.send(sub::Text{"/reload"});
  h.send(sub::Text{"/skill disable deploy"});
  // Empty until the status was seen, so a count of 0 cannot be mistaken for a callback that did
  // not run.
  std::optional<std::size_t> skills_after;
  bool prompt_names_it = true;
  std::size_t errors_before = 0;
  h.react = [&](const TuiCommand& c) {
    const auto* status = std::get_if<cmd::SetStatus>(&c);
    // By the time this status appears the reload is complete, so the skill list and the system
    // prompt can be read at once.
    if (!status || status->text != "Disabled skill: deploy") return;
    skills_after = h.controller->runtime_host.bootstrap.skills.size();
    prompt_names_it = h.controller->setup.system_prompt.find("deploy") != std::string::npos;
    // A settings file that does not load is never written over.
    errors_before = h.notes(TuiNoteKind::Error).size();
    // Written before the next command is sent, so that command is sure to meet the broken file.
    testing::write_text(core::config::global_settings_path(), "{ broken");
    h.send(sub::Text{"/skill disable other"});
  };
  h.done_when = [&] { return !h.notes(TuiNoteKind::Error).empty(); };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_EQ(skills_after, 0u);
  EXPECT_FALSE(prompt_names_it);
  EXPECT_EQ(errors_before, 0u);
  EXPECT_TRUE(slash_values(h.all<cmd::SetSlashItems>().back()).empty());
  const auto errors = h.notes(TuiNoteKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to persist disabled_skills: ", 0), 0u) << errors[0];
  // The text is unchanged, so the failed command did not replace the user's file with a fresh one.
  EXPECT_EQ(testing::read_text(core::config::global_settings_path()), "{ broken");
}

TEST(ImageCommand, AttachesRefusesAndReports) {
  ControllerHarness h;
  // Not a real JPEG: the type comes from the extension. 1023 bytes are one short of a kilobyte and
  // are shown as 0KB, rounded down.
  testing::write_text(h.work / "photo.JPG", std::string(1023, 'x'));
  testing::write_text(h.work / "notes.txt", "text");
  const auto huge = h.work / "huge.png";
  { std::ofstream(huge) << "x"; }
  // One byte over the limit; growing the file this way avoids writing its content.
  fs::resize_file(huge, kMaxImageBytes + 1);
  h.send(sub::Text{"/image photo.JPG"});
  h.send(sub::Text{"/image notes.txt"});
  h.send(sub::Text{"/image absent.png"});
  h.send(sub::Text{"/image " + huge.string()});
  std::size_t pending = 0;
  h.done_when = [&] {
    pending = h.controller->pending_images.size();
    // The three refusals come after the image that was attached, so the third error means all four
    // commands were handled.
    return h.notes(TuiNoteKind::Error).size() == 3;
  };
  h.run();
  ASSERT_TRUE(h.finished);
  EXPECT_TRUE(
      has_status(h, "📎 photo.JPG (0KB, image/jpeg) attached — 1 image(s) pending. Type your prompt and press Enter."));
  const auto errors = h.notes(TuiNoteKind::Error);
  // notes.txt exists but has the wrong extension, while absent.png has a good one and fails when
  // read, so the two errors differ.
  EXPECT_EQ(errors[0], "Unsupported image format. Use png, jpg, gif, or webp.");
  EXPECT_EQ(errors[1].rfind("Cannot read image: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2], "Cannot read image: image is larger than 20 MiB");
  EXPECT_EQ(pending, 1u);
}

}  // namespace
}  // namespace tamsu::cli::client::test
