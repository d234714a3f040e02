#pragma once
// One run of a local model server's command-line program, on the calling
// (blocking) thread: output meant for a machine reader (no colour, a dumb
// terminal), standard input from the null device, output kept up to a bound.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/process/child.hpp"

namespace tamsu::desktop::auth::detail {

// A program that cannot start, or runs past `limit`, throws AuthError naming
// `label`; any exit status is the caller's to read.
core::process::RunOutput run_cli(core::process::Command command, const std::string& label,
                                 std::optional<std::chrono::milliseconds> limit, std::size_t max_output_bytes);

// A short lookup run (5 s at most): the trimmed first line of its standard
// output (of its standard error when that is blank and `stderr_fallback`)
// when it exits 0 and the line is not empty.
std::optional<std::string> lookup_output(const std::string& program, std::vector<std::string> args,
                                         bool stderr_fallback);

// Starts `label`'s program to outlive the call (a thread reaps it when it
// exits), with the standard streams on the null device; its process id.
// AuthError "Unable to start `label`: …" when it cannot start.
int spawn_detached(core::process::Command command, const std::string& label);

// `opener target`; AuthError for a target beginning with "-", which the
// opener would read as an option.
core::process::Command open_command(const std::string& opener, const std::string& target);

}  // namespace tamsu::desktop::auth::detail
