// The task-operator runtime behind the task_operator tool: against a
// scripted runner, and end to end with the subprocess runner, a fake
// terminal program and a session database in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/runtime/task_operator/host.hpp"
#include "tamsu/runtime/task_operator/subprocess_runner.hpp"
#include "tamsu/session/schema.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tasks.hpp"

namespace tamsu::runtime::task_operator {
namespace {

using tools::TaskOperatorRuntimeRequest;
using tools::TaskOperatorRuntimeResponse;
using Policy = tools::ToolExecutionPolicy;

// A runner that records its calls and answers as the test scripts it.
class ScriptedRunner final : public ChildAgentRunner {
 public:
  // The request is recorded before an error can be thrown, so a spawn the runner refuses still
  // counts in spawned. A set spawn_error wins over on_spawn; with neither, the task is reported as
  // running without a background session.
  asio::awaitable<SpawnedTask> spawn(SpawnRequest request) override {
    spawned.push_back(request);
    if (spawn_error) throw TaskOperatorError(*spawn_error);
    if (on_spawn) co_return on_spawn(request);
    co_return SpawnedTask{request.path, std::nullopt, std::nullopt, TaskAgentStatus::Running};
  }
  asio::awaitable<void> send(std::string path, std::string message) override {
    sent.emplace_back(path, message);
    co_return;
  }
  // Never really waits: an empty queue answers with a timeout at once, so tests stay fast and the
  // requested timeout can be read from waits. Otherwise each call uses up one scripted outcome, in
  // the order they were queued.
  asio::awaitable<ChildWaitOutcome> wait(std::uint64_t timeout_ms) override {
    waits.push_back(timeout_ms);
    if (outcomes.empty()) co_return ChildWaitOutcome{ChildWaitOutcome::TimedOut{}};
    auto next = outcomes.front();
    outcomes.pop_front();
    co_return next;
  }
  asio::awaitable<void> close(std::string path) override {
    closed.push_back(path);
    co_return;
  }
  // No value means the runner does not know the session, which is how the inspect test reaches the
  // answer built from the stored session.
  asio::awaitable<std::optional<BackgroundSessionInspection>> inspect(std::string session_id) override {
    inspected.push_back(session_id);
    auto it = inspections.find(session_id);
    if (it == inspections.end()) co_return std::nullopt;
    co_return it->second;
  }

