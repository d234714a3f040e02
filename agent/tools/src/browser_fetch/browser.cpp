/*
 * Finds an installed Chrome-family executable, builds a headless command line for it and runs it
 * to capture a page's rendered DOM as text. The caller resolves the executable, creates a profile
 * directory, hands that directory to the argument builder and then awaits the run, whose blocking
 * part goes through run_blocking. One time-out feeds two limits: clamped, it becomes the browser's
 * virtual time budget, and with a margin added it bounds the process in real time. The profile
 * directory stays on disk afterwards, so the caller has to remove it.
 */
#include "tamsu/tools/browser_fetch/browser.hpp"

#include <sys/stat.h>

#include <cmath>

#include "tamsu/core/env.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/text.hpp"
#include "tamsu/tools/text/trim.hpp"
#include "tamsu/tools/web/client.hpp"
#include "uuid.hpp"

namespace tamsu::tools::browser_fetch::browser {

using core::TamsuError;

namespace {

// stat follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// TAMSU_BROWSER trimmed, when it is valid text and not blank.
std::optional<std::string> browser_setting() {
  auto value = core::env::get("TAMSU_BROWSER");
  // The lossy conversion changes the text only when it holds invalid UTF-8, so a difference means
  // the value is not valid text and is treated as unset.
  if (!value || utf8_lossy(*value) != *value) return std::nullopt;
  std::string trimmed(core::text::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// The order is a preference: resolve_browser_executable tries an earlier name in each PATH folder
// before it moves to the next name.
const std::vector<std::string>& command_candidates() {
  static const std::vector<std::string> names = {
      "google-chrome",  "google-chrome-stable",  "chromium", "chromium-browser", "chrome", "Google Chrome",
      "microsoft-edge", "microsoft-edge-stable", "msedge"};
  return names;
}

const std::vector<std::string>& application_paths() {
  static const std::vector<std::string> paths = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                                 "/Applications/Chromium.app/Contents/MacOS/Chromium",
                                                 "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"};
  return paths;
}

// Tries the setting first, then PATH, then the macOS application bundles. A setting whose path
// does not exist is not an error here; the search simply goes on.
std::optional<std::filesystem::path> resolve_browser_executable() {
  if (auto setting = browser_setting(); setting && exists(*setting)) return std::filesystem::path(*setting);
  if (auto path = core::env::get("PATH")) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    // The comparison is <= so that an empty last entry still counts. "/a:" has size 3 and yields
    // "/a", then "" from start 3, and stops at start 4. Joined with a name, an empty folder gives
    // a relative path, which means the current directory.
    while (start <= path->size()) {
      std::size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      folders.push_back(path->substr(start, end - start));
      start = end + 1;
    }
    // Names are the outer loop, so google-chrome in the last folder wins over chromium in the
    // first.
    for (const auto& name : command_candidates()) {
      for (const auto& folder : folders) {
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (exists(candidate.string())) return candidate;
      }
    }
  }
  for (const auto& app : application_paths()) {
    if (exists(app)) return std::filesystem::path(app);
  }
  return std::nullopt;
}

std::string missing_browser_error_message() {
  std::string out =
      "No supported Chrome/Chromium browser executable found. Set TAMSU_BROWSER to a Chrome/Chromium binary path "
      "or install Google Chrome / Chromium.";
  // BrowserFetchTool calls this after the search has failed, so a setting shown here is one whose
  // path was not found.
  if (auto setting = browser_setting()) out += " TAMSU_BROWSER is currently set to: " + *setting;
  std::string list;
  // The separator depends on the list being empty, so the first name gets no leading comma; the
  // application paths that follow can then add one unconditionally.
  for (const auto& name : command_candidates()) list += (list.empty() ? "" : ", ") + name;
  for (const auto& app : application_paths()) list += ", " + app;
  out += " Checked PATH/common candidates: " + list;
  out += " macOS hint: Google Chrome is commonly at /Applications/Google Chrome.app/Contents/MacOS/Google Chrome .";
  return out;
}

// The random part of the name gives each run its own profile, so parallel fetches do not share
// browser state or meet Chrome's lock on a profile in use.
std::filesystem::path create_temp_profile_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::filesystem::path dir = base / ("tamsu-browser-fetch-" + tools::detail::random_uuid());
  std::filesystem::create_directories(dir, ec);
  // create_directories resets ec, so a failed temp directory lookup that fell back to /tmp is not
  // mistaken for a failure here.
  if (ec) throw TamsuError::tool("Failed to create browser profile dir: " + ec.message());
  return dir;
}

// Keeps the budget between 5 and 20 seconds: 3 s gives 5000, 12.3456 s gives 12346 and 25 s gives
// 20000.
long long virtual_time_budget_ms(double timeout_seconds) {
  double ms = std::round(timeout_seconds * 1000.0);  // halves away from zero
  // Written as a negated >= so that NaN, which fails every ordered comparison, also lands on 5000
  // and never reaches the integer cast.
  if (!(ms >= 5000.0)) return 5000;
  if (ms > 20000.0) return 20000;
  return static_cast<long long>(ms);
}

// Rounds a part of a millisecond up, so the wait is not cut short: 1.2345 s with a 1 s margin is
// 2234.5, which becomes 2235 ms.
std::chrono::milliseconds outer_wait(double timeout_seconds, std::chrono::milliseconds margin) {
  const double margin_seconds = std::chrono::duration<double>(margin).count();
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil((timeout_seconds + margin_seconds) * 1000.0)));
}

