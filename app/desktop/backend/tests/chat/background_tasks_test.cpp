/*
 * Exercises child agents that run as background sessions of a parent chat session. A request is
 * first turned into a runtime profile with its tools and prompt, then the runner spawns the child,
 * and wait, inspect, send and close act on it through the shared manager. Model answers come from
 * a queue in the test home, so an answer has to be queued before the turn that uses it. Failures
 * are thrown and compared as sentences, while a wait that finds nothing to report answers
 * TimedOut. The last test checks lifetimes: a runner must not keep the manager's tables alive.
 */
#include "tamsu/desktop/chat/background_tasks.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "chat/chat_home.hpp"
#include "chat/chat_runtime.hpp"
#include "tamsu/desktop/chat/message_execution.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/turns.hpp"

namespace tamsu::desktop::chat {
namespace {

using test::error_of;
using Outcome = task_operator::ChildWaitOutcome;

// Leaves cwd unset, so tests that really spawn fill it in. An empty write scope means a read-only
// child.
task_operator::SpawnRequest request(std::string path, std::vector<std::string> write_scope = {}) {
  task_operator::SpawnRequest r;
  r.path = std::move(path);
  r.task_name = "scan";
  r.title = "Scan the logs";
  r.message = "Look through the logs";
  r.write_scope = std::move(write_scope);
  return r;
}

TEST(ChildProfile, ToolsFollowTheWriteScopeAndPolicyAndThePromptKeepsTheParents) {
  rd::DesktopRuntimeProfile parent;
  parent.model = "local/m1";
  parent.system_prompt = "Parent prompt";
  auto read_only = child_runtime_profile(parent, request("/root/a"));
  EXPECT_EQ(read_only.tool_names->size(), 8U);
  EXPECT_EQ(read_only.model, "local/m1");
  const std::string policy = task_operator::managed_child_prompt_context("/root/a", "scan", {});
  EXPECT_EQ(read_only.system_prompt, "Parent prompt\n\n" + policy + "\n\n" + std::string(kRetainIdentitySentence));

  auto writer = child_runtime_profile(parent, request("/root/b", {"src"}));
  // A write scope raises the tool count from 8 to 11, with write at the end of the list.
  ASSERT_EQ(writer.tool_names->size(), 11U);
  EXPECT_EQ(writer.tool_names->back(), "write");

  auto shared = request("/root/c", {"src"});
  // The shared policy wins over the write scope: src is still requested, yet two web tools are
  // left.
  shared.execution_policy = tools::ToolExecutionPolicy::Shared;
  EXPECT_EQ(*child_runtime_profile(parent, shared).tool_names, (std::vector<std::string>{"web_search", "web_fetch"}));

  parent.system_prompt = "   ";
  // A blank parent prompt counts as none, and the identity sentence is dropped with it, leaving
  // the policy alone.
  EXPECT_EQ(child_runtime_profile(parent, request("/root/a")).system_prompt, policy);
}

class ChildAgents : public ::testing::Test {
 protected:
  ChildAgents() {
    rt_.run(ensure_loaded_or_create_explicit_session(manager_, home_.work, "parent-1"));
    // The captured this lives in the closure object, not in the coroutine frame. The temporary
    // closure lasts until run has returned, so the coroutine can use it throughout.
    rt_.run([this]() -> asio::awaitable<void> {
      auto slot = co_await find_loaded_session(manager_, "parent-1");
      auto session = co_await slot->lock();
      session->ensure_session_row_created();
    }());
    runner_ =
        std::make_shared<ManagedChildAgentRunner>(manager_, "parent-1", std::nullopt, rd::DesktopRuntimeProfile{});
  }

  task_operator::SpawnedTask spawn(std::string path) {
    auto r = request(std::move(path));
    r.cwd = home_.work;
    return rt_.run(runner_->spawn(std::move(r)));
  }

