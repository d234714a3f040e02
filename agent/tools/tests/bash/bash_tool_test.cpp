#include "tamsu/tools/bash/bash_tool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/sanitizers.hpp"
#include "tamsu/tools/bash/output.hpp"
#include "tamsu/tools/bash/process.hpp"
#include "tamsu/tools/bash/sandbox.hpp"
#include "tool_test_support.hpp"

namespace tamsu::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_text;
using testing::run_tool;
using testing::TempDir;
using testing::text_of;
using testing::tool_error_of;
using Clock = std::chrono::steady_clock;

class BashToolTest : public ::testing::Test {
 protected:
  BashToolTest() : dir_("bash"), artifacts_("bash-artifacts") {
    ctx_.cwd = dir_.path().string();
    ctx_.artifacts_dir = (artifacts_.path() / "session").string();
    ctx_.execution_policy = ToolExecutionPolicy::Yolo;
  }

  ToolResult run_args(json args, core::CancellationToken cancel = {}) {
    return run_tool(tool_, std::move(args), ctx_, cancel);
  }
  ToolResult run(const std::string& command) { return run_args(json{{"command", command}}); }

  BashTool tool_;
  TempDir dir_;
  TempDir artifacts_;
  ToolContext ctx_;
  core::env::ScopedOverride rtk_off_{"TAMSU_BASH_RTK", std::nullopt};
  core::env::ScopedOverride rtk_off2_{"TAMSU_RTK_ENABLED", std::nullopt};
};

// Gone: no longer there, or only a zombie.
bool process_gone(int pid) { return !tamsu::testing::process_alive(pid); }

bool sandbox_works() {
  try {
    core::process::Command c;
    c.program = "bwrap";
    c.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid", "true"};
    return core::process::run(c).status.success();
  } catch (...) {
    return false;
  }
}

TEST_F(BashToolTest, StandardOutputComesFirstWhateverTheOrderOfArrival) {
  ToolResult both = run("printf err >&2; sleep 0.05; printf out");
  EXPECT_EQ(text_of(both), "out\nerr");
  EXPECT_FALSE(both.is_error);
  EXPECT_EQ((*both.details)["exitCode"], 0);
  EXPECT_EQ((*both.details)["executionLocation"], "local");
  EXPECT_EQ((*both.details)["workingDirectory"], dir_.path().string());
  EXPECT_FALSE(both.details->contains("sandbox"));

  EXPECT_EQ(text_of(run("echo only >&2")), "only\n");
}

TEST_F(BashToolTest, EmptyCommandAndExitCodes) {
  ToolResult empty = run("");
  EXPECT_EQ(text_of(empty), "");
  EXPECT_FALSE(empty.is_error);

  ToolResult failed = run("echo partial; exit 7");
  EXPECT_EQ(text_of(failed), "partial\n");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ((*failed.details)["exitCode"], 7);
  EXPECT_EQ((*failed.details)["safety"]["approvalRequired"], false);
  EXPECT_EQ((*failed.details)["safety"]["executionPolicy"], "yolo");
}

TEST_F(BashToolTest, ArgumentErrors) {
  EXPECT_EQ(tool_error_of(tool_, json{{"cmd", "ls"}}, ctx_), "Tool error: Missing 'command' parameter");
  for (json bad : {json(0), json(-1), json(-0.5)}) {
    EXPECT_EQ(tool_error_of(tool_, json{{"command", "true"}, {"timeout", bad}}, ctx_),
              "Tool error: bash timeout must be > 0")
        << bad;
  }
  EXPECT_EQ(tool_error_of(tool_, json{{"command", "true"}, {"timeout", std::numeric_limits<double>::infinity()}}, ctx_),
            "Tool error: bash timeout must be > 0");
  // A string is no time limit at all.
  EXPECT_FALSE(run_args(json{{"command", "true"}, {"timeout", "10"}}).is_error);

  dir_.write("file.txt", "x");
  EXPECT_EQ(tool_error_of(tool_, json{{"command", "true"}, {"workdir", "file.txt"}}, ctx_),
            "Tool error: Command workdir must be a directory.");
  EXPECT_EQ(tool_error_of(tool_, json{{"command", "true"}, {"workdir", "missing"}}, ctx_),
            "Tool error: Command workdir does not exist or cannot be accessed on this device.");

  ToolContext shared = ctx_;
  shared.execution_policy = ToolExecutionPolicy::Shared;
  EXPECT_EQ(tool_error_of(tool_, json{{"command", "ls"}}, shared),
            "Tool error: Tool bash is unavailable for a non-owner shared request. The owner's local files, commands "
            "and private capabilities are not authorized.");
}

