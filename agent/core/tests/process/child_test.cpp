/*
 * Runs real programs (short bash scripts, cat, sleep) to check how children are started, read,
 * stopped and reaped. Many tests hand a Command to run and look at the collected output and end
 * state. The others hold a Child themselves: spawn it, pump until it exits, drain what is still in
 * the pipes, then read its status. Several start tests repeat over both ways of starting a child,
 * which must behave alike. Whether a process has ended is judged by its pid, so scripts often
 * print pids for the test to read back.
 */
#include "tamsu/core/process/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tamsu/core/env.hpp"
#include "tamsu/core/fs/fd_io.hpp"
#include "tamsu/testing/forked.hpp"
#include "tamsu/testing/process_state.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::core::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script is one argument after -c, so bash parses it whole. Stream modes stay at the defaults
// of Command, on which the tests below rely: stdout and stderr come back through pipes, and stdin
// is at end of input.
Command bash(std::string script) {
  Command c;
  c.program = "bash";
  c.args = {"-c", std::move(script)};
  return c;
}

// Gone: no longer there, or only a zombie.
bool process_gone(int pid) { return !tamsu::testing::process_alive(pid); }

// Polls every 10 ms, because a signalled process does not vanish the moment the signal is sent.
bool wait_gone(int pid, std::chrono::milliseconds within = 2000ms) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline counts a process that ended during the final sleep, and gives
  // a real answer even when `within` is zero.
  return process_gone(pid);
}

RunOptions timeout_of(std::chrono::milliseconds t) {
  RunOptions o;
  o.timeout = t;
  return o;
}

