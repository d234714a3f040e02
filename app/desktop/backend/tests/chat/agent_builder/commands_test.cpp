// The builder's commands through the real dispatcher, on real files, with
// the smoke test against the fake provider.

#include "tamsu/desktop/chat/agent_builder/commands.hpp"

#include <gtest/gtest.h>

#include "chat/loaded_sessions.hpp"
#include "command_fixture.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_mutation_lock.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/runtime/skills/library.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using nlohmann::json;
using test::read_text;
using test::write_text;

// Adds drafts that are ready to edit. Their files are laid down directly, without opening a
// session, so these tests work on the workspace alone.
class Commands : public test::CommandTest {
 protected:
  // An opened draft's files, as opening leaves them.
  DesktopAgentBuilderMetadata seeded(std::string_view key = "agent:trip") {
    // The order matters: make_draft creates the folder and metadata that the other two steps fill.
    // Without a seed the agent has no role, so the draft starts out invalid.
    auto m = make_draft(key);
    materialize_builder_skills(root() / m.draft_id);
    materialize_seed(workspace_of(m), std::nullopt);
    return m;
  }
  std::string fingerprint(const DesktopAgentBuilderMetadata& m) {
    // Asks for the status each time, so the value reflects the files as they are now, including
    // those a test wrote without a command.
    return ok("desktop_agent_builder_status", {{"draftId", m.draft_id}})["validation"]["fingerprint"];
  }
};

// A draft as the editor sends it. The skill is called "Notes" and has no path or content: the
// update turns the name into "notes" and writes skills/notes/SKILL.md, which the installation test
// later reads.
json trip_draft() {
  return {
      {"name", "Trip helper"},
      {"role", "Plans trips"},
      {"description", "Helps plan trips."},
      {"systemPrompt", "You plan trips."},
      {"sourceSummary", ""},
      {"boundaries", json::array()},
      {"access", "only-me"},
      {"tools", json::array({"read"})},
      {"plugins", json::array()},
      {"skills", json::array({{{"name", "Notes"}, {"description", "Keeps notes"}, {"path", ""}, {"content", ""}}})}};
}

