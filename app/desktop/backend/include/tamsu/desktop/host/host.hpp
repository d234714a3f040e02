#pragma once
// The desktop program: start-up in its fixed order, the GTK event loop on the
// main thread, asynchronous commands on a multi-threaded runtime, and the
// exit status.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/desktop/shell/asset_table.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/shell/startup_hooks.hpp"
#include "tamsu/desktop/updater/updater.hpp"

namespace tamsu::desktop::host {

// What the command line asks of this start.
struct LaunchOptions {
  bool automation = false;         // --automation: a separate instance that WebKitWebDriver may drive
  bool relaunched = false;         // --tamsu-update-relaunch: takes over from the instance it replaces
  std::vector<std::string> links;  // tamsu: links handed to the running instance
};
LaunchOptions parse_launch_options(std::span<const std::string> args);

// Started from the desktop menu a program runs in "/"; new chats run in the
// working folder, so that start moves to the home folder. A start from a
// terminal keeps its folder. Nothing: stay.
std::optional<std::filesystem::path> start_folder(const std::filesystem::path& current,
                                                  const std::optional<std::string>& home);

// The shell's own commands (windows, backdrop, media preview).
void register_shell_commands(shell::CommandRegistry& registry);

// Runs `work` on a thread of its own with an 8 MiB stack and waits for it;
// false when that thread cannot be created.
bool run_on_large_stack(const std::function<void()>& work);

// The whole program over the interface in `assets`; returns its exit status.
// `release`: where updates come from, when not the build's release service.
// `cloud_origin`: the cloud the pages reach instead of the one they were
// built for (their policy and HTTP scope allow it; they find it as
// window.__TAMSU_CLOUD_ORIGIN__, which only the end-to-end bundle reads).
// `test_page_script`: the end-to-end program's test's own script, run before
// every page's scripts (a benchmark watches the page from its start).
int run_desktop(int argc, char** argv, shell::StartupHooks hooks, const shell::AssetTable& assets,
                std::optional<updater::ReleaseSettings> release = std::nullopt,
                std::optional<std::string> cloud_origin = std::nullopt,
                std::optional<std::string> test_page_script = std::nullopt);

}  // namespace tamsu::desktop::host
