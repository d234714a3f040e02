#pragma once
// What start-up calls of the desktop's other areas: the proxy environment,
// their commands and shared state, the cloud account's setup, the attachment
// preview folder, the status item and the offline presence at exit. Each
// hook left empty does nothing; the program (program/startup_hooks.cpp)
// fills in the areas it carries.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace tamsu::desktop::shell {

class App;
class CommandRegistry;
class SharedState;

// The stored cloud session as the setup sees it: its account id, nothing
// when none is stored, or the error of reading it.
struct StoredCloudAccount {
  std::optional<std::string> account_id;
  std::optional<std::string> error;
};

struct StartupHooks {
  // The system proxy settings into the proxy variables; runs before anything else.
  std::function<void()> install_native_proxy_environment;
  // Registers the shared state objects, by type, in the order they are
  // listed: CloudOAuthLoopbackState, then DesktopAuthManager and
  // DesktopChatManager as those areas join.
  std::vector<std::function<void(SharedState&)>> register_state;
  // The other areas' command bodies.
  std::vector<std::function<void(CommandRegistry&)>> register_commands;
  // The commands' runtime has started, on this executor (the canonical
  // store follows its database bursts there).
  std::function<void(asio::any_io_executor)> command_runtime_started;

  // Cloud edition: the cloud API origin from the environment; an error text stops start-up.
  std::function<std::optional<std::string>()> cloud_api_base_url_from_env;
  // Cloud edition: the secret store's connection opened and the stored
  // session read, on a thread of their own while the window is made; setup
  // waits for it, and the page's first ask for the session takes that read.
  std::function<void()> open_secret_store_and_read_session;
  // Cloud edition: the stored session (cloud_session_load), the start's read when it was kept.
  std::function<StoredCloudAccount()> cloud_session_load;
  // Cloud edition: the account's own storage switched on; an error text or nothing.
  std::function<std::optional<std::string>(const std::string& account_id)> cloud_account_storage_activate;
  // Every edition: the attachment folder allowed for previews; an error text or nothing.
  std::function<std::optional<std::string>(App&)> allow_attachment_asset_scope;
  // Every edition: the status item (its setup); an error text or nothing.
  std::function<std::optional<std::string>(App&)> menu_bar_setup;
  // An exit that is not a restart: the device's presence published as offline.
  std::function<void()> publish_stored_offline_on_exit;
};

}  // namespace tamsu::desktop::shell
