// Where a picked menu row goes: the fixed menu ids byte for byte, then the
// "settings:" and "ext:" families. Each menu's meaning lives with the code
// that opened it; unknown ids only set the status.

#include <fmt/format.h>

#include "not_available.hpp"
#include "tamsu/cli/client/controller.hpp"

namespace tamsu::cli::client {

asio::awaitable<void> TuiController::handle_menu_selection(std::string menu_id, std::string value,
                                                           SubmissionReceiver& submissions) {
  if (menu_id == "model") co_return select_model_from_menu(value);
  if (menu_id == "model-provider") co_return select_model_provider(value);
  if (menu_id == "model-auth") co_return select_model_auth(value);
  if (menu_id == "settings") co_return open_setting_values_menu(value);
  if (menu_id == "tree-entry") {
    open_tree_summary_menu(std::move(value));
    co_return;
  }
  if (menu_id == "fork-entry") {
    co_await handle_fork_from_entry(std::move(value));
    co_return;
  }
  if (menu_id == "tree-summary") {
    co_await handle_tree_summary_selection(std::move(value), submissions);
    co_return;
  }
  if (menu_id == "resume-session") {
    co_await resume_session(std::move(value));
    co_return;
  }
  if (menu_id == "login-provider") co_return open_login_method_menu(value);
  if (menu_id == "login-method") co_return co_await select_login_method(value, submissions);
  if (menu_id == "login-auth-option") co_return co_await select_login_auth_option(value, submissions);
  if (menu_id == "logout-provider") co_return select_logout_provider(value);
  if (menu_id.starts_with("settings:")) {
    co_await apply_setting_value(menu_id.substr(9), std::move(value));
    co_return;
  }
  if (menu_id.starts_with("ext:")) {
    co_await handle_extension_menu_selection(menu_id, value);
    co_return;
  }
  set_status(fmt::format("Unknown tui menu: {}", menu_id));
  co_return;
}

}  // namespace tamsu::cli::client
