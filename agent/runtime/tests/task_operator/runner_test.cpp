// The child-agent runner: the shared texts, where the terminal program is
// found, and the subprocess runner against a fake terminal program.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support.hpp"
#include "tamsu/core/env.hpp"
#include "tamsu/runtime/task_operator/subprocess_runner.hpp"
#include "tamsu/testing/helper_process.hpp"

namespace tamsu::runtime::task_operator {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ChildAgentTexts, ToolsPolicyAndSummaries) {
  EXPECT_EQ(managed_child_tool_names(false),
            (std::vector<std::string>{"read", "grep", "find", "ls", "web_search", "web_fetch", "search_sessions",
                                      "read_session"}));
  // Write access adds three tools to the eight above: "bash", "edit" and "write", as the command
  // line test below shows in full.
  EXPECT_EQ(managed_child_tool_names(true).size(), 11u);
  EXPECT_EQ(managed_child_tool_names(true).back(), "write");
  // The shared policy outranks write access: even with `true`, only the two web tools remain.
  EXPECT_EQ(managed_child_tool_names(true, tools::ToolExecutionPolicy::Shared),
            (std::vector<std::string>{"web_search", "web_fetch"}));

  std::string policy = managed_child_prompt_context("/root/scan", "scan", {});
  // Compares just the first 104 characters, up to and including the space after "Stay". The
  // wording after that is free to change.
  EXPECT_EQ(policy.substr(0, 104),
            "You are a scoped child task agent. Task path: /root/scan. Task name: scan. Write scope: read-only. Stay ");
  EXPECT_NE(child_process_policy::prompt_context("/root/a", "a", {"src", "docs/"}).find("Write scope: src, docs/."),
            std::string::npos);