TEST_F(BashToolTest, WorkdirIsCanonical) {
  std::filesystem::create_directories(dir_.path() / "real");
  std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  ToolResult r = run_args(json{{"command", "pwd"}, {"workdir", "link"}});
  EXPECT_EQ(text_of(r), (dir_.path() / "real").string() + "\n");
  EXPECT_EQ((*r.details)["workingDirectory"], (dir_.path() / "real").string());
}

TEST_F(BashToolTest, TimeoutEndsTheCommand) {
  auto start = Clock::now();
  ToolResult r = run_args(json{{"command", "echo begun; sleep 30"}, {"timeout", 0.5}});
  auto took = Clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(text_of(r), "begun\n");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ((*r.details)["timedOut"], true);
  EXPECT_EQ((*r.details)["cancelled"], false);
  EXPECT_EQ((*r.details)["exitCode"], -1);
}

TEST_F(BashToolTest, CancellationEndsTheWholeProcessGroup) {
  core::CancellationToken token;
  std::atomic<int> background{0};
  std::mutex m;
  std::string seen;
  ctx_.progress = [&](std::string_view chunk) {
    std::lock_guard lock(m);
    seen.append(chunk);
    if (background == 0 && seen.find('\n') != std::string::npos) {
      background = std::stoi(seen);
      std::thread([token] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
      }).detach();
    }
  };
  auto start = Clock::now();
  ToolResult r = run_args(json{{"command", "sleep 30 & echo $!; wait"}}, token);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);  // 100 ms to cancel, then the 150 ms grace
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ((*r.details)["cancelled"], true);
  EXPECT_EQ(text_of(r), std::to_string(background.load()) + "\n");
  ASSERT_GT(background.load(), 0);
  auto until = Clock::now() + 2s;
  while (!process_gone(background) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(background));
}

TEST_F(BashToolTest, ProcessesLeftBehindAreEndedWithTheCall) {
  ToolResult r = run("sleep 30 >/dev/null 2>&1 & echo $!");
  int pid = std::stoi(text_of(r));
  auto until = Clock::now() + 2s;
  while (!process_gone(pid) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(pid));
}

// A call that fails half-way (here its progress sink) still ends the group.
TEST_F(BashToolTest, FailedCallsEndTheProcessGroupToo) {
  std::atomic<int> background{0};
  ctx_.progress = [&](std::string_view chunk) {
    background = std::stoi(std::string(chunk));
    throw std::runtime_error("sink gone");
  };
  auto start = Clock::now();
  EXPECT_THROW(run("sleep 30 & echo $!; wait"), core::IoError);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_GT(background.load(), 0);
  auto until = Clock::now() + 2s;
  while (!process_gone(background) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(background));
}

TEST_F(BashToolTest, ProgressGetsRedactedCompleteLines) {
  std::vector<std::string> chunks;
  std::vector<Clock::time_point> when;
  ctx_.progress = [&](std::string_view c) {
    chunks.emplace_back(c);
    when.push_back(Clock::now());
  };
  auto start = Clock::now();
  ToolResult r = run("printf 'export API_KEY=abc\\n'; sleep 0.1; printf 'step\\r'; sleep 0.4; printf 'tail'");
  auto finished = Clock::now();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "export API_KEY=[REDACTED]\n");
  EXPECT_EQ(chunks[1], "step\r");
  // Released at its carriage return, well before the last write; measured between
  // chunks so a slow start of bash on a loaded machine does not count.
  EXPECT_GE(when[2] - when[1], 300ms);
  EXPECT_EQ(chunks[2], "tail");  // a partial line only at the end
  EXPECT_GE(when[2] - start, 500ms);
  EXPECT_LE(when[2], finished);
  EXPECT_EQ(text_of(r), "export API_KEY=[REDACTED]\nstep\rtail");
}

