#pragma once
// Finding, preparing and running the headless browser of browser_fetch.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"

namespace tamsu::tools::browser_fetch::browser {

// TAMSU_BROWSER when it names something that exists, else the first
// candidate found on PATH (candidate order first), else a fixed application path.
std::optional<std::filesystem::path> resolve_browser_executable();
std::string missing_browser_error_message();

const std::vector<std::string>& command_candidates();
const std::vector<std::string>& application_paths();

// A new "tamsu-browser-fetch-{uuid}" folder in the temporary folder.
std::filesystem::path create_temp_profile_dir();

// The virtual time budget in milliseconds: the time-out rounded, held to 5000..20000.
long long virtual_time_budget_ms(double timeout_seconds);

// What the outer wait on the browser allows beyond the time-out.
inline constexpr std::chrono::milliseconds kOuterWaitMargin{5000};

// The outer wait on the browser: the time-out plus the margin.
std::chrono::milliseconds outer_wait(double timeout_seconds, std::chrono::milliseconds margin = kOuterWaitMargin);

std::vector<std::string> build_browser_args(const std::filesystem::path& executable, const std::string& url,
                                            const std::filesystem::path& profile_dir, double timeout_seconds);

// Runs the browser in its own process group and returns what it printed on
// standard output. The group is ended on every way out: cancellation, the
// outer wait (`outer_wait` above), and after a normal exit whatever it left.
asio::awaitable<std::string> run_browser_dump_dom(std::filesystem::path executable, std::vector<std::string> args,
                                                  std::chrono::milliseconds wait, core::CancellationToken cancel);

}  // namespace tamsu::tools::browser_fetch::browser