  std::vector<SpawnRequest> spawned;
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::uint64_t> waits;
  std::vector<std::string> closed;
  std::vector<std::string> inspected;
  // The members from here on are the script a test fills in before a call; the vectors above are
  // the record it checks afterwards. spawn_error stays in force until it is reset, unlike
  // outcomes, which are consumed.
  std::optional<std::string> spawn_error;
  std::function<SpawnedTask(const SpawnRequest&)> on_spawn;
  std::deque<ChildWaitOutcome> outcomes;
  std::map<std::string, BackgroundSessionInspection> inspections;
};

class Runtime : public ::testing::Test {
 protected:
  // The callback returns a coroutine; run_sync drives it to its end, so each test reads as a plain
  // sequence of calls.
  TaskOperatorRuntimeResponse call(TaskOperatorRuntimeRequest request) {
    return testing::run_sync((*callback)(std::move(request)));
  }
  template <class R>
  TaskOperatorRuntimeResponse call(R request, Policy policy = Policy::Safety) {
    // Resolves to the overload above, because a non-template function is preferred to a template
    // when both fit equally well. Without that overload this line would call itself.
    return call(TaskOperatorRuntimeRequest{std::move(request), policy});
  }
  // The tool error text a call fails with ("" when it succeeds).
  template <class R>
  std::string fails(R request, Policy policy = Policy::Safety, const TaskOperatorCallback* with = nullptr) {
    // Only TamsuError is caught, so an exception of another type still fails the test. A call that
    // unexpectedly succeeds yields an empty string, which then differs from the expected message.
    try {
      testing::run_sync((*(with ? *with : callback))(TaskOperatorRuntimeRequest{std::move(request), policy}));
    } catch (const core::TamsuError& e) {
      EXPECT_EQ(e.kind(), core::TamsuError::Kind::Tool);
      return *e.text();
    }
    return "";
  }
  // The positional fields are name, title, message, fork turns and write scope. Leaving out the
  // title makes the runtime derive one from the name.
  tools::TaskSpawnRequest spawn_request(const std::string& name, std::vector<std::string> scope = {}) {
    return {name, std::nullopt, "do it", std::nullopt, std::move(scope)};
  }
  // Declaration order matters here: the folder must exist before the database is opened in it, and
  // the callback is built from the runner and connection above it. Destruction runs in reverse, so
  // the folder goes last.
  testing::TempDir dir;
  session::SessionConnection shared = session::SharedConnection::make(session::open_db(dir / "sessions.db"));
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  TaskOperatorCallback callback =
      build_task_operator_runtime_with_runner_and_store(runner, dir.path(), "sess", kMaxLiveTaskAgents, shared);
};

TEST_F(Runtime, SpawnReservesAndStarts) {
  // The spaces around the name are trimmed before it becomes a path, while the message must reach
  // the runner exactly as given. With no title, scan_logs becomes "Scan logs".
  auto r = call(tools::TaskSpawnRequest{" scan_logs ", std::nullopt, "  Scan the logs ", "none", {"logs/"}});
  EXPECT_EQ(r, (TaskOperatorRuntimeResponse{
                   "running", "Task agent running: /root/scan_logs", "/root/scan_logs", {}, std::nullopt}));
  ASSERT_EQ(runner->spawned.size(), 1u);
  const auto& s = runner->spawned[0];
  EXPECT_EQ(s.path, "/root/scan_logs");
  EXPECT_EQ(s.task_name, "scan_logs");
  EXPECT_EQ(s.title, "Scan logs");
  EXPECT_EQ(s.message, "  Scan the logs ");
  EXPECT_EQ(s.write_scope, (std::vector<std::string>{"logs/"}));
  EXPECT_EQ(s.cwd, dir.path());
  EXPECT_EQ(s.fork_turns, "none");
  EXPECT_EQ(s.execution_policy, Policy::Safety);

  EXPECT_EQ(fails(tools::TaskSpawnRequest{" ", std::nullopt, "m", std::nullopt, {}}), "task_name cannot be empty");
  EXPECT_EQ(fails(tools::TaskSpawnRequest{"x", std::nullopt, " \n", std::nullopt, {}}),
            "spawn message cannot be empty");
  // Scopes are compared as paths without the trailing slash: "logs/" is held as "logs", and
  // "logs/app" lies inside it. The clash is with a task that is still running.
  EXPECT_EQ(fails(spawn_request("other", {"logs/app"})),
            "write scope overlaps running task `/root/scan_logs`: `logs/app` overlaps `logs`");
  EXPECT_EQ(fails(spawn_request("Bad")), "task name must use lowercase letters, digits, and underscores");
  // Still one, because the four rejected requests were stopped before the runner was asked.
  EXPECT_EQ(runner->spawned.size(), 1u);

  call(tools::TaskSpawnRequest{"b", " Custom title ", "m", std::nullopt, {}}, Policy::Shared);
  EXPECT_EQ(runner->spawned.back().title, "Custom title");
  EXPECT_EQ(runner->spawned.back().execution_policy, Policy::Shared);
  // With scan_logs and b already running, c and d bring the live agents to four, the limit. The
  // fifth, e, is refused without reaching the runner, so spawned stays at four.
  call(spawn_request("c"));
  call(spawn_request("d"));
  EXPECT_EQ(fails(spawn_request("e")), "maximum live task agents reached");
  EXPECT_EQ(runner->spawned.size(), 4u);
}

TEST_F(Runtime, SpawnOutcomesReportedByTheRunner) {
  runner->spawn_error = "no background session available";
  EXPECT_EQ(fails(spawn_request("scan_logs")), "no background session available");
  runner->spawn_error.reset();
  // A path is reserved before the runner is asked and stays taken after a failure. Even with the
  // error cleared, the same name cannot be spawned again, and the list keeps the failed entry with
  // the runner's error as its summary.
  EXPECT_EQ(fails(spawn_request("scan_logs")), "task path `/root/scan_logs` already exists");
  auto listed = call(tools::TaskListRequest{});
  ASSERT_EQ(listed.tasks.size(), 1u);
  EXPECT_EQ(listed.tasks[0].status, "failed");
  EXPECT_EQ(listed.tasks[0].summary, "no background session available");

  // A runner may report a task as already finished. The response then says completed instead of
  // running, and the text given here becomes the summary seen in the list below.
  runner->on_spawn = [](const SpawnRequest& r) {
    return SpawnedTask{r.path, "finished at once", std::nullopt, TaskAgentStatus::Completed};
  };
  EXPECT_EQ(call(spawn_request("quick")).message, "Task agent completed: /root/quick");
  runner->on_spawn = [](const SpawnRequest& r) {
    return SpawnedTask::running_in_background_session(r.path, "bg-1", "turn-1", r.title);
  };
  auto bg = call(spawn_request("bg_work"));
  EXPECT_EQ(bg.background_session, (tools::TaskOperatorBackgroundSession{"bg-1", "turn-1", "Bg work", "running"}));
  // The prefix is trimmed and may end in a slash. The three entries are the failed scan_logs, the
  // finished quick and the running bg_work, so the list is not limited to live agents.
  listed = call(tools::TaskListRequest{" /root/ "});
  EXPECT_EQ(listed.message, "Listed 3 task agent(s)");
  EXPECT_EQ(listed.tasks[1],
            (tools::TaskOperatorTaskStatus{"/root/quick", std::nullopt, "Quick", "completed", "finished at once", {}}));
  EXPECT_EQ(fails(tools::TaskListRequest{"x"}), "task path must start with /root");
}

TEST_F(Runtime, WaitAndMessage) {
  // With nothing live the runtime answers by itself; the empty waits below shows that the runner
  // was not asked, so no timeout is spent.
  auto none = call(tools::TaskWaitRequest{});
  EXPECT_EQ(none.status, "no_live_agents");
  EXPECT_EQ(none.message,
            "No live task agents are registered in this runtime. This does not describe linked background sessions; "
            "use inspect with the exact sessionId.");
  EXPECT_TRUE(runner->waits.empty());

  call(spawn_request("x"));
  EXPECT_EQ(
      call(tools::TaskWaitRequest{}),
      (TaskOperatorRuntimeResponse{"timed_out", "No task completed before timeout", std::nullopt, {}, std::nullopt}));
  // A request without a timeout reaches the runner as 30000 milliseconds.
  EXPECT_EQ(runner->waits, (std::vector<std::uint64_t>{30000}));

  // Outer spaces are removed from the target but its trailing slash is kept, both in the reply and
  // in what the runner receives, although the agent is registered as /root/x. The message text is
  // passed on untouched.
  EXPECT_EQ(call(tools::TaskMessageRequest{" /root/x/ ", " more "}).message, "Message sent to /root/x/");
  EXPECT_EQ(runner->sent, (std::vector<std::pair<std::string, std::string>>{{"/root/x/", " more "}}));

  // The outcome of a wait also updates the runtime's own record: the report becomes the summary in
  // the list, and the agent stops being live, so later messages to it are refused.
  runner->outcomes.push_back({ChildWaitOutcome::Completed{"/root/x", "the report"}});
  EXPECT_EQ(call(tools::TaskWaitRequest{5}),
            (TaskOperatorRuntimeResponse{"completed", "Task completed: /root/x", "/root/x", {}, std::nullopt}));
  EXPECT_EQ(call(tools::TaskListRequest{}).tasks.at(0).summary, "the report");
  EXPECT_EQ(fails(tools::TaskMessageRequest{"/root/x", "m"}),
            "task `/root/x` is not live; current status is completed");
  EXPECT_EQ(fails(tools::TaskMessageRequest{" ", "m"}), "message target cannot be empty");
  EXPECT_EQ(fails(tools::TaskMessageRequest{"/root/x", " "}), "message cannot be empty");
  EXPECT_EQ(fails(tools::TaskMessageRequest{"/root/none", "m"}), "task path `/root/none` not found");

  // x has completed, so a new live agent is needed before the runner will be asked again. A failed
  // task comes back as an ordinary response, not as a tool error.
  call(spawn_request("y"));
  runner->outcomes.push_back({ChildWaitOutcome::Failed{"/root/y", "boom"}});
  EXPECT_EQ(call(tools::TaskWaitRequest{}).message, "Task failed: /root/y");
  // z keeps one agent live; without it the wait would end with no_live_agents and never see the
  // scripted outcome. An outcome for a path that was never registered is an error.
  call(spawn_request("z"));
  runner->outcomes.push_back({ChildWaitOutcome::Completed{"/root/ghost", "?"}});
  EXPECT_EQ(fails(tools::TaskWaitRequest{}), "task path `/root/ghost` not found");
}

TEST_F(Runtime, CloseChildAgents) {
  call(spawn_request("x"));
  auto closed = call(tools::TaskCloseRequest{" /root/x ", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(closed, (TaskOperatorRuntimeResponse{"closed", "Task agent closed: /root/x", "/root/x", {}, std::nullopt}));
  EXPECT_EQ(runner->closed, (std::vector<std::string>{"/root/x"}));
  EXPECT_EQ(call(tools::TaskListRequest{}).tasks.at(0).status, "closed");
  // Closing a closed agent succeeds and goes to the runner again, which accounts for the two
  // entries counted at the end. The unknown path and the one outside /root add none.
  EXPECT_EQ(call(tools::TaskCloseRequest{"/root/x", std::nullopt, std::nullopt, std::nullopt}).status, "closed");
  EXPECT_EQ(fails(tools::TaskCloseRequest{"/root/zz", std::nullopt, std::nullopt, std::nullopt}),
            "task path `/root/zz` not found");
  EXPECT_EQ(fails(tools::TaskCloseRequest{"/etc", std::nullopt, std::nullopt, std::nullopt}),
            "task path must start with /root");
  EXPECT_EQ(runner->closed.size(), 2u);
}

TEST_F(Runtime, DurableTasks) {
  // The given id matches no stored task, so a new task is made under a generated id. The title is
  // trimmed before it is stored.
  auto created =
      call(tools::TaskCreateRequest{"task_chosen", std::nullopt, " Write report ", "draft", std::nullopt, {"Ann"}});
  EXPECT_EQ(created.status, "created");
  EXPECT_EQ(created.message, "Task created: Write report");
  std::string id = *created.target;
  EXPECT_NE(id, "task_chosen");  // a model cannot choose a new task's id
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(created.tasks,
            (std::vector<tools::TaskOperatorTaskStatus>{{id, std::nullopt, "Write report", "open", "draft", {}}}));

  // An id that does exist, here with spaces around it, turns the same request into an update: the
  // target stays the same and the title and status change.
  auto updated =
      call(tools::TaskCreateRequest{" " + id + " ", std::nullopt, "Write the report", std::nullopt, "waiting", {}});
  EXPECT_EQ(updated.target, id);
  EXPECT_EQ(updated.tasks.at(0).status, "waiting");

  // The second field names the parent, so this task becomes a child of the first. The next one has
  // no parent, which lets the search below tell them apart.
  call(tools::TaskCreateRequest{std::nullopt, id, "write report", std::nullopt, std::nullopt, {}});
  call(tools::TaskCreateRequest{std::nullopt, std::nullopt, "Write report v2", std::nullopt, std::nullopt, {}});

  EXPECT_EQ(call(tools::TaskSearchRequest{}).message, "Listed 3 session task(s)");
  // The query is trimmed and ignores case, so it fits the titles of all three tasks. Requiring the
  // parent id as well leaves only the child.
  auto found = call(tools::TaskSearchRequest{" REPORT ", std::nullopt, id});
  EXPECT_EQ(found.message, "Task search matched 1 task(s)");
  EXPECT_EQ(found.tasks.at(0).parent_task_id, id);

  EXPECT_EQ(fails(tools::TaskCreateRequest{std::nullopt, std::nullopt, "  ", std::nullopt, std::nullopt, {}}),
            "taskTitle cannot be empty for task create");
}

TEST_F(Runtime, CloseDurableTasks) {
  auto make = [&](const std::string& title) {
    return *call(tools::TaskCreateRequest{std::nullopt, std::nullopt, title, std::nullopt, std::nullopt, {}}).target;
  };
  std::string a = make("Write report draft");
  std::string b = make("write report");
  std::string c = make("Other");
  using Close = tools::TaskCloseRequest;

  // Two open tasks match; the one titled exactly so is closed.
  auto closed = call(Close{std::nullopt, std::nullopt, std::nullopt, "Write Report"});
  EXPECT_EQ(closed.target, b);
  EXPECT_EQ(closed.message, "Task closed: write report");
  EXPECT_EQ(closed.tasks.at(0).status, "closed");

  // b is closed by now, so the open titles containing "report" are this one and the draft. Neither
  // equals the query, so nothing is closed and the error offers both with their ids.
  std::string d = make("Report two");
  std::string many = fails(Close{std::nullopt, std::nullopt, std::nullopt, "report"});
  const std::string head = "close query `report` matched multiple open tasks; provide taskId. Matches: ";
  EXPECT_EQ(many.substr(0, head.size()), head);
  EXPECT_NE(many.find("Report two (" + d + ")"), std::string::npos);
  EXPECT_NE(many.find("Write report draft (" + a + ")"), std::string::npos);
  // This makes seven open matches: the draft, "Report two" and these five. Each match is printed
  // as a title with its id in parentheses, so counting opening parentheses counts the matches
  // shown.
  for (int i = 0; i < 5; ++i) make("Report " + std::to_string(i));
  std::string listed = fails(Close{std::nullopt, std::nullopt, std::nullopt, "report"});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '('), 5);  // the first five matches only
  EXPECT_EQ(fails(Close{std::nullopt, std::nullopt, std::nullopt, "nothing"}),
            "no open task matched close query `nothing`");
  // "Other" is still open and would match, so the refusal comes from the blank third field, which
  // takes precedence over the fourth and counts as nothing given.
  EXPECT_EQ(fails(Close{std::nullopt, std::nullopt, " ", "Other"}),
            "close requires taskId, taskTitle, query, or child-agent target");
  EXPECT_EQ(call(Close{c, std::nullopt, std::nullopt, std::nullopt}).target, c);  // a target without "/" is a task id
  EXPECT_EQ(fails(Close{std::nullopt, "task_missing", std::nullopt, std::nullopt}),
            "task not found in session sess: task_missing");
  // Closing stored tasks never involves the runner, even when the id arrived in the target field.
  EXPECT_TRUE(runner->closed.empty());
}

TEST_F(Runtime, InspectBackgroundSessions) {
  EXPECT_EQ(fails(tools::TaskInspectRequest{"  "}), "sessionId cannot be empty for inspect");
  EXPECT_EQ(fails(tools::TaskInspectRequest{"x"}), "background session `x` was not found");

  // A session from before a restart: nobody knows it live, its conversation says it finished.
  {
    // The block ends this connection before the inspection; the runtime then finds the row through
    // its own connection. The blank name makes the title fall back to "Background session", and a
    // session with no messages is reported as interrupted.
    auto other = session::open_db(dir / "sessions.db");  // a second connection to the same file
    session::create_session_with_id(other, "old", "/w");
    session::set_session_name(other, "old", std::string_view("   "));
  }
  auto old = call(tools::TaskInspectRequest{" old "});
  EXPECT_EQ(old.status, "failed");
  EXPECT_EQ(old.message,
            "Background session failed: old\n\nResult:\nThe background session was interrupted before "
            "producing a final result.");
  EXPECT_EQ(old.background_session,
            (tools::TaskOperatorBackgroundSession{"old", std::nullopt, "Background session", "failed"}));

  // Once the runner knows the session, its report replaces the one read from the store. The result
  // is trimmed and cut: of 2100 letters, 2000 remain, followed by an ellipsis, written below as
  // its three UTF-8 bytes.
  runner->inspections["old"] = {"completed", "  " + std::string(2100, 'r') + " "};
  auto live = call(tools::TaskInspectRequest{"old"});
  EXPECT_EQ(live.message, "Background session completed: old\n\nResult:\n" + std::string(2000, 'r') + "\xE2\x80\xA6");
  // A blank summary drops the whole result section from the message.
  runner->inspections["old"] = {"running", " "};
  EXPECT_EQ(call(tools::TaskInspectRequest{"old"}).message, "Background session running: old");

  // A non-owner sees only what this runtime spawned.
  EXPECT_EQ(fails(tools::TaskInspectRequest{"old"}, Policy::Shared), "background session `old` was not found");
  runner->on_spawn = [](const SpawnRequest& r) {
    return SpawnedTask::running_in_background_session(r.path, "old", std::nullopt, r.title);
  };
  // The spawn is made under the Shared policy and linked to the session "old". That link alone
  // makes the inspection refused a moment ago succeed, though the runner's report has not changed.
  call(spawn_request("guest"), Policy::Shared);
  EXPECT_EQ(call(tools::TaskInspectRequest{"old"}, Policy::Shared).status, "running");
}

TEST_F(Runtime, WithoutAStore) {
  // A null connection gives a runtime without durable storage. Creating, searching, inspecting and
  // closing by task id must then fail with one and the same message.
  auto bare = build_task_operator_runtime_with_runner_and_store(runner, dir.path(), "sess", 4, nullptr);
  const std::string unavailable = "task_operator durable task storage is unavailable";
  EXPECT_EQ(fails(tools::TaskCreateRequest{std::nullopt, std::nullopt, "t", std::nullopt, std::nullopt, {}},
                  Policy::Safety, &bare),
            unavailable);
  EXPECT_EQ(fails(tools::TaskSearchRequest{}, Policy::Safety, &bare), unavailable);
  EXPECT_EQ(fails(tools::TaskInspectRequest{"s"}, Policy::Safety, &bare), unavailable);
  EXPECT_EQ(fails(tools::TaskCloseRequest{std::nullopt, "task_1", std::nullopt, std::nullopt}, Policy::Safety, &bare),
            unavailable);
  // Listing child agents needs no store, since they are tracked in the runtime itself. An empty
  // list adds a hint about linked background sessions, which the message for a filled list lacks.
  auto fresh = testing::run_sync((*bare)(TaskOperatorRuntimeRequest{tools::TaskListRequest{}, Policy::Safety}));
  EXPECT_EQ(fresh, (TaskOperatorRuntimeResponse{"list",
                                                "Listed 0 task agents in this runtime. This does not describe linked "
                                                "background sessions; use inspect with the exact sessionId.",
                                                std::nullopt,
                                                {},
                                                std::nullopt}));
}

// Underscores become spaces and only the first character is capitalized: a leading digit stays as
// it is, and an empty name gets a fallback. The last case shows that a whole UTF-8 character is
// raised, C3 A9 to C3 89, while the final one stays lower case.
TEST(TaskNames, Humanized) {
  EXPECT_EQ(humanize_task_name("scan_logs"), "Scan logs");
  EXPECT_EQ(humanize_task_name("2nd_pass"), "2nd pass");
  EXPECT_EQ(humanize_task_name(""), "Background task");
  EXPECT_EQ(humanize_task_name("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

// The whole path: the runtime the session bootstrap builds, the subprocess
// runner and the fake terminal program.
TEST(SubprocessRuntime, SpawnWaitListEndToEnd) {
  testing::TempDir dir;
  auto fake = testing::write_fake_child(dir.path());
  // Must be in place before the spawn so that the runner starts the fake program. The override
  // ends with the test.
  core::env::ScopedOverride cli_bin{"TAMSU_CLI_BIN", fake.string()};
  auto shared = session::SharedConnection::make(session::open_db(dir / "sessions.db"));
  auto callback = build_task_operator_runtime(dir.path(), "sess", shared);
  auto call = [&](auto request) {
    return testing::run_sync((*callback)(TaskOperatorRuntimeRequest{std::move(request), Policy::Safety}));
  };

  // The text printed by this echo comes back as the task's summary after the wait.
  auto spawned = call(tools::TaskSpawnRequest{"report", std::nullopt, "echo 'all good'", std::nullopt, {}});
  EXPECT_EQ(spawned.message, "Task agent running: /root/report");
  EXPECT_FALSE(spawned.background_session);
  try {
    // The subprocess runner takes no follow-up messages, so this call has to throw; reaching the
    // next line is a failure. The refusal leaves the task running, and the wait below still sees
    // it complete.
    call(tools::TaskMessageRequest{"/root/report", "more"});
    ADD_FAILURE() << "a message was taken";
  } catch (const core::TamsuError& e) {
    EXPECT_EQ(e.display(),
              "Tool error: task agent `/root/report` cannot receive follow-up messages; it runs only the "
              "message it was spawned with");
  }
  EXPECT_EQ(call(tools::TaskWaitRequest{10000}).message, "Task completed: /root/report");
  EXPECT_EQ(call(tools::TaskListRequest{}).tasks.at(0),
            (tools::TaskOperatorTaskStatus{"/root/report", std::nullopt, "Report", "completed", "all good", {}}));
  EXPECT_EQ(call(tools::TaskWaitRequest{}).status, "no_live_agents");
  EXPECT_EQ(call(tools::TaskCreateRequest{std::nullopt, std::nullopt, "Stored", std::nullopt, std::nullopt, {}}).status,
            "created");
  // Only the created task is found: a spawned agent is not stored as a durable task.
  EXPECT_EQ(call(tools::TaskSearchRequest{}).tasks.size(), 1u);
  auto argvs = testing::recorded_argvs(dir.path());
  // One recorded launch shows that neither the refused message nor the later calls started another
  // process. The argument at index 1 is the folder the runtime was built with.
  ASSERT_EQ(argvs.size(), 1u);
  EXPECT_EQ(argvs[0].at(1), dir.path().string());
}

}  // namespace
}  // namespace tamsu::runtime::task_operator