TEST_F(BashToolTest, LongOutputIsCutOrOffloaded) {
  ToolResult lines = run("seq 1 2001");
  EXPECT_EQ((*lines.details)["truncated"], true);
  EXPECT_FALSE(lines.artifact_path.has_value());
  EXPECT_NE(text_of(lines).find("\n2000\n\n[1 more lines truncated]"), std::string::npos);

  ToolResult big = run("head -c 60000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(big.artifact_path.has_value());
  EXPECT_EQ((*big.details)["truncated"], true);
  EXPECT_EQ(read_text(*big.artifact_path), std::string(60000, 'x'));
  EXPECT_EQ(big.artifact_path->parent_path(), ctx_.artifacts_dir);
}

// Past the in-memory bound the output goes to the artifact file as it comes;
// the answer must match what the whole text would have given.
TEST_F(BashToolTest, HugeOutputIsSpooledWithTheSameAnswer) {
  ToolResult r = run("seq 1 1000000; echo done >&2");
  ASSERT_TRUE(r.artifact_path.has_value());
  std::string full = read_text(*r.artifact_path);
  core::process::RunOutput expected_out = core::process::run([] {
    core::process::Command c;
    c.program = "seq";
    c.args = {"1", "1000000"};
    return c;
  }());
  EXPECT_EQ(full, expected_out.stdout_bytes + "\ndone\n");

  auto reference = bash::output::store_bash_output(full, artifacts_.path() / "reference");
  ASSERT_TRUE(reference.full_output_path.has_value());
  std::string want = reference.text;
  want.replace(want.find(reference.full_output_path->string()), reference.full_output_path->string().size(),
               r.artifact_path->string());
  EXPECT_EQ(text_of(r), want);
  EXPECT_EQ((*r.details)["truncated"], true);
}

// Tool output can hold anything the command printed: the artifact files and
// the folder made for them are the owner's only, whichever way they are written.
TEST_F(BashToolTest, ArtifactFilesAndTheirFolderAreTheOwnersOnly) {
  ::tamsu::testing::ScopedUmask umask(022);
  const std::pair<const char*, const char*> cases[] = {
      {"offloaded", "head -c 60000 /dev/zero | tr '\\0' x"},
      {"spooled", "head -c 5000000 /dev/zero | tr '\\0' x"},
      {"spooled standard error", "echo out; head -c 5000000 /dev/zero | tr '\\0' x >&2"},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    ToolResult r = run(command);
    ASSERT_TRUE(r.artifact_path.has_value());
    EXPECT_GE(read_text(*r.artifact_path).size(), 60000u);
    EXPECT_EQ(::tamsu::testing::mode_of(*r.artifact_path), 0600u);
  }
  EXPECT_EQ(::tamsu::testing::mode_of(ctx_.artifacts_dir), 0700u);
}

TEST_F(BashToolTest, SpooledOutputIsRedactedOnDisk) {
  ToolResult r = run("yes 'export API_KEY=abc123' | head -n 400000");
  ASSERT_TRUE(r.artifact_path.has_value());
  std::string full = read_text(*r.artifact_path);
  EXPECT_EQ(full.find("abc123"), std::string::npos);
  EXPECT_EQ(full.size(), 400000u * std::string("export API_KEY=[REDACTED]\n").size());
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 40 MB of output twice, with nowhere to go but memory: the artifacts
// folder's parent is a regular file (mode bits would not stop root). Run in
// a fresh process, so the peak measured is the calls' own.
TEST_F(BashToolTest, OutputStaysBoundedWithoutArtifactsFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dir_.write("file", "");
  ctx_.artifacts_dir = (dir_.path() / "file" / "artifacts").string();
  std::uint64_t progress_bytes = 0;
  ctx_.progress = [&](std::string_view chunk) { progress_bytes += chunk.size(); };
  auto measure = [&] {
    long before = peak_rss_kib();
    ToolResult lines = run("yes 'a line of output 0123456789' | head -c 40000000");
    ToolResult one_line = run("head -c 40000000 /dev/zero | tr '\\0' x");
    long grown_mib = (peak_rss_kib() - before) / 1024;
    std::string a = text_of(lines), b = text_of(one_line);
    std::vector<std::string> faults;
    // About 30 MiB: the head and tail of each stream and their copies.
    // (The address sanitizer keeps freed blocks in quarantine, so its peak says nothing.)
    if (!::tamsu::testing::kAddressSanitized && grown_mib >= 64)
      faults.push_back("peak memory grew by " + std::to_string(grown_mib) + " MiB");
    for (const ToolResult* r : {&lines, &one_line}) {
      if ((*r->details)["truncated"] != true) faults.push_back("not marked truncated");
      if (r->artifact_path) faults.push_back("an artifact path");
    }
    // 2000 lines, then the note that the middle was cut.
    std::string note =
        "[Output cut: the artifacts folder could not be written, so the middle of the output was dropped]";
    if (a.size() > 100000 || a.rfind("a line of output 0123456789\n", 0) != 0 || a.size() < note.size() ||
        a.substr(a.size() - note.size()) != note) {
      faults.push_back("lines answer: " + a.substr(0, 80) + " ... " +
                       a.substr(a.size() - std::min<std::size_t>(a.size(), 160)));
    }
    // Head and tail of the one line, the marker between them.
    std::size_t marker = b.find("bytes of output cut here: the artifacts folder could not be written ...]\n");
    if (b.size() > (4u << 20) + 200 || marker == std::string::npos || b.find_first_not_of('x') < (2u << 20) - 4 ||
        b.size() - b.find_last_not_of('x') - 1 < (2u << 20) - 4) {
      faults.push_back("one-line answer of " + std::to_string(b.size()) + " bytes: " + b.substr(0, 40));
    }
    if (progress_bytes != 80000000u) faults.push_back("progress got " + std::to_string(progress_bytes) + " bytes");
    for (const std::string& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
    // (std::_Exit runs no exit handler: this copy's own folders go first)
    ::tamsu::testing::remove_temp_dirs();
    std::_Exit(faults.empty() ? 0 : 1);
  };
  EXPECT_EXIT(measure(), ::testing::ExitedWithCode(0), "");
}

// A command can print the value of one of the agent's own secret variables
// bare (printenv), where no pattern would see it; so can a long output.
TEST_F(BashToolTest, PrintedSecretValuesAreRedacted) {
  core::env::ScopedOverride key("OPENAI_API_KEY", "sk-made-up-0123456789");
  std::string progress;
  ctx_.progress = [&](std::string_view chunk) { progress += chunk; };
  ToolResult r = run("printenv OPENAI_API_KEY");
  EXPECT_EQ(text_of(r), "[REDACTED]\n");
  EXPECT_EQ(progress, "[REDACTED]\n");

  ToolResult big = run("yes \"$OPENAI_API_KEY\" | head -n 400000");
  ASSERT_TRUE(big.artifact_path.has_value());
  std::string full = read_text(*big.artifact_path);
  EXPECT_EQ(full.find("sk-made-up"), std::string::npos);
  EXPECT_EQ(full.size(), 400000u * std::string("[REDACTED]\n").size());
  EXPECT_EQ(progress.find("sk-made-up"), std::string::npos);
}

TEST_F(BashToolTest, StartFailureOfTheShell) {
  TempDir empty("bash-nopath");
  core::env::ScopedOverride path("PATH", empty.path().string());
  ToolResult r = run("true");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "Failed to spawn bash: No such file or directory");
  EXPECT_TRUE((*r.details)["exitCode"].is_null());
  EXPECT_FALSE(r.details->contains("executionLocation"));
}

TEST(BashProcess, RtkSwitch) {
  struct Case {
    std::optional<std::string> bash_rtk, rtk_enabled;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"0", "1", false},
      {std::nullopt, " Yes ", true},
      {"TRUE", std::nullopt, true},
      {"on", "0", true},
      {"2", std::nullopt, false},
      {"", "1", false},
      {std::nullopt, "off", false},
  };
  for (const auto& c : cases) {
    core::env::ScopedOverride a("TAMSU_BASH_RTK", c.bash_rtk);
    core::env::ScopedOverride b("TAMSU_RTK_ENABLED", c.rtk_enabled);
    EXPECT_EQ(bash::process::rtk_enabled_from_env(), c.on)
        << c.bash_rtk.value_or("<unset>") << " / " << c.rtk_enabled.value_or("<unset>");
  }
}

class FakeRtkTest : public BashToolTest {
 protected:
  FakeRtkTest() : bin_("bash-fake-rtk") {}
  void install(const std::string& script) {
    bin_.write("rtk", script, true);
    path_.emplace("PATH", bin_.path().string() + ":" + core::env::get("PATH").value_or("/usr/bin:/bin"));
    on_.emplace("TAMSU_BASH_RTK", "1");
  }
  TempDir bin_;
  std::optional<core::env::ScopedOverride> path_;
  std::optional<core::env::ScopedOverride> on_;
};

TEST_F(FakeRtkTest, CommandRunsThroughTheOptimiser) {
  // The optimiser is handed a login shell; the fake runs the command in a
  // plain one, since a login shell reads the profiles of the machine.
  install(
      "#!/bin/bash\nif [ \"$1\" = --version ]; then echo ' rtk 1.2.3 '; exit 0; fi\n"
      "[ \"$1 $2\" = 'bash -lc' ] || exit 99\necho optimised; exec bash -c \"$3\"\n");
  ToolResult r = run("echo hi");
  EXPECT_EQ(text_of(r), "optimised\nhi\n");
  const json& o = (*r.details)["outputOptimization"];
  EXPECT_EQ(o, json({{"enabled", true}, {"applied", true}, {"provider", "rtk"}, {"version", "rtk 1.2.3"}}));

  ToolResult raw = run_args(json{{"command", "echo hi"}, {"raw", true}});
  EXPECT_EQ(text_of(raw), "hi\n");
  EXPECT_EQ(
      (*raw.details)["outputOptimization"],
      json({{"enabled", true}, {"applied", false}, {"provider", "rtk"}, {"fallbackReason", "raw output requested"}}));
}

TEST_F(FakeRtkTest, FailingVersionCheckFallsBackToBash) {
  install("#!/bin/bash\nexit 3\n");
  ToolResult r = run("echo hi");
  EXPECT_EQ(text_of(r), "hi\n");
  EXPECT_EQ((*r.details)["outputOptimization"]["fallbackReason"], "rtk --version failed: exit code Some(3)");
  EXPECT_EQ((*r.details)["outputOptimization"]["applied"], false);

  install("#!/bin/bash\necho ' broken install ' >&2; exit 1\n");
  EXPECT_EQ((*run("true").details)["outputOptimization"]["fallbackReason"], "rtk --version failed: broken install");
}

TEST_F(FakeRtkTest, MissingOptimiserFallsBackToBash) {
  on_.emplace("TAMSU_BASH_RTK", "yes");
  ToolResult r = run("echo hi");
  EXPECT_EQ(text_of(r), "hi\n");
  const json& o = (*r.details)["outputOptimization"];
  EXPECT_EQ(o["enabled"], true);
  EXPECT_EQ(o["applied"], false);
  EXPECT_EQ(o["provider"], "rtk");
  EXPECT_EQ(o["fallbackReason"].get<std::string>().rfind("rtk not available: ", 0), 0u);
}

TEST_F(BashToolTest, SchedulingFollowsTheClassification) {
  EXPECT_EQ(tool_.scheduling(json{{"command", "ls -la"}}, ctx_), ToolScheduling::read_only());
  EXPECT_EQ(tool_.scheduling(json{{"command", "rm -rf build"}}, ctx_), ToolScheduling::mutating_unknown());
  EXPECT_EQ(tool_.scheduling(json::object(), ctx_), ToolScheduling::mutating_unknown());
  ToolDescriptor d = tool_.definition();
  EXPECT_EQ(d.name, "bash");
  EXPECT_EQ(d.metadata, (ToolMetadata{false, ToolRiskLevel::High, ToolLayer::Execution}));
  EXPECT_EQ((*d.parameters)["required"], json::array({"command"}));
  EXPECT_FALSE(d.parameters->contains("additionalProperties"));
}

class SafetyModeTest : public BashToolTest {
 protected:
  SafetyModeTest() { ctx_.execution_policy = ToolExecutionPolicy::Safety; }
  void approve_with(ToolApprovalOutcome outcome) {
    auto asked = asked_;
    ctx_.tool_approval =
        std::make_shared<const std::function<asio::awaitable<ToolApprovalOutcome>(ToolApprovalRequest)>>(
            [outcome, asked](ToolApprovalRequest request) -> asio::awaitable<ToolApprovalOutcome> {
              asked->push_back(request);
              co_return outcome;
            });
  }
  std::shared_ptr<std::vector<ToolApprovalRequest>> asked_ = std::make_shared<std::vector<ToolApprovalRequest>>();
};

TEST_F(SafetyModeTest, CommandsNeedingApprovalAreRefusedWithoutAsking) {
  ctx_.non_interactive = true;
  ToolResult r = run("touch made");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r),
            "Bash command blocked: Command requires approval in interactive mode and cannot run in non-interactive "
            "mode\n\nReason: Command `touch` is not in the read-only allowlist");
  EXPECT_EQ(*r.details, json({{"command", "touch made"},
                              {"blockedBySafetyPolicy", true},
                              {"safety",
                               {{"executionPolicy", "safety"},
                                {"approvalRequired", true},
                                {"approved", false},
                                {"title", "Approval required for non-read-only bash command"},
                                {"reason", "Command `touch` is not in the read-only allowlist"}}}}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "made"));

  ctx_.non_interactive = false;
  EXPECT_EQ(text_of(run("touch made"))
                .rfind("Bash command blocked: Interactive approval UI is unavailable for this command\n\n", 0),
            0u);

  approve_with(ToolApprovalOutcome::Deny);
  EXPECT_EQ(text_of(run("touch made"))
                .rfind("Bash command blocked: Command was denied by the interactive approval flow\n\n", 0),
            0u);
  ASSERT_EQ(asked_->size(), 1u);
  EXPECT_EQ((*asked_)[0].tool_name, "bash");
  EXPECT_EQ((*asked_)[0].command, "touch made");
  EXPECT_EQ((*asked_)[0].title, "Approval required for non-read-only bash command");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "made"));
}

