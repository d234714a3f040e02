#pragma once
// Runs of LM Studio's `lms` tool and its helper programs: the run itself on
// the blocking pool, the cleaning of their output for the interface, and the
// sentence a failed run becomes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/process/child.hpp"
#include "tamsu/desktop/auth/local_server/flow.hpp"

namespace tamsu::desktop::auth::lm_studio {

// The shape every local server's commands answer with.
using DesktopLmStudioCommandResult = local_server::CommandResult;

// The limits a run is given, so a hung program never holds a command forever.
inline constexpr std::chrono::seconds kLookupLimit{5};
inline constexpr std::chrono::seconds kCommandLimit{60};
inline constexpr std::chrono::minutes kLongLimit{15};
using local_server::kRawOutputLimit;
using local_server::RunCapture;

// LM Studio's part of the runs: its name, its output rules, the passkey advice.
const local_server::Driver& lm_studio_driver();

// Runs `command` to its end with NO_COLOR, FORCE_COLOR, TERM and CI set and
// standard input from the null device. A program that cannot start, exits
// other than 0 or outlives `limit` (none: no limit) fails with AuthError.
asio::awaitable<RunCapture> run_command_capture(core::process::Command command, std::string label,
                                                std::optional<std::chrono::milliseconds> limit = kCommandLimit);
asio::awaitable<DesktopLmStudioCommandResult> run_command(
    core::process::Command command, std::string label, std::optional<std::chrono::milliseconds> limit = kCommandLimit);

// Escape sequences, control characters, spinner frames, empty and directly
// repeated lines removed; at most 12000 bytes, a cut one marked.
std::string clean_command_output(std::string_view text);

// "`{label}` failed[: detail]", or the passkey advice for a rejected CLI key.
std::string friendly_lms_command_failure(std::string_view label, std::string_view detail);

// The last four non-empty lines of standard output then error, on one line.
std::string result_output_summary(const DesktopLmStudioCommandResult& result);

}  // namespace tamsu::desktop::auth::lm_studio
