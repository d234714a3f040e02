// The builder's commands through the real dispatcher, on real files, with
// the smoke test against the fake provider.

#include "tamsu/desktop/chat/agent_builder/commands.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_mutation_lock.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using nlohmann::json;
using test::read_text;
using test::write_text;

class Commands : public test::CommandTest {
 protected:
  // An opened draft's files, as opening leaves them.
  DesktopAgentBuilderMetadata seeded(std::string_view key = "agent:trip") {
    auto m = make_draft(key);
    materialize_builder_skills(root() / m.draft_id);
    materialize_seed(workspace_of(m), std::nullopt);
    return m;
  }
  std::string fingerprint(const DesktopAgentBuilderMetadata& m) {
    return ok("desktop_agent_builder_status", {{"draftId", m.draft_id}})["validation"]["fingerprint"];
  }
};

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
  status = ok("desktop_agent_builder_update_draft",
              {{"draftId", m.draft_id}, {"draft", trip_draft()}, {"expectedFingerprint", fp}});
  EXPECT_EQ(status["validation"]["fingerprint"], fp);
  EXPECT_EQ(load_metadata(m.draft_id).metadata.updated_at_ms, m.updated_at_ms + 2000);

  status = ok("desktop_agent_builder_write_file", {{"draftId", m.draft_id},
                                                   {"path", "skills/notes/references/a.md"},
                                                   {"content", "ref"},
                                                   {"expectedFingerprint", fp}});
  EXPECT_EQ(read_text(workspace_of(m) / "skills/notes/references/a.md"), "ref");
  EXPECT_EQ(ok("desktop_agent_builder_read_file", {{"draftId", m.draft_id}, {"path", "SYSTEM_PROMPT.md"}}),
            "You plan trips.\n");

  EXPECT_EQ(error("desktop_agent_builder_mark_published",
                  {{"draftId", m.draft_id}, {"expectedFingerprint", status["validation"]["fingerprint"]}}),
            "Validate and successfully test the current draft before publishing");

  server_.enqueue(test::text_answer("I plan trips for you."));
  const std::string tested_fp = status["validation"]["fingerprint"];
  status = ok("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}});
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
  EXPECT_EQ(
      error("desktop_agent_builder_mark_published", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}}),
      "Validate and successfully test the current draft before publishing");

  // A published draft can be read, not edited or tested.
  EXPECT_TRUE(ok("desktop_agent_builder_read_file", {{"draftId", m.draft_id}, {"path", "agent.json"}}).is_string());
  EXPECT_EQ(
      error("desktop_agent_builder_write_file",
            {{"draftId", m.draft_id}, {"path", "agent.json"}, {"content", "{}"}, {"expectedFingerprint", tested_fp}}),
      "Only an active draft can be edited");
  EXPECT_EQ(error("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", tested_fp}}),
            "Only an active draft can be tested");
}

TEST_F(Commands, FileCommandsRefuseWhatTheyMayNotDo) {
  const auto m = seeded();
  const std::string fp = fingerprint(m);
  const std::string id = m.draft_id;
  write_text(workspace_of(m) / "skills/notes/big.md", std::string(131073, 'x'));
  write_text(workspace_of(m) / "skills/notes/max.md", std::string(131072, 'x'));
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

TEST_F(Commands, AChangeDuringTheSmokeTestKeepsThePreviousReport) {
  const auto m = seeded();
  auto status = ok("desktop_agent_builder_update_draft",
                   {{"draftId", m.draft_id}, {"draft", trip_draft()}, {"expectedFingerprint", fingerprint(m)}});
  const std::string fp = status["validation"]["fingerprint"];
  server_.enqueue(test::text_answer("First."));
  ok("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", fp}});
  const std::string report = read_text(root() / m.draft_id / "test-report.json");

  // The model answers slowly; meanwhile the builder lock is free and a file changes.
  auto slow = test::text_answer("Second.");
  slow.head_delay = std::chrono::milliseconds(300);
  server_.enqueue(std::move(slow));
  auto sent =
      harness_.send("desktop_agent_builder_test", json{{"draftId", m.draft_id}, {"expectedFingerprint", fp}}.dump());
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(2)));
  const auto changed = harness_.invoke(
      "desktop_agent_builder_write_file",
      json{{"draftId", m.draft_id}, {"path", "SYSTEM_PROMPT.md"}, {"content", "Changed."}, {"expectedFingerprint", fp}}
          .dump());
  EXPECT_TRUE(changed.ok) << changed.body;
  const auto outcome = harness_.wait(sent);
  EXPECT_EQ(outcome, (shell::CommandOutcome{
                         false, "This Factory draft changed in another session. Refresh it before editing again."}));
  EXPECT_EQ(read_text(root() / m.draft_id / "test-report.json"), report);
}

TEST_F(Commands, AnInvalidWorkspaceIsReportedWithoutARuntime) {
  const auto m = seeded();
  write_text(workspace_of(m) / "stray.txt", "x");
  const std::string fp = fingerprint(m);
  const auto status = ok("desktop_agent_builder_test", {{"draftId", m.draft_id}, {"expectedFingerprint", fp}});
  EXPECT_EQ(status["testReport"]["passed"], false);
  EXPECT_EQ(status["testReport"]["summary"],
            "agent.json must include a role Unsupported file in Tamsu Factory draft: stray.txt");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Commands, EveryCommandWaitsForTheBuilderLock) {
  const auto m = seeded();
  std::optional<tools::AsyncGate::Hold> held;
  {
    asio::io_context io;
    auto take = [&]() -> asio::awaitable<void> { held.emplace(co_await builder_mutation_lock::acquire()); };
    tamsu::testing::run_sync_on(io, take());
  }
  auto sent = harness_.send("desktop_agent_builder_status", json{{"draftId", m.draft_id}}.dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  harness_.app.main.drain();
  EXPECT_FALSE(sent.outcome->has_value()) << "the status waits while another command holds the lock";
  held->release();
  EXPECT_TRUE(harness_.wait(sent).ok);
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