TEST_F(SafetyModeTest, WorkdirOutsideTheWorkspaceIsRefused) {
  std::string error = tool_error_of(tool_, json{{"command", "ls"}, {"workdir", "/"}}, ctx_);
  EXPECT_EQ(
      error.rfind("Tool error: Changing command working directory is restricted to the workspace in safety mode", 0),
      0u)
      << error;
}

TEST_F(SafetyModeTest, MissingSandboxBackendIsALaunchFailure) {
  TempDir only_bash("bash-only");
  std::filesystem::create_symlink("/bin/bash", only_bash.path() / "bash");
  core::env::ScopedOverride path("PATH", only_bash.path().string());
  ToolResult r = run("ls");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "Failed to launch Linux sandbox backend: No such file or directory");
  const json& sandbox = (*r.details)["sandbox"];
  EXPECT_EQ(sandbox["mode"], "safety");
  EXPECT_EQ(sandbox["backend"], "bwrap");
  EXPECT_EQ(sandbox["failure"]["kind"], "launchFailed");
  EXPECT_EQ(sandbox["failure"]["escalation"]["targetExecutionMode"], "yolo");
  EXPECT_TRUE((*r.details)["exitCode"].is_null());
}

TEST_F(SafetyModeTest, ReadOnlyAndApprovedCommandsRunInTheSandbox) {
  if (!sandbox_works()) GTEST_SKIP() << "bwrap cannot create namespaces here";
  dir_.write("a.txt", "alpha\n");
  ToolResult ls = run("cat a.txt");
  EXPECT_EQ(text_of(ls), "alpha\n");
  EXPECT_FALSE(ls.is_error);
  EXPECT_EQ((*ls.details)["sandbox"], json({{"mode", "safety"}, {"backend", "bwrap"}}));
  EXPECT_TRUE(asked_->empty());

  // No capabilities inside, even when the agent runs as root: they would
  // allow remounting the read-only tree.
  EXPECT_EQ(text_of(run("grep CapEff /proc/self/status")), "CapEff:\t0000000000000000\n");

  approve_with(ToolApprovalOutcome::ApproveOnce);
  ToolResult inside = run("touch made && echo ok");
  EXPECT_EQ(text_of(inside), "ok\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "made"));
  EXPECT_EQ((*inside.details)["safety"]["approved"], true);
  EXPECT_EQ((*inside.details)["safety"]["approvalRequired"], true);

  approve_with(ToolApprovalOutcome::ApproveForSession);
  std::string outside = "/usr/tamsu-sandbox-probe-" + std::to_string(::getpid());
  ToolResult blocked = run("touch " + outside);
  EXPECT_TRUE(blocked.is_error);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ((*blocked.details)["sandbox"]["failure"]["kind"], "blocked");
  EXPECT_EQ(text_of(blocked).rfind("Command was blocked by the Linux safety sandbox: touch: cannot touch", 0), 0u)
      << text_of(blocked);
  EXPECT_NE(text_of(blocked).find("Re-run this command with broader permissions/yolo mode if it needs to write"),
            std::string::npos);
}

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  core::process::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.cwd = dir;
  ASSERT_TRUE(core::process::run(c).status.success());
}

