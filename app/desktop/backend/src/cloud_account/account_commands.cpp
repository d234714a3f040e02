/*
 * Exposes the opener, cloud account, sign-in, menu bar, trace and notification functions as named
 * commands, and gives the shell its hooks for startup and exit. A command reads its arguments
 * first, then answers with JSON text from the blocking pool, from a coroutine or directly on the
 * calling thread. A session read begun at startup is shared: the startup hook peeks at it and the
 * page's first load command takes it. The sign-in commands share one state object, which has to be
 * registered before they run.
 */
#include "tamsu/desktop/cloud_account/account_commands.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/desktop/cloud_account/cloud_api_endpoint.hpp"
#include "tamsu/desktop/cloud_account/cloud_oauth_loopback.hpp"
#include "tamsu/desktop/cloud_account/cloud_presence.hpp"
#include "tamsu/desktop/cloud_account/cloud_session.hpp"
#include "tamsu/desktop/platform/menu_bar.hpp"
#include "tamsu/desktop/platform/message_notification.hpp"
#include "tamsu/desktop/platform/opener.hpp"
#include "tamsu/desktop/platform/secret_service.hpp"
#include "tamsu/desktop/platform/system_proxy.hpp"
#include "tamsu/desktop/platform/transcript_trace.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/shell/startup_hooks.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::cloud_account {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;
using shell::CommandReply;

namespace {

// A synchronous command whose work waits on the bus, a program or the disk
// answers from the blocking pool, so the main thread never waits with it.
// `job` returns the result as JSON text.
template <class F>
void answer_from_pool(CommandReply reply, F job) {
  // The job runs after the command handler has returned, so it must own everything it uses. That
  // is why the handlers copy their arguments into the job's captures and do not capture the call.
  tools::post_blocking([reply = std::move(reply), job = std::move(job)]() mutable {
    try {
      reply.resolve_json_text(job());
    } catch (const std::exception& e) {
      // A failing job still answers: its exception text becomes the rejection.
      reply.reject(e.what());
    }
  });
}

// Quotes and escapes the text, so a"b becomes "a\"b". The dump throws on invalid UTF-8, which
// inside a pool job ends as a rejection.
std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// The JSON text for a result without a value, used by jobs that must return text.
constexpr const char* kNull = "null";

void register_opener(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::Opener, "desktop_open_external_url", [](const CommandCall& call, CommandReply reply) {
    // The capture's initializer reads the argument here, while the call is still alive, and the
    // job carries the copy.
    answer_from_pool(std::move(reply), [url = call.args().string("url")] {
      return json_string(platform::desktop_open_external_url(url));
    });
  });
  registry.add_sync(CommandOwner::Opener, "desktop_reveal_in_finder", [](const CommandCall& call, CommandReply reply) {
    answer_from_pool(std::move(reply), [path = call.args().string("path")] {
      return json_string(platform::desktop_reveal_in_finder(path));
    });
  });
}

void register_cloud_session(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::CloudAccount, "cloud_session_load", [](const CommandCall&, CommandReply reply) {
    // Shared by both paths below so that they answer alike. It captures nothing, so copying it
    // into the pool job costs nothing.
    const auto answer = [](const std::optional<CloudSessionEntry>& entry) {
      return entry ? to_json_text(*entry) : std::string(kNull);
    };
    // The page's first ask takes the read made as the program started.
    if (auto read = cloud_session_take_read_at_start()) {
      // There are two layers of optional: the outer one says a startup read was available, the
      // inner one whether it found a session. A startup read that found none therefore answers
      // null at once, without a second look at the store.
      reply.resolve_json_text(answer(*read));
      return;
    }
    // Once the startup read has been taken, later asks load the session again, on the pool.
    answer_from_pool(std::move(reply), [answer] { return answer(cloud_session_load()); });
  });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_session_store", [](const CommandCall& call, CommandReply reply) {
    auto args = call.args();
    std::string token = args.string("token"), account_id = args.string("accountId");
    std::string expires_at = args.string("expiresAt");
    // A missing deviceId is passed on as an empty optional, not as an empty string.
    std::optional<std::string> device_id = args.optional("deviceId", json::read_string);
    answer_from_pool(std::move(reply), [token, account_id, expires_at, device_id] {
      cloud_session_store(token, account_id, expires_at, device_id);
      return std::string(kNull);
    });
  });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_session_clear", [](const CommandCall&, CommandReply reply) {
    answer_from_pool(std::move(reply), [] {
      cloud_session_clear();
      return std::string(kNull);
    });
  });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_secrets_storage", [](const CommandCall&, CommandReply reply) {
    answer_from_pool(std::move(reply), [] {
      // These are complete JSON objects, so they bypass json_string, which would turn them into a
      // quoted string.
      return std::string(cloud_secrets_in_private_files() ? R"({"privateFiles":true})" : R"({"privateFiles":false})");
    });
  });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_device_identity_load",
                    [](const CommandCall&, CommandReply reply) {
                      answer_from_pool(std::move(reply), [] {
                        auto entry = cloud_device_identity_load();
                        return entry ? to_json_text(*entry) : std::string(kNull);
                      });
                    });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_device_identity_store",
                    [](const CommandCall& call, CommandReply reply) {
                      // The identity is parsed before the job is posted, so the pool only has to
                      // store it.
                      auto identity = call.args().get("identity", read_device_identity);
                      answer_from_pool(std::move(reply), [identity] {
                        cloud_device_identity_store(identity);
                        return std::string(kNull);
                      });
                    });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_device_system_metadata",
                    [](const CommandCall&, CommandReply reply) {
                      answer_from_pool(std::move(reply), [] { return to_json_text(cloud_device_system_metadata()); });
                    });
}