// Walks one draft through its whole life. Each step that changes or tests the draft passes the
// fingerprint of the state it expects, so the value must be taken from the latest status after a
// change.
TEST_F(Commands, ADraftIsEditedValidatedTestedAndPublished) {
  const auto m = seeded();
  auto status = ok("desktop_agent_builder_status", {{"draftId", m.draft_id}});
  EXPECT_FALSE(status["validation"]["valid"]) << "the seed has no role";
  EXPECT_EQ(status["lifecycle"], "draft");

  clock_.advance(std::chrono::seconds(1));
  status = ok("desktop_agent_builder_update_draft",
              {{"draftId", m.draft_id}, {"draft", trip_draft()}, {"expectedFingerprint", fingerprint(m)}});
  EXPECT_TRUE(status["validation"]["valid"]) << status["validation"]["errors"];
  EXPECT_EQ(status["draft"]["skills"][0]["name"], "notes");
  EXPECT_EQ(load_metadata(m.draft_id).metadata.updated_at_ms, m.updated_at_ms + 1000);

  // The same draft again, with the fingerprint just returned.
  clock_.advance(std::chrono::seconds(1));
  const std::string fp = status["validation"]["fingerprint"];
  // Saving equal content gives the same fingerprint, but the draft is stamped again, now 2000 ms
  // after its start. The fingerprint thus depends on the content and not on the time of the save.
  status = ok("desktop_agent_builder_update_draft",
              {{"draftId", m.draft_id}, {"draft", trip_draft()}, {"expectedFingerprint", fp}});
  EXPECT_EQ(status["validation"]["fingerprint"], fp);
  EXPECT_EQ(load_metadata(m.draft_id).metadata.updated_at_ms, m.updated_at_ms + 2000);

  // The previous fingerprint is still valid here because the repeated save changed no content.
  // This write does change it, so the steps below read the new one from the returned status.
  status = ok("desktop_agent_builder_write_file", {{"draftId", m.draft_id},
                                                   {"path", "skills/notes/references/a.md"},
                                                   {"content", "ref"},
                                                   {"expectedFingerprint", fp}});
  EXPECT_EQ(read_text(workspace_of(m) / "skills/notes/references/a.md"), "ref");
  EXPECT_EQ(ok("desktop_agent_builder_read_file", {{"draftId", m.draft_id}, {"path", "SYSTEM_PROMPT.md"}}),
            "You plan trips.\n");

  // The draft is valid and the fingerprint is current, so what stands in the way is the missing
  // smoke test.
  EXPECT_EQ(error("desktop_agent_builder_mark_published",
                  {{"draftId", m.draft_id}, {"expectedFingerprint", status["validation"]["fingerprint"]}}),
            "Validate and successfully test the current draft before publishing");

  // The answer must be queued before the test command runs, because the smoke test sends a real
  // request to the fake provider. Its text returns in the report's summary.
  server_.enqueue(test::text_answer("I plan trips for you."));
  const std::string tested_fp = status["validation"]["fingerprint"];
  status = ok("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}});
  // The report keeps the fingerprint it was made for, which ties it to this exact content. The
  // time is 2000 ms after the start, since the fake clock was moved twice by one second.
  EXPECT_EQ(status["testReport"], (json{{"passed", true},
                                        {"fingerprint", tested_fp},
                                        {"summary", "Runtime responded successfully: I plan trips for you."},
                                        {"testedAtMs", m.updated_at_ms + 2000}}));
  EXPECT_TRUE(status["publishReady"]);
  EXPECT_TRUE(read_text(root() / m.draft_id / "test-report.json").ends_with("}\n"));

  clock_.advance(std::chrono::seconds(1));
  status = ok("desktop_agent_builder_mark_published", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}});
  EXPECT_EQ(status["lifecycle"], "published");
  EXPECT_FALSE(status["publishReady"]);
  EXPECT_EQ(load_metadata(m.draft_id).metadata.status, "published");
  // The same request a second time is refused although the content and its report are unchanged: a
  // published draft is no longer ready to publish.
  EXPECT_EQ(
      error("desktop_agent_builder_mark_published", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}}),
      "Validate and successfully test the current draft before publishing");

  // A published draft can be read, not edited or tested.
  EXPECT_TRUE(ok("desktop_agent_builder_read_file", {{"draftId", m.draft_id}, {"path", "agent.json"}}).is_string());
  // The fingerprint still matches, so the refusal comes from the published state and not from a
  // changed draft.
  EXPECT_EQ(
      error("desktop_agent_builder_write_file",
            {{"draftId", m.draft_id}, {"path", "agent.json"}, {"content", "{}"}, {"expectedFingerprint", tested_fp}}),
      "Only an active draft can be edited");
  EXPECT_EQ(error("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}}),
            "Only an active draft can be tested");
}

// The process works in a project folder of the test's own, so the library's
// project skills are the test's.
class Installing : public Commands {
 protected:
  // The folder must exist before the process can move into it. The old working directory is
  // already saved by then, because previous_cwd_ is initialized before this body runs.
  Installing() {
    fs::create_directories(project());
    fs::current_path(project());
  }
  // Goes back before the base class destroys the temporary folder. Otherwise the process would be
  // left in a directory that is being removed, and later tests would start there.
  ~Installing() override { fs::current_path(previous_cwd_); }
  fs::path project() const { return dir_.path() / "project"; }
  // Reads the commands held by the loaded session itself, not by the library, so a test can see
  // whether the session has reloaded.
  std::vector<std::string> skill_commands(const std::string& session_id) {
    return run(chat::test::loaded_skill_commands(*manager_, session_id));
  }
  // Returns a failure as an "error" object instead of failing the test, because the same arguments
  // are expected to be refused at one point and accepted at another.
  json install(const json& args) {
    auto out = harness_.invoke("desktop_agent_builder_install_skill", args.dump());
    return out.ok ? json::parse(out.body) : json{{"error", out.body}};
  }

  fs::path previous_cwd_ = fs::current_path();
};