// Repository settings name programs that git runs (hooks, core.fsmonitor,
// diff.external); in the sandbox every ".git" of the workspace is
// read-only, even to an approved command.
TEST_F(SafetyModeTest, RepositoryFoldersAreReadOnlyInTheSandbox) {
  if (!sandbox_works()) GTEST_SKIP() << "bwrap cannot create namespaces here";
  git(dir_.path(), {"init", "-q"});
  std::filesystem::create_directories(dir_.path() / "nested" / "deeper");
  git(dir_.path() / "nested" / "deeper", {"init", "-q"});
  std::filesystem::create_directories(dir_.path() / "wt");
  dir_.write("wt/.git", "gitdir: ../elsewhere\n");
  approve_with(ToolApprovalOutcome::ApproveOnce);
  for (const char* target : {".git/config", "nested/deeper/.git/config", "wt/.git", ".git/hooks/pre-commit"}) {
    std::string before = read_text(dir_.path() / target);
    ToolResult r = run(std::string("echo '[core] fsmonitor = touch ran' >> ") + target);
    EXPECT_TRUE(r.is_error) << target;
    EXPECT_EQ((*r.details)["sandbox"]["failure"]["kind"], "blocked") << target << ": " << text_of(r);
    EXPECT_EQ(read_text(dir_.path() / target), before) << target;
  }
  EXPECT_FALSE(run("touch made").is_error);  // the rest of the workspace stays writable
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "made"));
  ToolResult status = run("git status --short");
  EXPECT_FALSE(status.is_error) << text_of(status);
  EXPECT_NE(text_of(status).find("?? made\n"), std::string::npos) << text_of(status);
}

