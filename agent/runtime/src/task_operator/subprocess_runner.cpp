/*
 * Runs each child task as a separate CLI process, watched by a thread of its own, and hands the
 * outcome back through polling. spawn() starts the thread and files the run under its path, the
 * thread stores the outcome in the run, and wait() looks through the table until it finds one.
 * close() takes the run out of the table and cancels it. The run is shared by the thread, the
 * process-wide thread list and the table, so each can let go of it independently. Finished threads
 * are joined when a later child starts or at program exit.
 */
#include "tamsu/runtime/task_operator/subprocess_runner.hpp"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tamsu/core/env.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/tools/text/trim.hpp"

namespace tamsu::runtime::task_operator {

namespace {

using Clock = std::chrono::steady_clock;
// Also the longest regular delay before wait() notices a child that has ended.
constexpr std::chrono::milliseconds kWaitPoll{50};

// One child: its cancellation, and its outcome once it has ended.
struct ChildRun {
  core::CancellationToken cancel;
  std::mutex mutex;
  std::optional<ChildWaitOutcome> outcome;  // Completed or Failed, path filled in
  std::atomic<bool> thread_done{false};
};

// The threads of every child of the process. At program exit each child
// still running is cancelled (its process group ended) and its thread joined.
class ChildThreads {
 public:
  static ChildThreads& instance() {
    static ChildThreads threads;
    return threads;
  }

  void start(std::shared_ptr<ChildRun> run, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    // Joins ended threads so that the list does not grow with each child. The join must come
    // before the erase, because destroying a joinable thread terminates the program. The predicate
    // is applied once per entry, so no thread is joined twice.
    auto finished = std::remove_if(entries_.begin(), entries_.end(), [](Entry& e) {
      if (!e.run->thread_done) return false;
      e.thread.join();
      return true;
    });
    entries_.erase(finished, entries_.end());
    entries_.push_back({std::move(run), std::thread(std::move(body))});
  }

  ~ChildThreads() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    // All children are cancelled before the first join, so they wind down side by side and not one
    // after another.
    for (auto& e : entries) e.run->cancel.cancel();
    for (auto& e : entries) e.thread.join();
  }

 private:
  // The environment's lock is used by the threads; made first, it is
  // destroyed after this object.
  ChildThreads() { (void)core::env::get("TAMSU_CLI_BIN"); }

  struct Entry {
    std::shared_ptr<ChildRun> run;
    std::thread thread;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(const core::process::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  int signal = status.signal.value_or(0);
  std::string text = "signal: " + std::to_string(signal);
  // The name is null for a signal the C library does not know, and then only the number is shown.
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

// The child's result text; its failure throws TaskOperatorError.
std::string run_child_process(const SpawnRequest& request, const core::CancellationToken& cancel,
                              std::chrono::milliseconds limit) {
  std::filesystem::path program = resolve_tamsu_cli_executable();
  core::process::Command command;
  // A bare name would be looked up on PATH.
  command.program = program.has_parent_path() ? program.string() : (std::filesystem::path(".") / program).string();
  command.args = child_command_args(request);
  // The child has no input to wait for, since its whole task is in the arguments.
  command.stdin_mode = core::process::Stdio::Null;

  core::process::RunOptions options;
  options.timeout = limit;
  options.cancel = cancel;
  options.max_output_bytes = kChildOutputCap;
  core::process::RunOutput out;
  try {
    out = core::process::run(command, options);
  } catch (const core::IoError& e) {
    throw TaskOperatorError(e.message());
  } catch (const core::process::StreamError& e) {
    throw TaskOperatorError(e.what());
  }
  // The reason for the end is checked before the exit status, because a child stopped by timeout
  // or cancellation can also carry a failing status and would be reported as an ordinary failure.
  if (out.end == core::process::PumpEnd::TimedOut) {
    throw TaskOperatorError("child task exceeded the five-minute process limit");
  }
  if (out.end == core::process::PumpEnd::Cancelled) throw TaskOperatorError("child task was closed");

  std::string stdout_text = tools::text::lossy_trimmed(out.stdout_bytes);
  std::string stderr_text = tools::text::lossy_trimmed(out.stderr_bytes);
  if (!out.status.success()) {
    // What the child wrote to stderr explains a failure best. The bare status is used only when
    // stderr is blank, and stdout is not consulted.
    if (!stderr_text.empty()) throw TaskOperatorError(truncate_summary(stderr_text));
    throw TaskOperatorError("child task exited with status " + exit_status_text(out.status));
  }
  // Success without output still counts as completed, and this sentence keeps the summary from
  // being empty.
  if (stdout_text.empty()) return "child task completed without text output";
  return truncate_summary(stdout_text);
}

}  // namespace

// Held through a shared pointer, so a wait() in progress can keep the table alive after the runner
// is gone.
struct SubprocessChildAgentRunner::Handles {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ChildRun>, std::less<>> children;

