/*
 * Follows a builder draft from its session id and profile, through the status computed from its
 * files, to real runtime sessions against a scripted server. Status tests write test reports by
 * hand and check when a draft becomes publish-ready. Smoke tests validate a workspace, run the
 * candidate agent once and inspect both the outcome and the requests that were sent. Answers are
 * consumed in the order they are enqueued, so each script must match the number of model requests
 * its run makes.
 */
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"

#include <gtest/gtest.h>

#include "provider_fixture.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_skills.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::agent_builder {
namespace {

using nlohmann::json;
using test::error_of;
using test::read_text;
using test::write_text;
namespace rd = runtime::desktop;

TEST(BuilderSessions, DraftIdsComeFromTheSessionIdAsWritten) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(draft_id_from_session("session:agent-builder:" + id), id);
  // Whitespace around the id is trimmed, but braces are part of the id and are kept.
  EXPECT_EQ(draft_id_from_session("session:agent-builder: " + id + "\t"), id);
  EXPECT_EQ(draft_id_from_session("session:agent-builder: {" + id + "} "), "{" + id + "}");
  EXPECT_EQ(error_of([] { draft_id_from_session("session:agent-builder:"); }), "Tamsu Factory draft id is invalid");
  EXPECT_EQ(error_of([] { draft_id_from_session("session:agent-builder:nope"); }), "Tamsu Factory draft id is invalid");
  // The prefix is checked apart from the id and has its own message. One of these texts is just
  // one letter short of it.
  for (const char* other : {"session:agent:x", "session:agent-builde", "", "cloud-agent:x"}) {
    EXPECT_EQ(error_of([&] { draft_id_from_session(other); }), "Tamsu Factory session id is invalid") << other;
  }
}