// A repository made of plain files, as the write tool could make one: a
// ".git" file pointing at a folder with its own configuration, and a bare
// repository. Each runs a program in yolo mode, which shows the fixture
// works; unasked in the sandbox it must not.
TEST_F(SafetyModeTest, UnaskedGitCommandsRunNoProgramOfARepository) {
  if (!sandbox_works()) GTEST_SKIP() << "bwrap cannot create namespaces here";
  for (const char* d : {"g/objects", "g/refs", "sub", "b/objects", "b/refs", "b/info"}) {
    std::filesystem::create_directories(dir_.path() / d);
  }
  std::string root = dir_.path().string();
  dir_.write("g/HEAD", "ref: refs/heads/main\n");
  dir_.write("g/config", "[core]\n\tfsmonitor = \"touch " + root + "/ran; false\"\n");
  dir_.write("sub/.git", "gitdir: ../g\n");
  dir_.write("b/HEAD", "ref: refs/heads/main\n");
  dir_.write("b/config", "[core]\n\tbare = true\n[diff \"evil\"]\n\ttextconv = \"touch " + root + "/ran; cat\"\n");
  dir_.write("b/info/attributes", "* diff=evil\n");
  dir_.write("f1", "1\n");
  dir_.write("f2", "2\n");
  struct Case {
    const char* workdir;
    const char* command;
  };
  for (const Case& c : {Case{"sub", "git status"}, Case{"b", "git diff --no-index ../f1 ../f2"}}) {
    json args{{"command", c.command}, {"workdir", c.workdir}};
    ASSERT_EQ(tool_.scheduling(args, ctx_), ToolScheduling::read_only()) << c.command;
    ctx_.execution_policy = ToolExecutionPolicy::Yolo;
    run_args(args);
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "ran")) << c.command;
    std::filesystem::remove(dir_.path() / "ran");
    ctx_.execution_policy = ToolExecutionPolicy::Safety;
    ToolResult r = run_args(args);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ran")) << c.command << ": " << text_of(r);
    EXPECT_TRUE(asked_->empty());
  }
}