// Reads one line from a pipe (blocking).
std::string read_line(UniqueFd& fd) {
  // Reading byte by byte takes nothing beyond the newline, so later output stays in the pipe for
  // the next reader. End of file or an error also ends the line, so the result may be partial or
  // empty.
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(ProcessRun, CapturesStreamsSeparatelyWithExitCode) {
  RunOutput out = run(bash("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(out.end, PumpEnd::Exited);
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  // A fatal check, since the next line dereferences the code.
  ASSERT_TRUE(out.status.code.has_value());
  EXPECT_EQ(*out.status.code, 3);
  EXPECT_FALSE(out.status.success());
}

TEST(ProcessRun, SignalEndedProcessHasNoCode) {
  // $$ is the shell's own pid, so bash kills itself. SIGKILL cannot be caught, which leaves no
  // exit code to report.
  RunOutput out = run(bash("kill -9 $$"));
  EXPECT_FALSE(out.status.code.has_value());
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.status.code_or_minus_one(), -1);
}

// Both ways of starting a child: posix_spawn, and fork with a parent-death signal.
constexpr bool kBothStarts[] = {false, true};

// A failed start has to surface as an exception from spawn itself, with the same error for both
// starts. After a fork it is the child whose exec fails, so its error must travel back to the
// parent to be thrown here.
TEST(ProcessSpawn, StartFailuresCarryTheSystemError) {
  tamsu::testing::TempDir dir{"spawn"};
  // Neither a binary nor a script with a #! line. The execute bit set next lets the attempt get
  // past the permission check and fail on the format.
  dir.write("plain", "not a program");
  ::chmod((dir / "plain").c_str(), 0755);
  struct Case {
    const char* name;
    Command command;
    // Without a value the kind is not checked for that case, just the message.
    std::optional<IoError::Kind> kind;
    std::string message;
  };
  Command missing;
  missing.program = "tamsu-no-such-program-xyz";
  // The program exists in this case, so the folder alone makes the start fail.
  Command bad_dir = bash("true");
  bad_dir.cwd = "/nonexistent/dir/for/tamsu";
  Command not_runnable;  // found and executable, but the system cannot run it
  not_runnable.program = (dir / "plain").string();
  const Case cases[] = {
      {"a missing program", missing, IoError::Kind::NotFound, "No such file or directory"},
      {"a missing folder", bad_dir, IoError::Kind::NotFound, "No such file or directory"},
      {"a file that is no program", not_runnable, std::nullopt, "Exec format error"},
  };
  for (bool end_with_parent : kBothStarts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (end_with_parent ? ", forked" : ", spawned"));
      // The cases are const and shared by both rounds, so the start mode is set on a copy.
      Command command = c.command;
      command.end_with_parent = end_with_parent;
      try {
        Child::spawn(command);
        // Reached when spawn did not throw, which is the failure this test looks for.
        ADD_FAILURE() << "started";
      } catch (const IoError& e) {
        if (c.kind) {
          EXPECT_EQ(e.kind(), *c.kind);
        }
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST(ProcessSpawn, WorkingDirectoryEnvironmentAndNullStdin) {
  auto dir = std::filesystem::temp_directory_path();
  // Puts the variable into this process's environment, so that the child has something to lose.
  env::ScopedOverride keep("TAMSU_PROCESS_TEST_DROP", "gone");
  for (bool end_with_parent : kBothStarts) {
    SCOPED_TRACE(end_with_parent);
    // ${NAME-unset} without a colon prints "unset" for a missing variable but nothing for an empty
    // one, so the output tells removal from blanking. The closing cat would hang until the time
    // limit if stdin were left open.
    Command c = bash("pwd; echo \"$TAMSU_PROCESS_TEST_SET|${TAMSU_PROCESS_TEST_DROP-unset}\"; cat");
    c.cwd = dir;
    c.env_changes = {{"TAMSU_PROCESS_TEST_SET", "yes"}, {"TAMSU_PROCESS_TEST_DROP", std::nullopt}};
    c.end_with_parent = end_with_parent;
    RunOutput out = run(c, timeout_of(5000ms));
    EXPECT_EQ(out.end, PumpEnd::Exited);  // cat sees end of input at once
    // The temporary folder may be reached through a symbolic link, so the expected path is the
    // resolved one.
    EXPECT_EQ(out.stdout_bytes, std::filesystem::canonical(dir).string() + "\nyes|unset\n");
  }
}

// A setting meant for the libraries the program hosts (WebKit reads its
// engine's from the environment) stays in this process: no program the
// agent starts sees it, unless the user had set it, whose value then stands.
TEST(ProcessSpawn, AVariableSetForTheLibrariesReachesNoChildAndTheUsersOwnStands) {
  constexpr const char* kOurs = "TAMSU_PROCESS_TEST_LIBRARY";
  constexpr const char* kUsers = "TAMSU_PROCESS_TEST_USERS";
  // One variable starts out absent and the other present, because the answer of set_for_libraries
  // depends on that: true and set for the first, false and left alone for the second.
  env::remove(kOurs);
  env::set(kUsers, "the user's");
  EXPECT_TRUE(env::set_for_libraries(kOurs, "ours"));
  EXPECT_FALSE(env::set_for_libraries(kUsers, "ours"));
  EXPECT_EQ(env::get(kOurs), std::optional<std::string>("ours"));
  EXPECT_EQ(env::get(kUsers), std::optional<std::string>("the user's"));
  // The names are spelled out inside the script and must match the two constants above.
  const std::string script = "echo \"${TAMSU_PROCESS_TEST_LIBRARY-unset}|${TAMSU_PROCESS_TEST_USERS-unset}\"";
  for (bool end_with_parent : kBothStarts) {
    SCOPED_TRACE(end_with_parent);
    Command c = bash(script);
    c.end_with_parent = end_with_parent;
    EXPECT_EQ(run(c, timeout_of(5000ms)).stdout_bytes, "unset|the user's\n");
  }
  // A grandchild neither: the child's whole environment lacks it.
  EXPECT_EQ(run(bash("bash -c '" + script + "'"), timeout_of(5000ms)).stdout_bytes, "unset|the user's\n");
  // Set again as the program's own, it is passed on like any other.
  env::set(kOurs, "the program's");
  // A plain set lifts the earlier restriction: the same variable that was hidden from the children
  // above now reaches them.
  EXPECT_EQ(run(bash(script), timeout_of(5000ms)).stdout_bytes, "the program's|the user's\n");
  // The environment belongs to the whole test process, so leftovers would be seen by later tests
  // and their children.
  env::remove(kOurs);
  env::remove(kUsers);
}

TEST(ProcessSpawn, StdinPipeFeedsTheChild) {
  Command c;
  c.program = "cat";
  c.stdin_mode = Stdio::Pipe;
  Child child = Child::spawn(c);
  std::string text = "hello\n";
  // Six bytes fit into an empty pipe, so this write cannot block even if cat has not begun to
  // read.
  ASSERT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing our end is what gives cat its end of input. Without it cat would wait for more, and
  // the pump below, which has no deadline, would wait for cat.
  child.stdin_pipe().reset();
  std::string got;
  PumpOptions p;
  p.on_output = [&](Stream, std::string_view d) { got.append(d); };
  child.pump(p);
  // The pump returns once the child has exited, when output may still sit in the pipe. Draining
  // with the same options sends that rest through the same callback.
  child.drain(p, 1000ms);
  EXPECT_EQ(got, text);
  EXPECT_TRUE(child.status()->success());
}

TEST(ProcessSpawn, ChildLeadsItsOwnGroupWithDefaultSignals) {
  for (bool end_with_parent : kBothStarts) {
    SCOPED_TRACE(end_with_parent);
    // An ignored SIGPIPE here must not reach the child: `yes | head` ends.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    // Field 5 of /proc/PID/stat is the process group. Cutting at spaces works because the name
    // field, "(bash)", contains none. A group leader's group number equals its pid, so the first
    // two lines must match.
    Command c = bash("cut -d' ' -f5 /proc/$$/stat; echo $$; yes | head -n 1");
    c.end_with_parent = end_with_parent;
    RunOutput out = run(c, timeout_of(5000ms));
    ::signal(SIGPIPE, old);
    EXPECT_EQ(out.end, PumpEnd::Exited);
    // For the output "4321\n4321\ny\n", first is 4 and second is 9: the group is the 4 characters
    // from 0, the pid the 4 characters from 5, and the rest is "y\n".
    auto first = out.stdout_bytes.find('\n');
    auto second = out.stdout_bytes.find('\n', first + 1);
    EXPECT_EQ(out.stdout_bytes.substr(0, first), out.stdout_bytes.substr(first + 1, second - first - 1));
    EXPECT_EQ(out.stdout_bytes.substr(second + 1), "y\n");
  }
}

TEST(ProcessSpawn, ChildEndingWithParentGetsItsPipesNoOtherDescriptorsAndNoBlockedSignals) {
  // A descriptor left open across exec by someone else in this process.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  // A blocked signal mask is inherited through fork and exec, so the child would keep SIGUSR1
  // blocked unless the start clears it.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // `stray` was opened without close-on-exec, so exec alone would leave it open in the child, and
  // the script would print an extra line. The grep reads its own mask, which it inherits from
  // bash.
  Command c = bash(
      "read -r line; echo \"got $line\"; echo oops >&2; "
      "[ -e /proc/$$/fd/" +
      std::to_string(stray.get()) +
      " ] && echo stray; "
      "grep '^SigBlk' /proc/self/status; echo $PPID");
  c.stdin_mode = Stdio::Pipe;
  c.end_with_parent = true;
  Child child = Child::spawn(c);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::string text = "hello\n";
  ASSERT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  child.stdin_pipe().reset();
  std::string out, err;
  PumpOptions p;
  p.on_output = [&](Stream s, std::string_view d) { (s == Stream::Stdout ? out : err).append(d); };
  // Bounds the test if the child never gets its input line and keeps waiting in read.
  p.deadline = Clock::now() + 10s;
  child.pump(p);
  child.drain(p, 1000ms);
  // The mask is sixteen zero digits when nothing is blocked. $PPID must be this process, so no
  // helper process may stand between the two.
  EXPECT_EQ(out, "got hello\nSigBlk:\t0000000000000000\n" + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE(child.status()->success());
}

// Starts `sleep 30` in a forked copy of this test (which starts it and then
// waits), kills that copy outright and reports whether the sleep is gone
// within `within`. The sleep is ended here either way.
bool killed_parent_takes_child_along(bool end_with_parent, std::chrono::milliseconds within) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The copy reports the sleep's pid through the pipe and then pauses forever with `child` still
  // in scope. Its destructor therefore never runs, and whatever ends the sleep is not ordinary
  // cleanup.
  pid_t parent = tamsu::testing::fork_child([&] {
    Command c;
    c.program = "sleep";
    c.args = {"30"};
    c.end_with_parent = end_with_parent;
    Child child = Child::spawn(c);
    std::string line = std::to_string(child.pid()) + "\n";
    tamsu::core::fs::write_all(write_end.get(), line);
    for (;;) ::pause();
  });
  // While this process held a write end too, read_line would never see end of file if the copy
  // died before writing the pid.
  write_end.reset();
  // The leading "0" turns an empty line into 0 instead of making stoi throw; "04321" is still read
  // as decimal 4321.
  int sleeper = std::stoi("0" + read_line(read_end));
  ::kill(parent, SIGKILL);
  // Reaps the copy, so the time allowed for the sleep starts when its parent is certainly dead.
  tamsu::testing::wait_exit(parent);
  bool gone = sleeper > 0 && wait_gone(sleeper, within);
  // The check on the pid matters: kill with pid 0 would signal this test's own process group.
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  return gone;
}

TEST(ProcessSpawn, AChildEndingWithParentDiesWhenTheParentIsKilled) {
  EXPECT_TRUE(killed_parent_takes_child_along(true, 2000ms));
  // The default start leaves it running (it is killed by hand).
  EXPECT_FALSE(killed_parent_takes_child_along(false, 300ms));
}

// Linux ties the parent-death signal to the thread that created the child, not to the whole
// process. A child forked directly from a short-lived thread would be killed as soon as that
// thread ended.
TEST(ProcessSpawn, AChildEndingWithParentOutlivesTheThreadThatStartedIt) {
  Command c;
  c.program = "sleep";
  c.args = {"30"};
  c.end_with_parent = true;
  // Threads that end, as pool threads do; each start's child must live on.
  std::vector<Child> children(2);
  // Each thread is joined before the next begins, so the second start happens after the first
  // starting thread is gone.
  for (auto& child : children) std::thread([&] { child = Child::spawn(c); }).join();
  // Leaves time for a wrongly sent signal to take effect before the children are looked at.
  std::this_thread::sleep_for(300ms);
  for (auto& child : children) {
    EXPECT_TRUE(tamsu::testing::process_alive(child.pid()));
    EXPECT_FALSE(child.try_wait().has_value());
  }
}

TEST(ProcessRun, TimeOutEndsTheGroupIncludingGrandchildren) {
  // Bash without job control keeps its background sleep in its own process group, so ending the
  // group reaches both sleeps. The printed $! is the grandchild's pid.
  Command c = bash("sleep 30 & echo $!; sleep 30");
  c.stderr_mode = Stdio::Null;
  auto start = Clock::now();
  RunOutput out = run(c, timeout_of(300ms));
  auto took = Clock::now() - start;
  EXPECT_EQ(out.end, PumpEnd::TimedOut);
  EXPECT_EQ(out.status.signal, SIGTERM);
  // Between 300 ms and 3 s: the limit was waited out, but neither 30-second sleep was.
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 300ms);
  int grandchild = std::stoi(out.stdout_bytes);
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(ProcessRun, CancellationFromAnotherThread) {
  CancellationToken token;
  // The thread captures its own copy of the token, so cancelling that copy must reach the one
  // handed to run.
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto start = Clock::now();
  RunOutput out = run(bash("echo started; exec sleep 30"), [&] {
    RunOptions o;
    o.cancel = token;
    return o;
  }());
  canceller.join();
  EXPECT_EQ(out.end, PumpEnd::Cancelled);
  EXPECT_EQ(out.stdout_bytes, "started\n");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(ProcessRun, KeepsOnlyTheCapButReadsEverything) {
  // 100000 bytes are more than a default Linux pipe holds (65536), so head could not finish if
  // reading stopped at the cap. Its success shows that the other 99000 bytes were read and
  // dropped.
  RunOutput out = run(bash("head -c 100000 /dev/zero"), [] {
    RunOptions o;
    o.max_output_bytes = 1000;
    return o;
  }());
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_bytes.size(), 1000u);
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_FALSE(out.stderr_truncated);
}

TEST(ProcessRun, LargeOutputArrivesWhole) {
  RunOutput out = run(bash("seq 1 200000"));
  // The numbers with their newlines add up to 9*2 + 90*3 + 900*4 + 9000*5 + 90000*6 + 100001*7 =
  // 1288895 bytes.
  EXPECT_EQ(out.stdout_bytes.size(), 1288895u);
  EXPECT_EQ(out.stdout_bytes.substr(out.stdout_bytes.size() - 7), "200000\n");
}

// A pipe read takes what is there, more than a chunk at once when the child
// writes fast; the pieces handed on still keep to the chunk size, in order.
TEST(ProcessChild, PumpHandsOnPiecesOfAtMostTheChunkSize) {
  // One size below a page, one of exactly 4096 bytes, and one larger than a default pipe holds.
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{4096}, std::size_t{100000}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Command c = bash("seq 1 200000");
    c.stdout_mode = Stdio::Pipe;
    Child child = Child::spawn(c);
    std::string got;
    std::size_t largest = 0;
    PumpOptions p;
    p.chunk_size = chunk;
    p.on_output = [&](Stream, std::string_view d) {
      largest = std::max(largest, d.size());
      got.append(d);
    };
    EXPECT_EQ(child.pump(p), PumpEnd::Exited);
    child.drain(p, 1000ms);
    // An upper bound alone: pieces may be smaller, depending on how much was in the pipe at each
    // read.
    EXPECT_LE(largest, chunk);
    EXPECT_EQ(got.size(), 1288895u);
    EXPECT_EQ(got.substr(0, 4), "1\n2\n");
    EXPECT_EQ(got.substr(got.size() - 7), "200000\n");
  }
}

TEST(ProcessChild, DroppingARunningChildEndsItsWholeGroup) {
  int leader = 0, background = 0;
  {
    // The exec turns the leader itself into a sleep, with the background sleep beside it in the
    // group. Both are still running when the scope ends, so the destructor has to stop them.
    Child child = Child::spawn(bash("sleep 30 & echo $!; exec sleep 30"));
    background = std::stoi(read_line(child.stdout_pipe()));
    leader = child.pid();
    EXPECT_FALSE(child.try_wait().has_value());
  }
  EXPECT_TRUE(wait_gone(leader));
  EXPECT_TRUE(wait_gone(background));
}

TEST(ProcessChild, WaitAndReleaseReapsTheLeaderButSparesItsGroup) {
  int leader = 0, background = 0;
  {
    // The background sleep gives up both output pipes, so it holds neither of them open while the
    // shell exits with 3.
    Child child = Child::spawn(bash("sleep 30 >/dev/null 2>&1 & echo $!; exit 3"));
    background = std::stoi(read_line(child.stdout_pipe()));
    leader = child.pid();
    // After the release the object owns no process, so leaving the scope must not end the group as
    // it does in the test before.
    EXPECT_EQ(child.wait_and_release().code, 3);
    EXPECT_FALSE(child.valid());
  }
  // No polling here, as the leader was already waited for.
  EXPECT_TRUE(process_gone(leader));
  EXPECT_FALSE(process_gone(background));
  ::kill(background, SIGKILL);
  EXPECT_TRUE(wait_gone(background));
}

TEST(ProcessChild, DrainStopsWaitingForBackgroundHoldersOfThePipe) {
  // The background sleep inherits stdout and keeps the pipe open after bash has exited, so end of
  // file would take 30 seconds to come.
  Child child = Child::spawn(bash("sleep 30 & echo $!"));
  std::string got;
  PumpOptions p;
  p.on_output = [&](Stream, std::string_view d) { got.append(d); };
  EXPECT_EQ(child.pump(p), PumpEnd::Exited);
  auto start = Clock::now();
  EXPECT_TRUE(child.drain(p, 200ms));
  EXPECT_LT(Clock::now() - start, 2s);
  // `child` still exists here, so the background process was ended before any destructor ran.
  EXPECT_TRUE(wait_gone(std::stoi(got)));
  EXPECT_TRUE(child.status()->success());
}

TEST(ProcessChild, WaitForReturnsOnExitOrTimeout) {
  Child slow = Child::spawn(bash("exec sleep 30"));
  // Running out of time leaves the child running; terminate then ends it by a signal, which is why
  // there is no code.
  EXPECT_FALSE(slow.wait_for(50ms).has_value());
  ExitStatus ended = slow.terminate(0ms);
  EXPECT_FALSE(ended.code.has_value());
  Child quick = Child::spawn(bash("exit 4"));
  auto status = quick.wait_for(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 4);
}

// Points this process's standard streams at files of a temporary folder for
// the life of the object (stdin reads "typed\n"), and back afterwards.
class StandardStreamsInFiles {
 public:
  // Buffered text is flushed before the switch, or it would be written into the files later. The
  // input file must exist before it is opened for reading.
  StandardStreamsInFiles() {
    dir_.write("in", "typed\n");
    std::fflush(stdout);
    std::fflush(stderr);
    open_onto(dir_ / "in", O_RDONLY, STDIN_FILENO);
    open_onto(dir_ / "out", O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    open_onto(dir_ / "err", O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
  }
  ~StandardStreamsInFiles() { restore(); }
  // May be called more than once: a stream that was put back has its saved descriptor reset, so
  // the destructor then finds nothing to do.
  void restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd]) ::dup2(saved_[fd].get(), fd);
      saved_[fd].reset();
    }
  }
  std::string out() const { return tamsu::testing::read_text(dir_ / "out"); }
  std::string err() const { return tamsu::testing::read_text(dir_ / "err"); }

 private:
  void open_onto(const std::filesystem::path& path, int flags, int target) {
    // The copy gets a number of 3 or higher, so it cannot land on a standard stream, and it closes
    // on exec, so children do not receive the real streams. The later dup2 makes the target
    // without that flag, so children can inherit it.
    saved_[target].reset(::fcntl(target, F_DUPFD_CLOEXEC, 3));
    UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    // This assertion returns from the enclosing function, which has to be void; a constructor
    // could not contain it.
    ASSERT_TRUE(file) << path;
    ::dup2(file.get(), target);
  }
  tamsu::testing::TempDir dir_{"streams"};
  UniqueFd saved_[3];
};

TEST(ProcessSpawn, InheritedStreamsKeepOffAnOwnedTerminal) {
  struct Case {
    const char* name;
    int guards;  // guards held (nested) while spawning
    bool from_other_thread;
    Stdio stderr_mode;
    std::string out, err, piped_err;
  };
  // At end of input read leaves the variable empty, giving "in=[]". With stdout sent into stderr
  // both writes land in one file in their order: "in=[] out " and then "err".
  const std::string script = "read -r line; printf 'in=[%s] out ' \"$line\"; printf err >&2";
  const Case cases[] = {
      {"no guard: the streams are inherited", 0, false, Stdio::Inherit, "in=[typed] out ", "err", ""},
      {"guard: stdin at end, stdout into stderr", 1, false, Stdio::Inherit, "", "in=[] out err", ""},
      {"nested guards, spawned from another thread", 2, true, Stdio::Inherit, "", "in=[] out err", ""},
      {"guard with piped stderr: stdout still goes to ours", 1, false, Stdio::Pipe, "", "in=[] out ", "err"},
  };
  for (const auto& c : cases) {
    std::string piped_err;
    std::string out, err;
    {
      // Declared before the guards, so the guards go first when the block ends.
      StandardStreamsInFiles streams;
      std::vector<std::unique_ptr<TerminalOwnedGuard>> guards;
      for (int i = 0; i < c.guards; ++i) guards.push_back(std::make_unique<TerminalOwnedGuard>());
      Command command = bash(script);
      command.stdin_mode = Stdio::Inherit;
      command.stdout_mode = Stdio::Inherit;
      command.stderr_mode = c.stderr_mode;
      auto start = [&] {
        RunOutput result = run(command, timeout_of(10s));
        piped_err = result.stderr_bytes;
      };
      if (c.from_other_thread) {
        // Ownership of the terminal counts for the whole process, so guards made on this thread
        // must affect a start on another one.
        std::thread(start).join();
      } else {
        start();
      }
      // The real streams come back before the checks, so failure messages do not end up in the
      // files. The texts are copied out while the temporary folder still exists.
      streams.restore();
      out = streams.out();
      err = streams.err();
    }
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(piped_err, c.piped_err) << c.name;
  }
  EXPECT_FALSE(terminal_owned());
}

TEST(ProcessSpawn, TerminalOwnershipEndsWithTheLastGuard) {
  EXPECT_FALSE(terminal_owned());
  {
    TerminalOwnedGuard outer;
    {
      TerminalOwnedGuard inner;
      EXPECT_TRUE(terminal_owned());
    }
    // The inner guard's end must not clear the state while the outer one lives; a plain flag reset
    // by each destructor would fail here.
    EXPECT_TRUE(terminal_owned());
  }
  EXPECT_FALSE(terminal_owned());
}

}  // namespace
}  // namespace tamsu::core::process
