#pragma once
// Starting a child that the kernel ends when this process ends.
//
// posix_spawn cannot set a parent-death signal, so such children are forked
// and set it themselves before they exec. The signal follows the thread that
// forked, not the process: a child forked on a pool thread would be killed
// when that thread ends. So every such fork runs on one thread that lives as
// long as the process (made again in a forked copy of this process, which
// has no threads of its own).

#include <vector>

namespace tamsu::core::process::detail {

// One step on the child's descriptors before the program starts: open
// `open_path` with `open_flags` onto `target`, or else copy `source` onto it.
struct FdStep {
  int target = -1;
  int source = -1;
  const char* open_path = nullptr;
  int open_flags = 0;
};

struct ForkPlan {
  const char* program = nullptr;  // the resolved path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const std::vector<FdStep>* steps = nullptr;
  const char* cwd = nullptr;  // null: this process's
};

// Starts the plan's program as the leader of a new process group, with
// default signal dispositions, no blocked signals, every descriptor but the
// three standard ones closed at exec, and SIGKILL as its parent-death
// signal. Returns its process id. Throws IoError with the error of the step
// that failed (a missing directory, a program that cannot run).
int fork_ending_with_parent(const ForkPlan& plan);

}  // namespace tamsu::core::process::detail
