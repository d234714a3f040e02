/*
 * Runs the program's steps at set-up, after a page load and on exit, close and reopen requests.
 * The work is done by hooks that may be unset, in which case their step is skipped. Most failures
 * are written to stderr and the program goes on.
 */
#include "tamsu/desktop/host/run_events.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/desktop/shell/identity.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"

namespace tamsu::desktop::host {

using shell::App;
using shell::Edition;
using shell::kRestartExitCode;
using shell::StartupHooks;
using shell::StoredCloudAccount;
using shell::Window;

namespace {

void report(std::string_view line, const std::string& error) {
  fmt::print(stderr, "{}{}\n", line, error);
  std::fflush(stderr);
}

}  // namespace

// Only a failure of the API base URL hook ends set-up with an error; the later steps report theirs
// and continue.
std::optional<std::string> run_setup(App& app, const StartupHooks& hooks, Edition edition, bool relaunched) {
  if (edition == Edition::Cloud) {
    if (hooks.cloud_api_base_url_from_env) {
      if (auto error = hooks.cloud_api_base_url_from_env()) return error;
    }
    shell::default_app_data_dir();
    if (hooks.cloud_session_load) {
      const StoredCloudAccount stored = hooks.cloud_session_load();
      // A session that failed to load activates no account storage, and neither does one without
      // an account.
      if (stored.error) {
        report("[tamsu] Unable to load Cloud session during storage setup: ", *stored.error);
      } else if (stored.account_id && hooks.cloud_account_storage_activate) {
        if (auto error = hooks.cloud_account_storage_activate(*stored.account_id)) {
          report("[tamsu] Unable to activate Cloud account storage: ", *error);
        }
      }
    }
  }
  if (hooks.allow_attachment_asset_scope) {
    if (auto error = hooks.allow_attachment_asset_scope(app)) {
      report("[tamsu] Unable to allow attachment preview assets: ", *error);
    }
  }
  if (relaunched) windows::show_and_focus_main_window(app);
  return std::nullopt;
}

void run_after_page_load(App& app, const StartupHooks& hooks) {
  if (hooks.menu_bar_setup) {
    if (auto error = hooks.menu_bar_setup(app)) report("[tamsu] Unable to create menu bar item: ", *error);
  }
}

void RunEvents::exit_requested(std::optional<int> code) {
  // A restart does not publish offline. An exit without a code does not equal the restart code, so
  // it does.
  if (code == kRestartExitCode) return;
  if (publish_offline_) publish_offline_();
}

// True means the close was dealt with here by hiding the window, even if hiding failed or the
// window is gone; false leaves other windows to the caller.
bool RunEvents::close_requested(std::string_view label) {
  if (label != "main" && label != "call") return false;
  if (label == "call") app_.emit(kCallWindowVisibilityEvent, nlohmann::json{{"folded", true}});
  if (Window* window = app_.window(label)) {
    if (auto error = window->hide()) report("[tamsu] Unable to hide window on close: ", *error);
  }
  return true;
}

void RunEvents::reopened() {
  // One visible window is enough to leave everything as it is.
  for (Window* window : app_.windows()) {
    if (window->is_visible()) return;
  }
  windows::show_and_focus_main_window(app_);
}

}  // namespace tamsu::desktop::host