// Two states are kept apart here: what the library stores on disk and in the settings, and what a
// loaded session knows. An installation updates the first and then reloads the sessions.
TEST_F(Installing, AnOpenedAndTestedDraftInstallsItsSkillDisabledAndTheLoadedSessionsReload) {
  const json opened = ok("desktop_agent_builder_open", {{"targetKey", "agent:trip"}});
  const std::string id = opened["status"]["draftId"];
  auto status = ok("desktop_agent_builder_update_draft",
                   {{"draftId", id},
                    {"draft", trip_draft()},
                    {"expectedFingerprint", opened["status"]["validation"]["fingerprint"]}});
  const std::string fp = status["validation"]["fingerprint"];
  // The name " Notes " is trimmed and lowercased to find the draft's skill "notes". The same
  // arguments serve for each installation below, since the workspace does not change in between.
  const json args = {{"draftId", id}, {"skillName", " Notes "}, {"scope", "global"}, {"expectedFingerprint", fp}};
  EXPECT_EQ(install(args), (json{{"error", "Validate and successfully test the current skill before installing it"}}));
  server_.enqueue(test::text_answer("I plan trips."));
  ASSERT_TRUE(ok("desktop_agent_builder_test", {{"draftId", id}, {"expectedFingerprint", fp}})["publishReady"]);

  // The session is loaded before the installation, so it can learn about the skill only through a
  // reload.
  run(chat::test::load_stored_session(*manager_, project(), "plain"));
  json entry = install(args);
  EXPECT_EQ(entry["name"], "notes");
  EXPECT_EQ(entry["origin"], "built");
  EXPECT_EQ(entry["scope"], "global");
  EXPECT_EQ(entry["enabled"], false);
  // A newly built skill starts switched off by being listed in the global disabled_skills, which
  // is why the reloaded session still offers no command for it.
  EXPECT_EQ(core::settings::Settings::load_global().disabled_skills, std::vector<std::string>{"notes"});
  EXPECT_EQ(read_text(fs::path(entry["sourcePath"].get<std::string>())),
            read_text(root() / id / "workspace/skills/notes/SKILL.md"));
  EXPECT_TRUE(skill_commands("plain").empty());

  // Switched on in the library alone, the loaded session learns of it only
  // from the next installation's reload.
  runtime::skills::set_skill_enabled("notes", true);
  // The switch changed the settings but not the loaded session, which goes on with what it read at
  // its last reload.
  EXPECT_TRUE(skill_commands("plain").empty());
  entry = install(args);
  EXPECT_EQ(entry["enabled"], true) << "a skill built before keeps its state";
  EXPECT_EQ(skill_commands("plain"), std::vector<std::string>{"/skill:notes"});

  // A loaded session that cannot reload: the skill stays installed, and the
  // command answers the reload's sentence.
  run(chat::test::load_ambiguous_session(*manager_, project(), "ab"));
  // The reload comes after the installation and does not undo it. The caller gets an error
  // although the skill is in place, so an error here does not mean that nothing was installed.
  EXPECT_EQ(install(args), (json{{"error",
                                  "Skills were updated, but 1 open session could not reload: 2 sessions "
                                  "match 'ab', be more specific"}}));
  // Three installations of the same skill leave a single entry: each one replaces the one before
  // it.
  EXPECT_EQ(runtime::skills::list_skills(project()).size(), 1u);

  EXPECT_EQ(install({{"draftId", id}, {"skillName", "notes"}, {"scope", "team"}, {"expectedFingerprint", fp}}),
            (json{{"error", "Skill install scope must be global or project"}}));
  // A missing scope is caught while the arguments are read, so the sentence names the key and the
  // command. An unknown scope such as "team" gets as far as the command's own check.
  EXPECT_EQ(install({{"draftId", id}, {"skillName", "notes"}, {"expectedFingerprint", fp}}),
            (json{{"error",
                   "invalid args `scope` for command `desktop_agent_builder_install_skill`: command "
                   "desktop_agent_builder_install_skill missing required key scope"}}));
  EXPECT_EQ(ok("desktop_agent_builder_mark_published", {{"draftId", id}, {"expectedFingerprint", fp}})["lifecycle"],
            "published");
  // Publishing ends the draft's active state, so even the tested content can no longer be
  // installed from it.
  EXPECT_EQ(install(args), (json{{"error", "Validate and successfully test the current skill before installing it"}}));
}