void register_account_storage(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::CloudAccount, "cloud_account_storage_root",
                    [](const CommandCall& call, CommandReply reply) {
                      // Working out the path creates nothing on disk, so this answers directly.
                      // Activation, which creates the folders, goes to the pool.
                      reply.resolve_json_text(json_string(cloud_account_storage_root(call.args().string("accountId"))));
                    });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_account_storage_current",
                    [](const CommandCall&, CommandReply reply) {
                      // This is a copy of the record made under its lock, so building the reply
                      // cannot race with an activation.
                      auto current = cloud_account_storage_current();
                      reply.resolve_json_text(current ? to_json_text(*current) : std::string(kNull));
                    });
  registry.add_sync(CommandOwner::CloudAccount, "cloud_account_storage_activate",
                    [](const CommandCall& call, CommandReply reply) {
                      answer_from_pool(std::move(reply), [account_id = call.args().string("accountId")] {
                        return to_json_text(cloud_account_storage_activate(account_id));
                      });
                    });
}

void register_sign_in(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::CloudAccount, "cloud_oauth_loopback_prepare",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            // Prepare and wait are separate calls that meet in this object, the
                            // single instance put in place by register_state.
                            auto& state = call.state<CloudOAuthLoopbackState>();
                            LoopbackPrepared prepared = co_await cloud_oauth_loopback_prepare(state);
                            co_return to_json_text(prepared);
                          });
  registry.add_async_text(CommandOwner::CloudAccount, "cloud_oauth_loopback_wait",
                          [](const CommandCall& call) -> asio::awaitable<std::string> {
                            auto args = call.args();
                            std::string request_id = args.string("requestId");
                            // Without timeoutMs the optional stays empty, and how long to wait is
                            // left to the called function.
                            std::optional<std::uint64_t> timeout_ms = args.optional("timeoutMs", json::read_u64);
                            auto& state = call.state<CloudOAuthLoopbackState>();
                            std::string text =
                                co_await cloud_oauth_loopback_wait(state, std::move(request_id), timeout_ms);
                            co_return json_string(text);
                          });
}

