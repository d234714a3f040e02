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
#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/process/child.hpp"

namespace tamsu::desktop::auth::lm_studio {

// One finished run (or server request) as the interface shows it.
struct DesktopLmStudioCommandResult {
  std::string command;             // the run's label
  std::optional<int> status_code;  // none when a signal ended the program
  std::string stdout_text;         // cleaned
  std::string stderr_text;         // cleaned
  bool operator==(const DesktopLmStudioCommandResult&) const = default;
};

// {"command", "statusCode", "stdout", "stderr"} in this order.
nlohmann::ordered_json to_json(const DesktopLmStudioCommandResult& result);

// The limits a run is given, so a hung program never holds a command forever.
inline constexpr std::chrono::seconds kLookupLimit{5};
inline constexpr std::chrono::seconds kCommandLimit{60};
inline constexpr std::chrono::minutes kLongLimit{15};
// What is kept of a raw standard output read as JSON.
inline constexpr std::size_t kRawOutputLimit = 16u << 20;

struct RunCapture {
  DesktopLmStudioCommandResult result;
  std::string raw_stdout;  // as the program wrote it, at most kRawOutputLimit bytes
};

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