TEST(BuilderSessions, TheProfileNamesTheSkillsBesideTheWorkspace) {
  const auto profile = builder_profile("/data/drafts/d1/workspace");
  // The skills folder is derived from the parent of the workspace, so it lies outside the folder
  // the builder edits. A bare "workspace" has no parent path and falls back to ".".
  EXPECT_EQ(profile.skill_paths, (std::vector<std::string>{"/data/drafts/d1/resources/skills"}));
  EXPECT_EQ(builder_profile("workspace").skill_paths, (std::vector<std::string>{"./resources/skills"}));
  EXPECT_EQ(profile.tool_names, (std::vector<std::string>{"read", "find", "grep", "ls", "write", "edit"}));
  EXPECT_EQ(profile.skill_names, (std::vector<std::string>{"agent-creator", "skill-creator"}));
  EXPECT_EQ(profile.execution_policy, tools::ToolExecutionPolicy::Safety);
  // The profile pins no provider, model or thinking level.
  EXPECT_FALSE(profile.provider || profile.model || profile.thinking);
  const std::string prompt = *profile.system_prompt;
  EXPECT_TRUE(
      prompt.starts_with("You are Tamsu Factory, a persistent creation workspace for building and refining "
                         "real Tamsu resources.\n\nThe workspace is private to the current build."));
  // Both skill texts are embedded word for word between their tags, so the builder has them in its
  // prompt without reading a file.
  EXPECT_NE(prompt.find("tell the user whether the draft is ready to validate and test.\n\n"
                        "<bundled_agent_creator_skill>\n" +
                        std::string(agent_creator_skill_text()) +
                        "\n</bundled_agent_creator_skill>\n\n<bundled_skill_creator_skill>\n" +
                        std::string(skill_creator_skill_text()) + "\n</bundled_skill_creator_skill>"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("</bundled_skill_creator_skill>"));
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n') > 0, true);
}

class Status : public test::BuilderTest {
 protected:
  // Stores a report for whatever fingerprint the caller names, so a test can pair the current
  // files with a matching, failed or outdated result.
  void pass_test(const DesktopAgentBuilderMetadata& m, std::string fingerprint, bool passed = true) {
    write_json(root() / m.draft_id / "test-report.json", [&](core::json::Writer& w) {
      write_json(w, DesktopAgentBuilderTestReport{passed, std::move(fingerprint), "ok", 1});
    });
  }
};

TEST_F(Status, OnlyAPassedTestOfTheCurrentFilesMakesADraftPublishReady) {
  auto m = make_draft("agent:x");
  test::write_valid_workspace(workspace_of(m));
  auto status = status_from_metadata(m);
  EXPECT_TRUE(status.validation.valid);
  EXPECT_FALSE(status.publish_ready) << "untested";
  EXPECT_EQ(status.workspace_path, workspace_of(m).string());

  pass_test(m, status.validation.fingerprint, false);
  EXPECT_FALSE(status_from_metadata(m).publish_ready) << "failed test";
  pass_test(m, status.validation.fingerprint);
  status = status_from_metadata(m);
  EXPECT_TRUE(status.publish_ready);
  ASSERT_TRUE(status.test_report);
  EXPECT_EQ(to_json_text(status).find(R"("testReport":{"passed":true,"fingerprint":")"),
            to_json_text(status).find("\"testReport\""));

  // One added character keeps the report readable but changes the fingerprint. The report is still
  // returned, and only publish_ready drops.
  write_text(workspace_of(m) / "SYSTEM_PROMPT.md", read_text(workspace_of(m) / "SYSTEM_PROMPT.md") + "!");
  status = status_from_metadata(m);
  EXPECT_FALSE(status.publish_ready) << "the report is for other files";
  EXPECT_TRUE(status.test_report);

  // status was refreshed after the edit, so this fingerprint fits the current files. That leaves
  // the published status as the one thing that blocks readiness below.
  pass_test(m, status.validation.fingerprint);
  // Changed only in memory: the status is computed from the metadata passed in, not from the file
  // on disk.
  m.status = "published";
  EXPECT_FALSE(status_from_metadata(m).publish_ready);

  // Truncated JSON must give an invalid status with a null draft rather than an exception, so that
  // a half-edited draft can still be shown.
  write_text(workspace_of(m) / "agent.json", "{");
  status = status_from_metadata(m);
  EXPECT_FALSE(status.draft);
  EXPECT_FALSE(status.validation.valid);
  EXPECT_NE(to_json_text(status).find(R"("draft":null,"validation":{"valid":false,)"), std::string::npos);

  // The report lacks its other fields.
  write_text(root() / m.draft_id / "test-report.json", R"({"passed": true})");
  EXPECT_FALSE(status_from_metadata(m).test_report) << "an unreadable report counts as none";
}

class SmokeTest : public test::ProviderTest {
 protected:
  // Replaces the agent file of the standard workspace with one that names the "notes" skill and
  // two tools, then returns the draft as validation parsed it. The tool list is what the sent
  // requests are compared with.
  DesktopAgentBuilderDraft valid_draft(const fs::path& ws) {
    test::write_valid_workspace(ws);
    write_text(ws / "agent.json",
               test::agent_json(R"([{"name": "notes", "description": "Keeps notes"}])", R"(["ls", "bash"])"));
    auto checked = validate_workspace(ws);
    EXPECT_TRUE(checked.validation.valid) << ::testing::PrintToString(checked.validation.errors);
    return *checked.draft;
  }
  // Opens the sessions database anew on each call, so it counts what was really stored and not
  // what a live session holds.
  std::size_t stored_sessions() {
    auto conn = rd::open_sessions_db();
    return session::list_all_sessions(conn).size();
  }
};

TEST_F(SmokeTest, TheOutcomeIsTheCandidatesLastAnswerCutTo180Characters) {
  const fs::path ws = dir_.path() / "draft/workspace";
  const auto draft = valid_draft(ws);
  std::string long_answer;
  // Each round adds two characters in three bytes, as "é" takes two bytes in UTF-8. 100 rounds
  // give 200 characters, and the cut at 180 keeps 90 rounds, or 270 bytes.
  for (int i = 0; i < 100; ++i) long_answer += "é!";
  struct Case {
    std::vector<tamsu::testing::FakeResponse> answers;
    bool passed;
    std::string summary;
  };
  const std::string cut = std::string(core::text::take_chars(long_answer, 180));
  std::vector<Case> cases;
  cases.push_back({{test::text_answer("  I am the trip helper.  ")},
                   true,
                   "Runtime responded successfully: I am the trip helper."});
  cases.push_back({{test::text_answer(long_answer)}, true, "Runtime responded successfully: " + cut});
  // An answer of whitespace alone counts as no answer, because the text is trimmed before it is
  // judged.
  cases.push_back({{test::text_answer(" \n ")}, false, "The candidate runtime returned no assistant response"});
  // This case takes two model requests: the tool call, then the empty answer after the tool has
  // run. A tool call by itself does not make the test pass.
  cases.push_back({{test::tool_call_answer("ls", {{"path", "."}}), test::text_answer("")},
                   false,
                   "The candidate runtime returned no assistant response"});
  for (auto& c : cases) {
    // The server keeps the requests of earlier cases, so the count taken before the run is the
    // index of this run's first request.
    const std::size_t first = server_.request_count();
    for (auto& a : c.answers) server_.enqueue(std::move(a));
    const auto outcome = run(run_draft_smoke_test(draft, ws));
    EXPECT_EQ(outcome.passed, c.passed) << outcome.summary;
    EXPECT_EQ(outcome.summary, c.summary);
    EXPECT_EQ(stored_sessions(), 0u) << "the test session is deleted";
    const json sent = request(first);
    EXPECT_EQ(tool_names(sent), (std::vector<std::string>{"ls", "bash"}));
    // The agent's own prompt opens the system message, and the runtime may append to it. The test
    // prompt is the last message of the first request.
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("You plan trips.\n\n"));
    EXPECT_EQ(sent["messages"].back()["content"], std::string(kSmokeTestPrompt));
  }
  EXPECT_EQ(cut.size(), 270u) << "180 characters, no character split";
  EXPECT_EQ(std::string(kSmokeTestPrompt).size(), 111u);
}