// Each refusal is matched by its exact sentence, and at the end the fingerprint shows that none of
// the refused calls changed the workspace.
TEST_F(Commands, FileCommandsRefuseWhatTheyMayNotDo) {
  const auto m = seeded();
  const std::string fp = fingerprint(m);
  const std::string id = m.draft_id;
  // 128 KB is 131072 bytes. The file with one byte more must be refused on reading, and the one of
  // exactly that size must be returned whole.
  write_text(workspace_of(m) / "skills/notes/big.md", std::string(131073, 'x'));
  write_text(workspace_of(m) / "skills/notes/max.md", std::string(131072, 'x'));
  // The two files were written after the first fingerprint was taken, so that one is now out of
  // date and serves as the changed-draft case, while this one is current.
  const std::string now = fingerprint(m);
  EXPECT_EQ(ok("desktop_agent_builder_read_file", {{"draftId", id}, {"path", "skills/notes/max.md"}})
                .get<std::string>()
                .size(),
            131072u);
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The fingerprints show the order of the checks in a write. 524289 bytes, one over 512 KiB, get
  // the size sentence although the fingerprint is empty, so the size comes first. An empty
  // fingerprint is reported as missing, not as a mismatch. The path "skills/Notes/SKILL.md" is
  // refused even with the current fingerprint, because of its capital letter.
  const Case cases[] = {
      {"desktop_agent_builder_read_file",
       {{"draftId", id}, {"path", "skills/notes/big.md"}},
       (workspace_of(m) / "skills/notes/big.md").string() + " is larger than 128 KB"},
      {"desktop_agent_builder_read_file",
       {{"draftId", id}, {"path", "../builder.json"}},
       "Tamsu Factory file path is not editable"},
      {"desktop_agent_builder_read_file",
       {{"draftId", "nope"}, {"path", "agent.json"}},
       "Tamsu Factory draft id is invalid"},
      {"desktop_agent_builder_write_file",
       {{"draftId", id}, {"path", "skills/Notes/SKILL.md"}, {"content", "x"}, {"expectedFingerprint", now}},
       "Tamsu Factory file path is not editable"},
      {"desktop_agent_builder_write_file",
       {{"draftId", id}, {"path", "agent.json"}, {"content", std::string(524289, 'x')}, {"expectedFingerprint", ""}},
       "Tamsu Factory file is too large"},
      {"desktop_agent_builder_write_file",
       {{"draftId", id}, {"path", "agent.json"}, {"content", "{}"}, {"expectedFingerprint", ""}},
       "Tamsu Factory draft version is required"},
      {"desktop_agent_builder_write_file",
       {{"draftId", id}, {"path", "agent.json"}, {"content", "{}"}, {"expectedFingerprint", fp}},
       "This Factory draft changed in another session. Refresh it before editing again."},
      {"desktop_agent_builder_write_file",
       {{"draftId", id}, {"path", "agent.json"}, {"content", "{}"}},
       "invalid args `expectedFingerprint` for command `desktop_agent_builder_write_file`: command "
       "desktop_agent_builder_write_file missing required key expectedFingerprint"},
      {"desktop_agent_builder_update_draft",
       {{"draftId", id}, {"draft", {{"name", "x"}}}, {"expectedFingerprint", now}},
       "invalid args `draft` for command `desktop_agent_builder_update_draft`: missing field `role`"},
      {"desktop_agent_builder_status",
       {{"draftId", 7}},
       "invalid args `draftId` for command `desktop_agent_builder_status`: invalid type: integer `7`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    // The arguments are cut to 200 characters because one case carries more than half a megabyte,
    // which would flood the failure message.
    EXPECT_EQ(error(c.command, c.args), c.error) << c.command << " " << c.args.dump().substr(0, 200);
  }
  EXPECT_EQ(fingerprint(m), now) << "nothing changed";
  // 512 KiB passes the size check (and then meets the fingerprint).
  EXPECT_EQ(error("desktop_agent_builder_write_file", {{"draftId", id},
                                                       {"path", "agent.json"},
                                                       {"content", std::string(524288, 'x')},
                                                       {"expectedFingerprint", ""}}),
            "Tamsu Factory draft version is required");
}

// A smoke test judges the content it started with. If the draft changes before the model answers,
// the result must be dropped and the earlier report kept.
TEST_F(Commands, AChangeDuringTheSmokeTestKeepsThePreviousReport) {
  const auto m = seeded();
  auto status = ok("desktop_agent_builder_update_draft",
                   {{"draftId", m.draft_id}, {"draft", trip_draft()}, {"expectedFingerprint", fingerprint(m)}});
  const std::string fp = status["validation"]["fingerprint"];
  server_.enqueue(test::text_answer("First."));
  // This first test supplies the report that must survive, and it is also the first of the two
  // requests counted below.
  ok("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", fp}});
  const std::string report = read_text(root() / m.draft_id / "test-report.json");

  // The model answers slowly; meanwhile the builder lock is free and a file changes.
  auto slow = test::text_answer("Second.");
  // The delay keeps the answer back for 300 ms, which leaves time to write a file while the smoke
  // test is waiting.
  slow.head_delay = std::chrono::milliseconds(300);
  server_.enqueue(std::move(slow));
  // send returns before the command is answered, whereas invoke would wait for the outcome and
  // leave no moment to change the file.
  auto sent =
      harness_.send("desktop_agent_builder_test", json{{"draftId", m.draft_id}, {"expectedFingerprint", fp}}.dump());
  // The count is a total, so 2 means that the second smoke test has reached the provider. Writing
  // earlier could change the draft before the test had checked its fingerprint.
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(2)));
  // The write succeeds with the same fingerprint because the waiting test does not hold the
  // builder lock. If it did, the write would be held up until the test had ended.
  const auto changed = harness_.invoke(
      "desktop_agent_builder_write_file",
      json{{"draftId", m.draft_id}, {"path", "SYSTEM_PROMPT.md"}, {"content", "Changed."}, {"expectedFingerprint", fp}}
          .dump());
  EXPECT_TRUE(changed.ok) << changed.body;
  const auto outcome = harness_.wait(sent);
  // The fingerprint is compared once more after the answer. It no longer matches, so the command
  // fails even though the model replied.
  EXPECT_EQ(outcome, (shell::CommandOutcome{
                         false, "This Factory draft changed in another session. Refresh it before editing again."}));
  EXPECT_EQ(read_text(root() / m.draft_id / "test-report.json"), report);
}