  EXPECT_EQ(truncate_summary("  answer\n\n\n"), "answer");
  EXPECT_EQ(truncate_summary(repeat('x', 2000)), repeat('x', 2000));
  // The text has 2001 characters. Cutting it to 2000 leaves 1999 times "x" and a space, and that
  // space is trimmed before the ellipsis is added.
  EXPECT_EQ(truncate_summary(repeat('x', 1999) + " y"), repeat('x', 1999) + "\xE2\x80\xA6");
  std::string wide;
  // Each "é" takes two bytes, so this is 2001 characters in 4002 bytes. The limit counts
  // characters: 2000 of them, or 4000 bytes, are kept, and no character is split.
  for (int i = 0; i < 2001; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(truncate_summary(wide), wide.substr(0, 4000) + "\xE2\x80\xA6");
}

// A fake installation: each case names the files that exist (relative to the
// temporary folder) and the running program, and expects the path found.
TEST(ResolveTerminalProgram, SearchOrder) {
  const std::string triple = "tamsu-" + std::string(build_target_triple());
  struct Case {
    std::vector<std::string> files;
    std::string running;
    std::optional<std::string> cli_bin;
    std::string expected;  // empty: not found
  };
  // An explicit program wins if it exists; otherwise the search goes on. A running program named
  // "tamsu" or with the target triple is taken by its name alone, as no such file is created in
  // those cases. Next come the running program's folder and certain "binaries" folders:
  // "app/backend/binaries" is searched, "app/binaries" is not. Only the exact names count, so
  // "tamsu-evil" and "tamsu-desktop" are passed over.
  const Case cases[] = {
      {{"bin/custom"}, "app/bin/tamsu-desktop", "bin/custom", "bin/custom"},
      {{"app/bin/tamsu"}, "app/bin/tamsu-desktop", "bin/missing", "app/bin/tamsu"},
      {{"app/bin/tamsu"}, "app/bin/tamsu-desktop", "", "app/bin/tamsu"},
      {{}, "app/bin/tamsu", std::nullopt, "app/bin/tamsu"},
      {{}, "app/bin/" + triple, std::nullopt, "app/bin/" + triple},
      {{"app/bin/tamsu.exe"}, "app/bin/tamsu-desktop", std::nullopt, "app/bin/tamsu.exe"},
      {{"app/bin/binaries/tamsu"}, "app/bin/tamsu-desktop", std::nullopt, "app/bin/binaries/tamsu"},
      {{"app/binaries/tamsu"}, "app/bin/tamsu-desktop", std::nullopt, ""},
      {{"app/bin/Resources/binaries/" + triple},
       "app/bin/tamsu-desktop",
       std::nullopt,
       "app/bin/Resources/binaries/" + triple},
      {{"app/backend/binaries/tamsu", "app/bin/backend/binaries/tamsu-other"},
       "app/bin/tamsu-desktop",
       std::nullopt,
       "app/backend/binaries/tamsu"},
      {{"app/bin/Resources/binaries/tamsu-evil", "app/bin/Resources/binaries/tamsu-desktop"},
       "app/bin/tamsu-desktop",
       std::nullopt,
       ""},
      {{"Resources/binaries/tamsu"}, "app/bin/tamsu-desktop", std::nullopt, ""},  // no walk to the root
      {{}, "app/bin/tamsu-desktop", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) testing::write_executable(dir / f, "#!/bin/sh\n");
    // Only the folder of the running program is made. The program itself exists just when the case
    // lists it among its files.
    std::filesystem::create_directories((dir / c.running).parent_path());
    std::optional<std::string> cli_bin;
    // An empty setting is passed on as empty. Joined to `dir` it would name the temporary folder,
    // which exists, and the case would test something else.
    if (c.cli_bin) cli_bin = c.cli_bin->empty() ? "" : (dir / *c.cli_bin).string();
    if (c.expected.empty()) {
      try {
        // Has to throw; if it returns, the next line records the failure and the remaining cases
        // still run.
        resolve_tamsu_cli_executable_from(cli_bin, dir / c.running);
        ADD_FAILURE() << c.running << " found something";
      } catch (const TaskOperatorError& e) {
        EXPECT_STREQ(e.what(), "could not locate tamsu CLI executable for task_operator child agent");
      }
    } else {
      EXPECT_EQ(resolve_tamsu_cli_executable_from(cli_bin, dir / c.running), dir / c.expected) << c.expected;
    }
  }

  // A folder named "tamsu" is not a program.
  TempDir dir;
  std::filesystem::create_directories(dir / "app/bin/tamsu");
  EXPECT_THROW(resolve_tamsu_cli_executable_from(std::nullopt, dir / "app/bin/tamsu-desktop"), TaskOperatorError);
}

// Points the runner at a fake terminal program that runs its message as shell code, so each test
// scripts its child through the message. The temporary folder serves as the child's working
// directory and also collects the argument records.
class SubprocessRunner : public ::testing::Test {
 protected:
  SpawnRequest request(const std::string& name, const std::string& message, std::vector<std::string> scope = {}) {
    return {"/root/" + name,  name,       "Title",      message,
            std::move(scope), dir.path(), std::nullopt, tools::ToolExecutionPolicy::Safety};
  }
  // Spawning reports a running task even if the program can't be started. Such a failure comes out
  // of `wait`, and StartFailuresReachWait depends on that when it goes through this helper.
  void spawn(ChildAgentRunner& runner, SpawnRequest r) {
    SpawnedTask spawned = testing::run_sync(runner.spawn(std::move(r)));
    EXPECT_EQ(spawned.status, TaskAgentStatus::Running);
    EXPECT_FALSE(spawned.background_session);
  }
  ChildWaitOutcome wait(ChildAgentRunner& runner, std::uint64_t ms = 10'000) {
    return testing::run_sync(runner.wait(ms));
  }
  // Spawns one child and waits for its end.
  ChildWaitOutcome run_one(const std::string& message) {
    SubprocessChildAgentRunner runner;
    spawn(runner, request("one", message));
    return wait(runner);
  }