  // Removes and reports the ended child with the smallest path.
  std::optional<ChildWaitOutcome> take_finished() {
    // The table lock is taken before the child's lock. The child's thread takes only the latter,
    // so the two cannot deadlock.
    std::lock_guard lock(mutex);
    for (auto it = children.begin(); it != children.end(); ++it) {
      std::shared_ptr<ChildRun> run = it->second;  // outlives its lock below
      std::optional<ChildWaitOutcome> outcome;
      {
        std::lock_guard child_lock(run->mutex);
        // A moved-from optional still counts as holding a value, so the entry has to leave the
        // table under the same lock or it would be reported twice.
        outcome = std::move(run->outcome);
      }
      if (!outcome) continue;
      children.erase(it);
      return outcome;
    }
    return std::nullopt;
  }
};

std::vector<std::string> child_command_args(const SpawnRequest& request) {
  std::string tools;
  for (const auto& name : managed_child_tool_names(!request.write_scope.empty(), request.execution_policy)) {
    tools += (tools.empty() ? "" : ",") + name;
  }
  // The double dash ends the options, so a message that begins with a dash is still read as the
  // message.
  return {"-C",
          request.cwd.string(),
          "-p",
          "--no-session",
          "--tools",
          std::move(tools),
          "--append-system-prompt",
          child_process_policy::prompt_context(request.path, request.task_name, request.write_scope),
          "--",
          request.message};
}

SubprocessChildAgentRunner::SubprocessChildAgentRunner(SubprocessRunnerOptions options)
    : handles_(std::make_shared<Handles>()), options_(options) {}

// Returns as soon as the thread is started. A launch failure, such as a missing executable, does
// not throw here but arrives later through wait() as a failed outcome.
asio::awaitable<SpawnedTask> SubprocessChildAgentRunner::spawn(SpawnRequest request) {
  // Copied before the request is moved into the thread body, because the path is needed again
  // below.
  std::string path = request.path;
  auto run = std::make_shared<ChildRun>();
  // Captures the run, the request and the limit, but not the runner, which may be destroyed while
  // the child is still running.
  auto body = [run, request = std::move(request), limit = options_.process_limit] {
    ChildWaitOutcome outcome;
    try {
      outcome.value = ChildWaitOutcome::Completed{request.path, run_child_process(request, run->cancel, limit)};
    } catch (const std::exception& e) {
      outcome.value = ChildWaitOutcome::Failed{request.path, e.what()};
    } catch (...) {
      outcome.value = ChildWaitOutcome::Failed{request.path, "child task failed"};
    }
    {
      std::lock_guard lock(run->mutex);
      run->outcome = std::move(outcome);
    }
    // Set as the last step, because start() joins on this flag while holding the list lock and
    // should not have to wait for work still to do.
    run->thread_done = true;
  };
  // The child may end before it is filed in the table below. Nothing is lost, since the outcome
  // stays in the run until it is taken.
  ChildThreads::instance().start(run, std::move(body));
  {
    // A child already stored under this path is let go: it runs on unreported.
    std::lock_guard lock(handles_->mutex);
    handles_->children[path] = std::move(run);
  }
  co_return SpawnedTask{std::move(path), std::nullopt, std::nullopt, TaskAgentStatus::Running};
}

asio::awaitable<void> SubprocessChildAgentRunner::send(std::string path, std::string /*message*/) {
  throw TaskOperatorError("task agent `" + path +
                          "` cannot receive follow-up messages; it runs only the message it was spawned with");
  // Makes this a coroutine, so the error is raised when the result is awaited and not at the call.
  co_return;
}

asio::awaitable<ChildWaitOutcome> SubprocessChildAgentRunner::wait(std::uint64_t timeout_ms) {
  // This copy lives in the coroutine and keeps the table valid across suspensions.
  auto handles = handles_;
  // No child runs longer than the process limit, so no wait needs to either.
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(kChildProcessLimit.count())));
  const auto deadline = Clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Looked at before the deadline, so a timeout of zero still collects a child that has already
    // ended.
    if (auto outcome = handles->take_finished()) co_return std::move(*outcome);
    auto now = Clock::now();
    if (now >= deadline) co_return ChildWaitOutcome{ChildWaitOutcome::TimedOut{}};
    // The last pause is shortened to the time left: with 20 ms remaining it sleeps 20 ms, not 50.
    timer.expires_after(std::min<Clock::duration>(kWaitPoll, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> SubprocessChildAgentRunner::close(std::string path) {
  std::shared_ptr<ChildRun> run;
  {
    // Once removed, the child is no longer reported by wait(), even if its outcome was ready. An
    // unknown path does nothing.
    std::lock_guard lock(handles_->mutex);
    auto it = handles_->children.find(path);
    if (it != handles_->children.end()) {
      run = std::move(it->second);
      handles_->children.erase(it);
    }
  }
  // Only requests the end. The thread winds down by itself and is joined later through the thread
  // list.
  if (run) run->cancel.cancel();
  co_return;
}

}  // namespace tamsu::runtime::task_operator