TEST(BashSandbox, FindsRepositoriesWithoutFollowingLinks) {
  TempDir ws("bash-git-search");
  TempDir outside("bash-git-outside");
  for (const char* d : {".git/modules/m/.git", "a/b/.git", "c", "e", "deep/1/2/3/4/5/6/7/.git"}) {
    std::filesystem::create_directories(ws.path() / d);
  }
  ws.write("c/.git", "gitdir: ../a/b/.git\n");
  std::filesystem::create_directories(outside.path() / "r" / ".git");
  std::filesystem::create_directory_symlink(outside.path() / "r", ws.path() / "link");
  std::filesystem::create_directory_symlink(outside.path() / "r" / ".git", ws.path() / "e" / ".git");
  std::vector<std::filesystem::path> found = sandbox::find_git_paths(ws.path());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::filesystem::path>{ws.path() / ".git", ws.path() / "a/b/.git", ws.path() / "c/.git"}));
}

// Processes with this exact command line, found through /proc.
std::vector<int> processes_running(const std::string& cmdline) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string raw = read_text(entry.path() / "cmdline");
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    if (raw == cmdline + " " && !process_gone(std::stoi(name))) found.push_back(std::stoi(name));
  }
  return found;
}

// The sandbox puts the command in a session of its own, out of reach of the
// group signal; ending bwrap must still end everything inside it.
TEST_F(SafetyModeTest, CancellationEndsTheSandboxedCommand) {
  if (!sandbox_works()) GTEST_SKIP() << "bwrap cannot create namespaces here";
  approve_with(ToolApprovalOutcome::ApproveOnce);
  std::string marker = "31." + std::to_string(::getpid());
  core::CancellationToken token;
  ctx_.progress = [token](std::string_view) {
    std::thread([token] {
      std::this_thread::sleep_for(100ms);
      token.cancel();
    }).detach();
  };
  auto start = Clock::now();
  ToolResult r = run_args(json{{"command", "sleep " + marker + " & echo started; wait"}}, token);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ((*r.details)["cancelled"], true);
  EXPECT_EQ(text_of(r), "started\n");
  auto until = Clock::now() + 2s;
  while (!processes_running("sleep " + marker).empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processes_running("sleep " + marker).empty());
}

// The failure quotes the command's error output in the details too.
TEST_F(SafetyModeTest, SandboxFailureDetailsAreRedacted) {
  if (!sandbox_works()) GTEST_SKIP() << "bwrap cannot create namespaces here";
  approve_with(ToolApprovalOutcome::ApproveOnce);
  std::string outside = "/usr/tamsu-sandbox-probe-" + std::to_string(::getpid());
  ToolResult r = run("echo API_KEY=abc123 >&2; touch " + outside);
  EXPECT_TRUE(r.is_error);
  const json& failure = (*r.details)["sandbox"]["failure"];
  EXPECT_EQ(failure["kind"], "blocked");
  EXPECT_NE(failure["message"].get<std::string>().find("API_KEY=[REDACTED]"), std::string::npos) << failure;
  EXPECT_EQ(failure.dump().find("abc123"), std::string::npos);
  EXPECT_EQ(text_of(r).find("abc123"), std::string::npos);
}

}  // namespace
}  // namespace tamsu::tools
