#pragma once
// One run of a local model server's command-line program, on the calling
// (blocking) thread: output meant for a machine reader (no colour, a dumb
// terminal), standard input from the null device, output kept up to a bound.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tamsu/core/process/child.hpp"

namespace tamsu::desktop::auth::detail {

// A program that cannot start, or runs past `limit`, throws AuthError naming
// `label`; any exit status is the caller's to read.
core::process::RunOutput run_cli(core::process::Command command, const std::string& label,
                                 std::optional<std::chrono::milliseconds> limit, std::size_t max_output_bytes);

}  // namespace tamsu::desktop::auth::detail