  // The order of these three members matters: the fake program is written into `dir`, and the
  // override needs the path of the fake.
  TempDir dir;
  std::filesystem::path fake = testing::write_fake_child(dir.path());
  core::env::ScopedOverride cli_bin{"TAMSU_CLI_BIN", fake.string()};
};

using Completed = ChildWaitOutcome::Completed;
using Failed = ChildWaitOutcome::Failed;

TEST_F(SubprocessRunner, CommandLineKeepsTheMessageAPrompt) {
  SubprocessChildAgentRunner runner;
  spawn(runner, request("scan", "--tools=bash,write", {"src"}));
  // The outcome is of no interest: the fake runs "--tools=bash,write" as a shell command, which
  // isn't one. Waiting ensures that the arguments have been recorded before they are read.
  wait(runner);
  auto argvs = testing::recorded_argvs(dir.path());
  ASSERT_EQ(argvs.size(), 1u);
  // The "--" before the message ends the options. Without it, this message would read as a second
  // "--tools" and could change the child's tool set.
  EXPECT_EQ(argvs[0], (std::vector<std::string>{
                          "-C", dir.path().string(), "-p", "--no-session", "--tools",
                          "read,grep,find,ls,web_search,web_fetch,search_sessions,read_session,bash,edit,write",
                          "--append-system-prompt", child_process_policy::prompt_context("/root/scan", "scan", {"src"}),
                          "--", "--tools=bash,write"}));

  auto shared = request("guest", "echo hi");
  shared.execution_policy = tools::ToolExecutionPolicy::Shared;
  // Index 5 is the value after "--tools", following "-C", the folder, "-p", "--no-session" and
  // "--tools" itself. No child is started for this check.
  EXPECT_EQ(child_command_args(shared).at(5), "web_search,web_fetch");
}

TEST_F(SubprocessRunner, OutcomesOfAChild) {
  struct Case {
    std::string message;
    ChildWaitOutcome expected;
  };
  // A failing child is described by its standard error if it wrote any, with standard output
  // ignored, and otherwise by its exit status or signal. A successful child without output gets a
  // fixed sentence. The byte \377 isn't valid UTF-8 and arrives as U+FFFD, and 2001 characters are
  // cut like any other summary.
  const Case cases[] = {
      {"printf 'done\\n\\n\\n'", {Completed{"/root/one", "done"}}},
      {"echo boom >&2; echo ignored; exit 1", {Failed{"/root/one", "boom"}}},
      {"exit 3", {Failed{"/root/one", "child task exited with status exit status: 3"}}},
      {"kill -9 $$", {Failed{"/root/one", "child task exited with status signal: 9 (SIGKILL)"}}},
      {"true", {Completed{"/root/one", "child task completed without text output"}}},
      {"printf '%2001s' '' | tr ' ' x", {Completed{"/root/one", repeat('x', 2000) + "\xE2\x80\xA6"}}},
      {"printf '\\377ok'", {Completed{"/root/one", "\xEF\xBF\xBDok"}}},
      {"read line; echo \"[$line]\"", {Completed{"/root/one", "[]"}}},  // standard input is empty
  };
  for (const auto& c : cases) EXPECT_EQ(run_one(c.message), c.expected) << c.message;
}

TEST_F(SubprocessRunner, OutputBeyondTheCapIsReadAndDropped) {
  // 3 MiB of output: the child is not blocked by a full pipe, and the answer
  // is the same first 2000 characters.
  auto outcome = run_one("head -c 3145728 /dev/zero | tr '\\0' y");
  EXPECT_EQ(outcome, (ChildWaitOutcome{Completed{"/root/one", repeat('y', 2000) + "\xE2\x80\xA6"}}));
}

TEST_F(SubprocessRunner, WaitReportsTheSmallestEndedPathOnce) {
  SubprocessChildAgentRunner runner;
  // Spawned in reverse, so that reporting in spawn order would give "b" first and fail the test.
  spawn(runner, request("b", "echo B"));
  spawn(runner, request("a", "echo A"));
  // Both records must exist before the next check. With no "argv." file in the folder, its loop
  // would find no living process and succeed at once.
  ASSERT_TRUE(testing::eventually([&] { return testing::recorded_argvs(dir.path()).size() == 2; }));
  // Both have ended before the runner is asked (each child's record is named by its pid).
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      // Skips the five characters of "argv." to get the pid.
      if (name.starts_with("argv.") && testing::process_alive(std::stoi(name.substr(5)))) return false;
    }
    return true;
  }));
  EXPECT_EQ(wait(runner), (ChildWaitOutcome{Completed{"/root/a", "A"}}));
  EXPECT_EQ(wait(runner), (ChildWaitOutcome{Completed{"/root/b", "B"}}));
  // Both outcomes have been handed out, so a third wait finds nothing, and a time-out of 0 returns
  // without waiting.
  EXPECT_EQ(wait(runner, 0), (ChildWaitOutcome{ChildWaitOutcome::TimedOut{}}));
}

