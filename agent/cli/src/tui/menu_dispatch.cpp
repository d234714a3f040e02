// Where a picked menu row goes: the fixed menu ids byte for byte, then the
// "settings:" and "ext:" families. Each menu's meaning lives with the code
// that opened it; unknown ids only set the status.

#include <fmt/format.h>

#include "not_available.hpp"
#include "tamsu/cli/tui/controller.hpp"

namespace tamsu::cli::tui {

asio::awaitable<void> TuiController::handle_menu_selection(std::string menu_id, std::string value,
                                                           SubmissionReceiver& submissions) {
  (void)value;
  (void)submissions;
  if (menu_id == "model" || menu_id == "model-provider" || menu_id == "model-auth") not_available("Model selection");
  if (menu_id == "settings") not_available("The settings menu");
  if (menu_id == "tree-entry" || menu_id == "fork-entry" || menu_id == "tree-summary") {
    not_available("Session tree navigation");
  }
  if (menu_id == "resume-session") not_available("Resuming a session");
  if (menu_id == "login-provider" || menu_id == "login-method" || menu_id == "login-auth-option" ||
      menu_id == "logout-provider") {
    not_available("Signing in and out");
  }
  if (menu_id.starts_with("settings:")) not_available("The settings menu");
  if (menu_id.starts_with("ext:")) {
    co_await handle_extension_menu_selection(menu_id, value);
    co_return;
  }
  set_status(fmt::format("Unknown tui menu: {}", menu_id));
  co_return;
}

}  // namespace tamsu::cli::tui