void register_native(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::MenuBar, "desktop_set_menu_bar_unread_count",
                    [](const CommandCall& call, CommandReply reply) {
                      // The item belongs to GTK's thread, which runs this body.
                      if (platform::desktop_set_menu_bar_unread_count(call.args().get("count", json::read_u64)))
                        reply.resolve_null();
                      else
                        reply.reject(platform::kMenuBarUnavailable);
                    });
  registry.add_sync(CommandOwner::Trace, "desktop_transcript_trace", [](const CommandCall& call, CommandReply reply) {
    // Expects an array of number arrays, such as [[1, 2.5], [3]]. Nothing here requires the inner
    // arrays to have equal lengths.
    auto frames = call.args().get("frames", [](const json::Value& v) {
      return json::read_seq(v, [](const json::Value& frame) { return json::read_seq(frame, json::read_f64); });
    });
    answer_from_pool(std::move(reply), [frames = std::move(frames)] {
      // The flag is returned as a bare JSON boolean, without quotes.
      return std::string(platform::desktop_transcript_trace(frames) ? "true" : "false");
    });
  });

  using namespace platform;
  registry.add_async_text(CommandOwner::Notifications, "desktop_notification_permission_state",
                          [](const CommandCall&) -> asio::awaitable<std::string> {
                            // The query runs on the pool while this coroutine is suspended, so the
                            // thread that started the command stays free.
                            auto job = [] { return json_string(native_notification_permission_state()); };
                            co_return co_await tools::run_blocking_as_thrown(std::move(job));
                          });
  registry.add_async_text(CommandOwner::Notifications, "desktop_request_notification_permission",
                          [](const CommandCall&) -> asio::awaitable<std::string> {
                            auto job = [] { return json_string(request_native_notification_permission()); };
                            co_return co_await tools::run_blocking_as_thrown(std::move(job));
                          });
  registry.add_async_text(
      CommandOwner::Notifications, "desktop_show_message_notification",
      [](const CommandCall& call) -> asio::awaitable<std::string> {
        DesktopMessageNotificationRequest request = call.args().get("request", notification_request_from_json);
        // A click can come long after this command has finished. The callbacks therefore hold the
        // application and not the call, and the application must outlive them.
        shell::App& app = call.app();
        // A click arrives on GLib's main context, which is GTK's thread.
        NotificationActivation activation{[&app] { windows::show_and_focus_main_window(app); },
                                          [&app](std::string_view event, const std::string& payload) {
                                            // The payload arrives as JSON text and is parsed so
                                            // that listeners get a structured value instead of a
                                            // string. Malformed text throws here, inside the click
                                            // callback.
                                            app.emit(event, nlohmann::json::parse(payload));
                                          }};
        // The job takes copies of the callbacks and the request, so it does not depend on this
        // coroutine's locals.
        auto job = [activation, request] {
          desktop_show_message_notification(activation, request);
          return std::string(kNull);
        };
        co_return co_await tools::run_blocking_as_thrown(std::move(job));
      });
}

// An error's text, or nothing when `step` succeeded.
template <class F>
std::optional<std::string> error_text_of(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    // The text is copied because what() points into the exception, which is gone once the handler
    // ends.
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

void register_commands(shell::CommandRegistry& registry) {
  register_opener(registry);
  register_cloud_session(registry);
  register_account_storage(registry);
  register_sign_in(registry);
  register_native(registry);
}

// Must run before a sign-in command looks this state up.
void register_state(shell::SharedState& state) { state.manage(std::make_shared<CloudOAuthLoopbackState>()); }

// Only fills in the hooks: none of the work inside the lambdas happens until the shell calls them.
// Hooks wrapped in error_text_of report a failure as text instead of throwing.
void add_startup_hooks(shell::StartupHooks& hooks) {
  hooks.install_native_proxy_environment = [] { platform::install_native_proxy_environment(); };
  // Inserted at the front, so this state is registered ahead of what the list already holds, while
  // the commands are appended at the back.
  hooks.register_state.insert(hooks.register_state.begin(), register_state);
  hooks.register_commands.push_back(register_commands);
  // The URL itself is discarded; the caller learns only whether obtaining it failed, and why.
  hooks.cloud_api_base_url_from_env = [] { return error_text_of([] { cloud_api_base_url_from_env(); }); };
  hooks.open_secret_store_and_read_session = [] {
    // The secret store is opened before the session read is begun, so the read finds it open.
    platform::current_secret_service().open();
    cloud_session_read_at_start();
  };
  hooks.cloud_session_load = [] {
    shell::StoredCloudAccount stored;
    stored.error = error_text_of([&] {
      // Peeking leaves the startup read in place for the page's first cloud_session_load command.
      // Taking it here would make that command load the session again.
      auto session = cloud_session_peek_read_at_start();
      if (!session) session.emplace(cloud_session_load());
      // An empty inner optional means no stored session: both account_id and error stay unset. If
      // loading throws instead, only error is set.
      if (*session) stored.account_id = (*session)->account_id;
    });
    return stored;
  };
  hooks.cloud_account_storage_activate = [](const std::string& account_id) {
    // The activation result is dropped, including its reload flag; just the error text goes back.
    return error_text_of([&] { cloud_account_storage_activate(account_id); });
  };
  hooks.menu_bar_setup = [](shell::App& app) {
    return error_text_of([&] {
      // Both callbacks refer to the application and can run at any time while the menu bar exists,
      // so the application must outlive it. The first brings up the main window, the second
      // requests an exit without giving a code.
      platform::setup_menu_bar(
          {[&app] { windows::show_and_focus_main_window(app); }, [&app] { app.request_exit(std::nullopt); }});
    });
  };
  hooks.publish_stored_offline_on_exit = [] { publish_stored_offline_on_exit(); };
}

}  // namespace tamsu::desktop::cloud_account
