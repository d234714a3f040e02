#pragma once
// The child-agent runner of the terminal program: each child is one run of
// the terminal program in print mode, without a session, whose standard
// output is the child's answer.
//
// Every child runs on an operating-system thread of its own, as the leader
// of its own process group, for at most the process limit (300 s). `close`
// ends the child's whole process group; so does the end of the program for
// every child still running. Dropping the runner leaves its children to run
// to their end or their limit.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tamsu/runtime/task_operator/runner.hpp"

namespace tamsu::runtime::task_operator {

inline constexpr std::chrono::milliseconds kChildProcessLimit{300'000};
// Output kept per stream; the rest is read and dropped.
inline constexpr std::size_t kChildOutputCap = 1 << 20;

struct SubprocessRunnerOptions {
  std::chrono::milliseconds process_limit = kChildProcessLimit;
};

// The arguments after the program: "-C" cwd, "-p", "--no-session", "--tools"
// list, "--append-system-prompt" policy, "--", then the message, so a message
// that looks like an option stays the prompt.
std::vector<std::string> child_command_args(const SpawnRequest& request);

class SubprocessChildAgentRunner final : public ChildAgentRunner {
 public:
  explicit SubprocessChildAgentRunner(SubprocessRunnerOptions options = {});

  asio::awaitable<SpawnedTask> spawn(SpawnRequest request) override;
  // Always fails: a child runs only the message it was spawned with.
  asio::awaitable<void> send(std::string path, std::string message) override;
  // Waits at most the process limit, whatever `timeout_ms` asks for.
  asio::awaitable<ChildWaitOutcome> wait(std::uint64_t timeout_ms) override;
  asio::awaitable<void> close(std::string path) override;

 private:
  struct Handles;
  // Shared by copies of the runner.
  std::shared_ptr<Handles> handles_;
  SubprocessRunnerOptions options_;
};

}  // namespace tamsu::runtime::task_operator