// Validation runs before the model is asked. A draft with errors gets a failed report made of
// them, and the provider sees no request.
TEST_F(Commands, AnInvalidWorkspaceIsReportedWithoutARuntime) {
  const auto m = seeded();
  write_text(workspace_of(m) / "stray.txt", "x");
  const std::string fp = fingerprint(m);
  // The command itself succeeds: a failed smoke test is a result in the report, not a command
  // error.
  const auto status = ok("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", fp}});
  EXPECT_EQ(status["testReport"]["passed"], false);
  // The two validation errors are joined by a space. The first comes from the seed, which has no
  // role, and the second from the stray file.
  EXPECT_EQ(status["testReport"]["summary"],
            "agent.json must include a role Unsupported file in Tamsu Factory draft: stray.txt");
  EXPECT_EQ(server_.request_count(), 0u);
}

// Even asking for a status takes the builder lock, so a reader does not see a draft halfway
// through another command's change.
TEST_F(Commands, EveryCommandWaitsForTheBuilderLock) {
  const auto m = seeded();
  // The hold is declared outside the block because it must outlive the io_context on which it is
  // taken, and it stays in force until the release below.
  std::optional<tools::AsyncGate::Hold> held;
  {
    asio::io_context io;
    auto take = [&]() -> asio::awaitable<void> { held.emplace(co_await builder_mutation_lock::acquire()); };
    tamsu::testing::run_sync_on(io, take());
  }
  auto sent = harness_.send("desktop_agent_builder_status", json{{"draftId", m.draft_id}}.dump());
  // Gives a command that ignored the lock time to finish. Draining the main thread's queue
  // afterwards lets such an answer arrive, so the check below would notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  harness_.app.main.drain();
  EXPECT_FALSE(sent.outcome->has_value()) << "the status waits while another command holds the lock";
  // The command was waiting, not refused: once the lock is free it finishes without being sent
  // again.
  held->release();
  EXPECT_TRUE(harness_.wait(sent).ok);
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