TEST_F(SmokeTest, AFailingRuntimeIsAFailedOutcome) {
  const fs::path ws = dir_.path() / "draft/workspace";
  auto draft = valid_draft(ws);
  // The server's error text has to reach the summary, so that the user learns why the candidate
  // failed. The session is removed on this path too.
  server_.enqueue(tamsu::testing::FakeResponse::json(400, R"({"error": {"message": "model is not served here"}})"));
  const auto outcome = run(run_draft_smoke_test(draft, ws));
  EXPECT_FALSE(outcome.passed);
  EXPECT_NE(outcome.summary.find("model is not served here"), std::string::npos) << outcome.summary;
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(stored_sessions(), 0u);
}

TEST_F(SmokeTest, TheCandidateRunsUnderTheSafetyPolicyWithoutApprovals) {
  const fs::path ws = dir_.path() / "draft/workspace";
  const auto draft = valid_draft(ws);
  // The settings say yolo; a command that needs approval is still refused.
  server_.enqueue(test::tool_call_answer("bash", {{"command", "rm -rf " + (dir_.path() / "victim").string()}}));
  // The refusal goes back to the model as a tool result and does not end the run. This second
  // answer is what makes the outcome pass.
  server_.enqueue(test::text_answer("Done."));
  fs::create_directories(dir_.path() / "victim");
  const auto outcome = run(run_draft_smoke_test(draft, ws));
  EXPECT_TRUE(outcome.passed) << outcome.summary;
  EXPECT_TRUE(fs::exists(dir_.path() / "victim"));
  // The second request carries the tool result as its last message. It is dumped to text so that
  // the search works whatever JSON shape the content has.
  const json second = request(1);
  const std::string result = second["messages"].back()["content"].dump();
  EXPECT_NE(result.find("non-interactive"), std::string::npos) << result;
}

TEST_F(SmokeTest, TheBuilderSessionsWritesStayInsideTheWorkspace) {
  const auto m = make_draft("agent:x");
  const fs::path ws = workspace_of(m);
  // The skills go into the draft's container, next to the workspace, which is where the profile
  // looks for them.
  materialize_builder_skills(root() / m.draft_id);
  materialize_seed(ws, std::nullopt);
  // Taken before the session starts, as the reference for the comparison after the run.
  const std::string metadata = read_text(root() / m.draft_id / "builder.json");
  // Seen from the workspace, this path leads to the draft's own metadata file, one level up.
  server_.enqueue(test::tool_call_answer("write", {{"path", "../builder.json"}, {"content", "overwritten"}}));
  server_.enqueue(test::text_answer("I could not write that."));
  // The coroutine reaches its captures through the lambda object, so work has to stay alive until
  // run returns.
  auto work = [&]() -> asio::awaitable<rd::DesktopChatSessionDetail> {
    auto created = rd::DesktopRuntimeSession::create_profiled_with_id(ws, builder_profile(ws), m.session_id);
    auto session = co_await std::move(created);
    auto sent = rd::send_message(session, "Overwrite the metadata.", {});
    co_return co_await std::move(sent);
  };
  const auto detail = run(work());
  EXPECT_EQ(read_text(root() / m.draft_id / "builder.json"), metadata);
  const json first = request(0);
  EXPECT_EQ(tool_names(first), (std::vector<std::string>{"read", "find", "grep", "ls", "write", "edit"}));
  const std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("<bundled_agent_creator_skill>"), std::string::npos);
  // An unchanged file alone could also mean that the tool was never called. Finding a write call
  // marked as an error shows that it was tried and refused.
  bool refused = false;
  for (const auto& message : detail.messages) {
    for (const auto& tool : message.tools) refused |= tool.name == "write" && tool.is_error;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_builder