TEST_F(SubprocessRunner, WaitTimesOut) {
  SubprocessChildAgentRunner runner;
  auto start = std::chrono::steady_clock::now();
  // With no child at all, the wait still lasts its full time instead of returning early.
  EXPECT_EQ(wait(runner, 200), (ChildWaitOutcome{ChildWaitOutcome::TimedOut{}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // The largest time-out neither overflows the deadline nor returns at once.
  spawn(runner, request("slow", "sleep 0.3; echo late"));
  EXPECT_EQ(wait(runner, std::numeric_limits<std::uint64_t>::max()),
            (ChildWaitOutcome{Completed{"/root/slow", "late"}}));
}

TEST_F(SubprocessRunner, CloseEndsTheWholeProcessGroup) {
  SubprocessChildAgentRunner runner;
  auto pidfile = dir / "grandchild";
  // The grandchild's output goes to /dev/null so that it doesn't hold the child's output pipes
  // open. `$!` writes its pid to the file, and the second sleep keeps the shell itself alive until
  // it is closed.
  spawn(runner, request("keep", "sleep 1000 >/dev/null 2>&1 & echo $! > " + pidfile.string() + "; sleep 1000"));
  // Waits for the file, so the close below can't come before the grandchild exists.
  pid_t grandchild = testing::pid_from(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::process_alive(grandchild));
  testing::run_sync(runner.close("/root/keep"));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  // A closed child leaves no outcome: the wait times out rather than reporting a failure for
  // "/root/keep".
  EXPECT_EQ(wait(runner, 300), (ChildWaitOutcome{ChildWaitOutcome::TimedOut{}}));
  testing::run_sync(runner.close("/root/never"));  // unknown paths are fine
}

TEST_F(SubprocessRunner, ProcessLimitEndsTheWholeProcessGroup) {
  SubprocessChildAgentRunner runner(SubprocessRunnerOptions{500ms});
  auto pidfile = dir / "grandchild";
  spawn(runner, request("long", "sleep 1000 >/dev/null 2>&1 & echo $! > " + pidfile.string() + "; sleep 1000"));
  pid_t grandchild = testing::pid_from(pidfile);
  ASSERT_GT(grandchild, 0);
  // The error text is fixed and names five minutes whatever limit is set; here the child is ended
  // after 500 ms.
  EXPECT_EQ(wait(runner),
            (ChildWaitOutcome{Failed{"/root/long", "child task exceeded the five-minute process limit"}}));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
}

TEST_F(SubprocessRunner, SendIsRefused) {
  SubprocessChildAgentRunner runner;
  try {
    testing::run_sync(runner.send("/root/a", "more"));
    FAIL();
  } catch (const TaskOperatorError& e) {
    EXPECT_STREQ(
        e.what(),
        "task agent `/root/a` cannot receive follow-up messages; it runs only the message it was spawned with");
  }
  EXPECT_EQ(testing::run_sync(runner.inspect("s")), std::nullopt);
}

TEST_F(SubprocessRunner, StartFailuresReachWait) {
  core::env::ScopedOverride missing{"TAMSU_CLI_BIN", (dir / "nothing-here").string()};
  // The test program is not the terminal program and has none beside it.
  EXPECT_EQ(
      run_one("true"),
      (ChildWaitOutcome{Failed{"/root/one", "could not locate tamsu CLI executable for task_operator child agent"}}));

  // The file exists, so the search accepts it, but mode 0644 takes away the execute permission
  // that `write_executable` gave it. The failure therefore comes from starting the program, with
  // the system's own error text.
  testing::write_executable(dir / "not-a-program", "");
  ::chmod((dir / "not-a-program").c_str(), 0644);
  core::env::ScopedOverride unusable{"TAMSU_CLI_BIN", (dir / "not-a-program").string()};
  auto outcome = run_one("true");
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome.value));
  EXPECT_EQ(std::get<Failed>(outcome.value).error, "Permission denied");
}

// Ending the program ends every child still running, with its process group.
// A process of its own (the helper case) starts a child whose shell leaves a
// grandchild running and exits while the runner still holds the child.
TEST_F(SubprocessRunner, ProgramExitEndsRunningChildren) {
  auto pidfile = dir / "grandchild";
  // The exit code is 0 only if the helper reached its final `std::exit(0)`. The grandchild's pid
  // comes back through the file named in the environment.
  EXPECT_EQ(tamsu::testing::run_helper("SubprocessRunner.DISABLED_ExitsWithARunningChild",
                                       {{"TAMSU_TEST_GRANDCHILD_FILE", pidfile.string()}}),
            0);
  pid_t grandchild = testing::pid_from(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
}

// The DISABLED_ prefix keeps googletest from running this in a normal pass, where its exit would
// end the whole test program.
TEST_F(SubprocessRunner, DISABLED_ExitsWithARunningChild) {
  const std::string pidfile = core::env::get("TAMSU_TEST_GRANDCHILD_FILE").value_or("");
  ASSERT_FALSE(pidfile.empty());
  const std::string message = "sleep 1000 >/dev/null 2>&1 & echo $! > " + pidfile + "; sleep 1000";
  SubprocessChildAgentRunner runner;
  testing::run_sync(runner.spawn(request("orphan", message)));
  // The pid itself isn't used. The call holds the exit back until the grandchild is running, so
  // there is something to clean up.
  testing::pid_from(pidfile);
  // `std::exit` doesn't destroy local objects, so the destructor of `runner` never runs. Ending
  // the child has to work through what happens at program exit.
  std::exit(0);
}

}  // namespace
}  // namespace tamsu::runtime::task_operator