std::vector<std::string> build_browser_args(const std::filesystem::path& /*executable*/, const std::string& url,
                                            const std::filesystem::path& profile_dir, double timeout_seconds) {
  std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--hide-scrollbars",
                                   "--mute-audio"};
  // Only the exact value 1 turns the sandbox off; an unset variable or any other text leaves it
  // on.
  if (core::env::get("TAMSU_BROWSER_NO_SANDBOX") == std::optional<std::string>("1")) args.push_back("--no-sandbox");
  args.push_back("--no-first-run");
  args.push_back("--no-default-browser-check");
  args.push_back("--user-data-dir=" + profile_dir.string());
  args.push_back("--virtual-time-budget=" + std::to_string(virtual_time_budget_ms(timeout_seconds)));
  // Makes the browser print the serialized DOM on stdout, which is what run_browser_dump_dom
  // returns.
  args.push_back("--dump-dom");
  args.push_back(url);
  return args;
}

// The parameters are taken by value because a coroutine can outlive its caller's arguments. The
// job in turn owns its copies, so the blocking thread does not depend on this frame.
asio::awaitable<std::string> run_browser_dump_dom(std::filesystem::path executable, std::vector<std::string> args,
                                                  std::chrono::milliseconds wait, core::CancellationToken cancel) {
  auto job = [executable = std::move(executable), args = std::move(args), wait, cancel]() -> core::process::RunOutput {
    core::process::Command command;
    command.program = executable.string();
    command.args = args;
    // With no stdin the browser cannot wait for, or consume, input meant for the host process.
    command.stdin_mode = core::process::Stdio::Null;
    core::process::RunOptions options;
    options.timeout = wait;
    options.cancel = cancel;
    // A rendered document is held whole; beyond this it is cut.
    options.max_output_bytes = web::kMaxBodyBytes;
    try {
      return core::process::run(command, options);
    } catch (const core::IoError& e) {
      throw TamsuError::tool("Failed to launch browser executable " + executable.string() + ": " + e.message());
    } catch (const core::process::StreamError& e) {
      throw TamsuError::tool(std::string(e.stream() == core::process::Stream::Stdout
                                             ? "browser_fetch stdout join error: "
                                             : "browser_fetch stderr join error: ") +
                             e.what());
    }
  };
  core::process::RunOutput output = co_await run_blocking(std::move(job));
  // Cancellation and time-out come back as results rather than exceptions, so they are turned into
  // errors here, before the exit status is looked at. Partial output is dropped in both cases.
  switch (output.end) {
    case core::process::PumpEnd::Cancelled: throw TamsuError::tool("browser_fetch cancelled");
    case core::process::PumpEnd::TimedOut: throw TamsuError::tool("browser_fetch timed out waiting for browser output");
    case core::process::PumpEnd::Exited: break;
  }
  if (!output.status.success()) {
    std::string detail = text::lossy_trimmed(output.stderr_bytes);
    // Stderr is the likelier place for the reason; stdout is used only when stderr is blank. The
    // text is cut to 800 characters to keep the error short.
    if (detail.empty()) detail = text::lossy_trimmed(output.stdout_bytes);
    throw TamsuError::tool("browser_fetch browser process failed: " + text::truncate_chars_trimmed(detail, 800));
  }
  co_return utf8_lossy(output.stdout_bytes);
}

}  // namespace tamsu::tools::browser_fetch::browser
