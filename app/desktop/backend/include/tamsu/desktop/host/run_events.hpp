#pragma once
// The application's setup step and its run events: an exit request, a close
// request of a window, the application opened again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/edition.hpp"
#include "tamsu/desktop/shell/startup_hooks.hpp"

namespace tamsu::desktop::host {

inline constexpr std::string_view kCallWindowVisibilityEvent = "tamsu://call-window-visibility";

// Runs once, once the main window exists. Cloud edition: the API origin is
// checked (its error is returned and stops start-up), APP_DATA_DIR is set when
// unset, the stored session's account storage is switched on. Every edition:
// the attachment previews; after an update relaunch the main window comes
// forward. Other failures are written to standard error.
std::optional<std::string> run_setup(shell::App& app, const shell::StartupHooks& hooks, shell::Edition edition,
                                     bool relaunched);

// Runs once, once the main window's page has loaded (its first paint comes
// with that): the status item, whose failure is written to standard error.
void run_after_page_load(shell::App& app, const shell::StartupHooks& hooks);

// Main thread.
class RunEvents {
 public:
  RunEvents(shell::App& app, std::function<void()> publish_stored_offline_on_exit)
      : app_(app), publish_offline_(std::move(publish_stored_offline_on_exit)) {}

  // The exit goes on after this; only a restart skips the offline presence.
  void exit_requested(std::optional<int> code);
  // True when the close is prevented: "main" and "call" are hidden instead
  // ("call" first tells the listeners it folded).
  bool close_requested(std::string_view label);
  // With no window visible the main window comes forward.
  void reopened();

 private:
  shell::App& app_;
  std::function<void()> publish_offline_;
};

}  // namespace tamsu::desktop::host