  // Members are destroyed in reverse order: the runner, then the runtime, then the manager, then
  // the home. The runtime must go before the manager because its end joins turn tasks that use the
  // manager.
  test::ChatHome home_;
  DesktopChatManager manager_;
  test::ChatRuntime rt_;
  std::shared_ptr<ManagedChildAgentRunner> runner_;
};

TEST_F(ChildAgents, AChildRunsAsABackgroundSessionAndIsReportedOnce) {
  home_.provider.enqueue(test::text_answer("found three errors"));
  const auto spawned = spawn("/root/scan");
  ASSERT_TRUE(spawned.background_session);
  const std::string child = spawned.background_session->session_id;
  EXPECT_TRUE(rd::is_background_runtime_session(child));
  EXPECT_EQ(rt_.run(active_turn_snapshots(manager_)).size(), 1U);

  const Outcome done = rt_.run(runner_->wait(10'000));
  ASSERT_TRUE(std::holds_alternative<Outcome::Completed>(done.value));
  EXPECT_EQ(std::get<Outcome::Completed>(done.value).path, "/root/scan");
  EXPECT_EQ(std::get<Outcome::Completed>(done.value).result, "Result retained in background session: " + child);
  // The child's end was handed out by the wait above, so a second wait has nothing left to report
  // and times out.
  EXPECT_TRUE(std::holds_alternative<Outcome::TimedOut>(rt_.run(runner_->wait(0)).value));

  const auto inspection = rt_.run(runner_->inspect(child));
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->status, "done");

  // Shares the manager but has another parent id, so the refusal rests on the parent and not on
  // the child being missing.
  ManagedChildAgentRunner stranger(manager_, "someone-else", std::nullopt, {});
  EXPECT_EQ(error_of([&] { rt_.run(stranger.inspect(child)); }),
            "Background session is outside the current shared conversation");

  // Closing forgets the path, so a second close and a later send both fail to find it.
  rt_.run(runner_->close("/root/scan"));
  EXPECT_EQ(error_of([&] { rt_.run(runner_->close("/root/scan")); }), "background task `/root/scan` was not found");
  EXPECT_EQ(error_of([&] { rt_.run(runner_->send("/root/scan", "more")); }),
            "background task `/root/scan` was not found");
}

TEST_F(ChildAgents, OneFinishedChildNeverHidesAnothersEnd) {
  home_.provider.enqueue(test::text_answer("a done"));
  home_.provider.enqueue(test::text_answer("b done"));
  // A loopback provider serves one local inference at a time, so the
  // children run one after the other; both have ended before the first wait.
  for (const char* path : {"/root/a", "/root/b"}) {
    const auto spawned = spawn(path);
    ASSERT_TRUE(spawned.background_session && spawned.background_session->turn_id);
    const std::string turn = *spawned.background_session->turn_id;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the state with a ten-second deadline; if the deadline passes, the loop just ends and
    // the succeeded check below fails the test.
    while (!rt_.run(turn_state(manager_, turn)).completed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rt_.run(turn_state(manager_, turn)).succeeded) << path;
  }
  std::vector<std::string> reported;
  for (int i = 0; i < 2; ++i) {
    const Outcome o = rt_.run(runner_->wait(10'000));
    ASSERT_TRUE(std::holds_alternative<Outcome::Completed>(o.value));
    reported.push_back(std::get<Outcome::Completed>(o.value).path);
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"/root/a", "/root/b"}));
  EXPECT_TRUE(std::holds_alternative<Outcome::TimedOut>(rt_.run(runner_->wait(0)).value));
}

TEST_F(ChildAgents, ForkModesOtherThanNoneAreRefusedBeforeAnythingIsCreated) {
  // None with a capital is refused too, so the mode is matched exactly, case included.
  for (const char* mode : {"None", "all"}) {
    auto r = request("/root/x");
    r.cwd = home_.work;
    r.fork_turns = mode;
    EXPECT_EQ(error_of([&] { rt_.run(runner_->spawn(r)); }),
              "Desktop background sessions currently require forkTurns='none'");
  }
  EXPECT_TRUE(rd::background_runtime_session_ids().empty());
  auto blank = request("/root/y");
  blank.cwd = home_.work;
  blank.title = "  ";
  EXPECT_EQ(error_of([&] { rt_.run(runner_->spawn(blank)); }), "Background session title cannot be empty");
}

// A prepared session keeps its child-agent runner and the session table keeps
// the session, so the tables must go with the last copy of the manager once a
// parent turn and a child's turn have run; a runner left over then answers a
// sentence.
TEST(ChildAgentRunner, TheTablesGoWithTheManagerAfterAParentAndAChildTurn) {
  test::ChatHome home;
  home.provider.enqueue(test::text_answer("parent answer"));
  home.provider.enqueue(test::text_answer("child answer"));
  // Weak pointers watch the tables without keeping them alive, so expired() shows whether some
  // other owner is left.
  std::weak_ptr<AsyncLocked<SessionTable>> sessions;
  std::weak_ptr<AsyncLocked<TurnTable>> turns;
  {
    DesktopChatManager manager;
    sessions = manager.sessions;
    turns = manager.turns;
    // Declared after the manager: its end joins the turn tasks first.
    test::ChatRuntime rt;
    rt.run(ensure_loaded_or_create_explicit_session(manager, home.work, "parent-1"));
    rt.run([&manager]() -> asio::awaitable<void> {
      auto slot = co_await find_loaded_session(manager, "parent-1");
      auto session = co_await slot->lock();
      session->ensure_session_row_created();
    }());
    StartMessageInput input;
    input.session_id = "parent-1";
    input.text = "hello";
    const std::string parent_turn = rt.run(start_message(manager, std::move(input))).id;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The parent turn has to finish before the child is spawned, so that it takes the first queued
    // answer and the child the second.
    while (!rt.run(turn_state(manager, parent_turn)).completed && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rt.run(turn_state(manager, parent_turn)).succeeded);

    ManagedChildAgentRunner runner(manager, "parent-1", std::nullopt, {});
    auto r = request("/root/scan");
    r.cwd = home.work;
    rt.run(runner.spawn(std::move(r)));
    ASSERT_TRUE(std::holds_alternative<Outcome::Completed>(rt.run(runner.wait(10'000)).value));
  }
  EXPECT_TRUE(sessions.expired());
  EXPECT_TRUE(turns.expired());

  // The optional is declared outside the block so that the runner outlives the manager it was
  // built with.
  std::optional<ManagedChildAgentRunner> orphan;
  {
    DesktopChatManager manager;
    orphan.emplace(manager, "parent-1", std::nullopt, rd::DesktopRuntimeProfile{});
  }
  test::ChatRuntime rt;
  EXPECT_EQ(error_of([&] { rt.run(orphan->wait(0)); }), "Chat engine is unavailable");
}

}  // namespace
}  // namespace tamsu::desktop::chat
