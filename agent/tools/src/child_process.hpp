#pragma once
// Runs the search programs (rg, fd, find, grep) with captured output through
// the shared spawning layer: the child leads its own process group, standard
// input is inherited, both output streams are read together to their end, and
// the whole group is ended on cancellation, time-out or an early stop.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/cancel.hpp"

namespace tamsu::tools::detail {

// The program found on PATH (read through the environment accessor), trying
// each name in turn; nullopt when none is an executable file.
std::optional<std::filesystem::path> find_program(const std::vector<std::string>& names);

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> cwd;
};

struct ChildRunOptions {
  std::size_t stdout_cap = SIZE_MAX;
  std::size_t stderr_cap = SIZE_MAX;
  const core::CancellationToken* cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Called with the kept standard output after each read; true ends the run
  // early (the child is killed and the output so far kept).
  std::function<bool(std::string_view stdout_so_far)> enough;
};

struct ChildOutput {
  enum class End { Exited, Signaled, Cancelled, TimedOut, StoppedEarly };
  End end = End::Exited;
  int exit_code = 0;  // for Exited
  std::string out;
  std::string err;
  bool exited_with(int code) const { return end == End::Exited && exit_code == code; }
};

// Throws core::IoError when the process cannot be started (the program is
// missing, the working directory is not a folder, ...) or a stream fails.
ChildOutput run_child(const ChildCommand& command, const ChildRunOptions& options = {});

}  // namespace tamsu::tools::detail
