/*
 * Registers the commands through which pages reach sign-in and the local model servers, and turns
 * their results into JSON text. Handlers added with add_sync read their arguments and pass
 * blocking work to a pool that answers the reply; those added with add_async_text return a
 * coroutine whose result a small wrapper such as as_text or list_text converts. The sign-in
 * attempt commands share the DesktopAuthManager that register_state puts into the shared state, so
 * it must be there before one of them is called.
 */
#include "tamsu/desktop/auth/commands.hpp"

#include <nlohmann/json.hpp>

#include "shell/pool_reply.hpp"
#include "tamsu/desktop/auth/attempts.hpp"
#include "tamsu/desktop/auth/lm_studio/catalog.hpp"
#include "tamsu/desktop/auth/lm_studio/environment.hpp"
#include "tamsu/desktop/auth/lm_studio/loading.hpp"
#include "tamsu/desktop/auth/lm_studio/models.hpp"
#include "tamsu/desktop/auth/lm_studio/server.hpp"
#include "tamsu/desktop/auth/local_providers.hpp"
#include "tamsu/desktop/auth/ollama/catalog.hpp"
#include "tamsu/desktop/auth/ollama/models.hpp"
#include "tamsu/desktop/auth/ollama/server.hpp"
#include "tamsu/desktop/auth/provider_snapshot.hpp"
#include "tamsu/desktop/auth/state.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"
#include "tamsu/desktop/windows/auth_window.hpp"
#include "tamsu/desktop/windows/window_lifecycle.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::auth {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;
using shell::CommandReply;

namespace {

// The body reads its arguments on the main thread; the work, which reads and
// writes files under their locks, answers from the blocking pool.
template <class Job>
void answer_state(CommandReply reply, Job job) {
  // The work, the conversion and the dump all happen inside the pooled function. It can run after
  // the handler has returned, so a job must own what it uses.
  shell::answer_json_from_pool(std::move(reply), [job = std::move(job)] { return to_json(job()).dump(); });
}

// These handlers follow one pattern: copy the arguments out of the call, capture them by value and
// let the job return the value to be shown as JSON. Capturing the call or a local by reference
// would leave the job with something already gone.
void register_state_commands(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::LocalModels, "desktop_auth_state", [](const CommandCall&, CommandReply reply) {
    answer_state(std::move(reply), [] { return build_auth_state(); });
  });
  registry.add_sync(CommandOwner::LocalModels, "desktop_logout", [](const CommandCall& call, CommandReply reply) {
    std::string provider = call.args().string("provider");
    answer_state(std::move(reply), [provider] { return desktop_logout(provider); });
  });
  registry.add_sync(CommandOwner::LocalModels, "desktop_save_api_key", [](const CommandCall& call, CommandReply reply) {
    auto args = call.args();
    // Both are copied out here, on the handler's side, because the job below must not reach back
    // into `call`.
    std::string provider = args.string("provider"), key = args.string("key");
    answer_state(std::move(reply), [provider, key] { return desktop_save_api_key(provider, key); });
  });
  registry.add_sync(
      CommandOwner::LocalModels, "desktop_remove_auth_profile", [](const CommandCall& call, CommandReply reply) {
        auto args = call.args();
        // The page sends this argument as "profileId"; that spelling is part of the command's
        // interface, as it is in the command that sets the active profile.
        std::string provider = args.string("provider"), profile = args.string("profileId");
        answer_state(std::move(reply), [provider, profile] { return desktop_remove_auth_profile(provider, profile); });
      });
  registry.add_sync(CommandOwner::LocalModels, "desktop_set_active_auth_profile",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string provider = args.string("provider"), profile = args.string("profileId");
                      answer_state(std::move(reply),
                                   [provider, profile] { return desktop_set_active_auth_profile(provider, profile); });
                    });
  registry.add_sync(
      CommandOwner::LocalModels, "desktop_set_active_auth_choice", [](const CommandCall& call, CommandReply reply) {
        auto args = call.args();
        std::string provider = args.string("provider"), choice = args.string("choice");
        answer_state(std::move(reply), [provider, choice] { return desktop_set_active_auth_choice(provider, choice); });
      });
  registry.add_sync(CommandOwner::LocalModels, "desktop_set_local_provider_port",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      std::string provider = args.string("provider");
                      std::uint32_t port = args.get("port", json::read_u32);
                      // A missing model stays an empty optional and is kept apart from an empty
                      // text all the way to the call below.
                      auto model = args.optional("model", json::read_string);
                      answer_state(std::move(reply), [provider, port, model] {
                        std::optional<std::string_view> given;
                        // The view points into the `model` the job has captured, so it stays valid
                        // for the whole call.
                        if (model) given = *model;
                        return local_providers::desktop_set_local_provider_port(provider, port, given);
                      });
                    });
}

void register_snapshot_command(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::LocalModels, "desktop_cloud_provider_auth_snapshot_payload",
                    [](const CommandCall& call, CommandReply reply) {
                      auto args = call.args();
                      // The fields are filled by position: provider, choice, model. All three are
                      // read as optional strings, so swapping two of them would still compile.
                      provider_snapshot::SnapshotRequest request{args.optional("provider", json::read_string),
                                                                 args.optional("authChoice", json::read_string),
                                                                 args.optional("model", json::read_string)};
                      // The payload carries a secret: no other page may ask for it.
                      if (call.window_label() != windows::kMainWindowLabel) {
                        // Rejecting answers the reply, so the handler has to return here and must
                        // not go on to queue the work.
                        reply.reject(std::string(provider_snapshot::kMainWindowOnly));
                        return;
                      }
                      // The request is copied into the job, and the payload is built only after
                      // the window has been checked.
                      shell::answer_json_from_pool(std::move(reply), [request] {
                        return to_json(provider_snapshot::desktop_cloud_provider_auth_snapshot_payload(request)).dump();
                      });
                    });
}

// An asio awaitable does not run until it is awaited, so the manager's method begins at the
// co_await here. An exception from it passes through to whoever awaits this text.
asio::awaitable<std::string> attempt_text(asio::awaitable<DesktopAuthAttemptSnapshot> step) {
  auto snapshot = co_await std::move(step);
  co_return to_json(snapshot).dump();
}

// The arguments are read before the coroutine is created and given to it by value, since it goes
// on after the handler has returned. The coroutines are members of the manager, which must
// therefore outlive them.
void register_attempt_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::LocalModels, "desktop_start_oauth_login", [](const CommandCall& call) {
    auto args = call.args();
    std::string provider = args.string("provider");
    // Optional, because start uses it for Copilot alone.
    auto authority = args.optional("authority", json::read_string);
    auto step = call.state<DesktopAuthManager>().start(std::move(provider), std::move(authority));
    return attempt_text(std::move(step));
  });
  // A page follows a sign-in by calling this repeatedly with the id that the start command
  // returned, until the snapshot is completed.
  registry.add_async_text(CommandOwner::LocalModels, "desktop_auth_attempt_state", [](const CommandCall& call) {
    auto step = call.state<DesktopAuthManager>().state(call.args().string("attemptId"));
    return attempt_text(std::move(step));
  });
  // Hands pasted text to the waiting flow. The snapshot that comes back is taken right after the
  // hand-over and need not show its effect yet.
  registry.add_async_text(CommandOwner::LocalModels, "desktop_submit_auth_manual_input", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("attemptId"), value = args.string("value");
    auto step = call.state<DesktopAuthManager>().submit(std::move(id), std::move(value));
    return attempt_text(std::move(step));
  });
  // Cancelling an attempt that has already finished is no error: the reply is its final snapshot,
  // so the page must read the status and not assume "cancelled".
  registry.add_async_text(CommandOwner::LocalModels, "desktop_cancel_auth_attempt", [](const CommandCall& call) {
    auto step = call.state<DesktopAuthManager>().cancel(call.args().string("attemptId"));
    return attempt_text(std::move(step));
  });
}

template <class T>
asio::awaitable<std::string> as_text(asio::awaitable<T> step) {
  // The awaitable is move-only and can be awaited once, hence the parameter by value and the move.
  auto value = co_await std::move(step);
  co_return to_json(value).dump();
}

template <class T>
asio::awaitable<std::string> list_text(asio::awaitable<std::vector<T>> step) {
  auto values = co_await std::move(step);
  // Starting from an explicit array makes an empty list come out as "[]"; a default JSON value
  // that received no items would dump as "null".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : values) out.push_back(to_json(v));
  co_return out.dump();
}

asio::awaitable<std::string> ids_text(asio::awaitable<IdsOrFailure> step) {
  IdsOrFailure answer = co_await std::move(step);
  // A failure held in the answer becomes an exception here, so the page gets an error and not a
  // list that merely looks empty.
  co_return nlohmann::json(ids_or_throw(std::move(answer))).dump();
}

// The environment lookup is a plain blocking function and goes to the pool. The other four already
// return awaitables, so they need only the conversion to text.
void register_ollama_server_commands(shell::CommandRegistry& registry) {
  registry.add_sync(CommandOwner::LocalModels, "desktop_ollama_environment",
                    [](const CommandCall&, CommandReply reply) {
                      shell::answer_json_from_pool(std::move(reply),
                                                   [] { return to_json(ollama::desktop_ollama_environment()).dump(); });
                    });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_install",
                          [](const CommandCall&) { return as_text(ollama::install_ollama()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_open_app",
                          [](const CommandCall&) { return as_text(ollama::open_ollama_app()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_start_server", [](const CommandCall& call) {
    // A missing port is passed on as an empty optional, which leaves the choice to
    // start_ollama_server.
    auto port = call.args().optional("port", json::read_u32);
    return as_text(ollama::start_ollama_server(port));
  });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_server_status", [](const CommandCall& call) {
    return as_text(ollama::ollama_server_status(call.args().string("baseUrl")));
  });
}

void register_ollama_model_commands(shell::CommandRegistry& registry) {
  using Action = asio::awaitable<ollama::DesktopOllamaCommandResult> (*)(std::string, std::string);
  // The four actions share one signature, so a table and one handler body serve them all. An
  // action with other parameters does not fit the table and needs its own registration.
  const std::pair<const char*, Action> actions[] = {
      {"desktop_ollama_load_model", ollama::desktop_ollama_load_model},
      {"desktop_ollama_stop_model", ollama::desktop_ollama_stop_model},
      {"desktop_ollama_pull_model", ollama::desktop_ollama_pull_model},
      {"desktop_ollama_delete_model", ollama::desktop_ollama_delete_model},
  };
  for (auto [name, action] : actions) {
    // `action` is captured by value because the table and the loop variable are gone once
    // registration ends, while the handler is kept for later calls.
    registry.add_async_text(CommandOwner::LocalModels, name, [action](const CommandCall& call) {
      auto args = call.args();
      std::string base_url = args.string("baseUrl"), model = args.string("model");
      return as_text(action(std::move(base_url), std::move(model)));
    });
  }
  // Gives one JSON object per model, whereas the running-models command below gives a bare list of
  // ids and can report a failure in place of the list.
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_installed_models", [](const CommandCall& call) {
    return list_text(ollama::installed_models_for_base_url(call.args().string("baseUrl")));
  });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_running_model_ids", [](const CommandCall& call) {
    return ids_text(ollama::running_model_ids_for_base_url(call.args().string("baseUrl")));
  });
}

// Unlike the Ollama status command, these take no base URL; only the start command has an
// argument, an optional port that is passed on empty when the page leaves it out.
void register_lm_studio_server_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_server_status",
                          [](const CommandCall&) { return as_text(lm_studio::desktop_lm_studio_server_status()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_start_server", [](const CommandCall& call) {
    auto port = call.args().optional("port", json::read_u32);
    return as_text(lm_studio::desktop_lm_studio_start_server(port));
  });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_stop_server",
                          [](const CommandCall&) { return as_text(lm_studio::desktop_lm_studio_stop_server()); });
}

// A blocking body (file searches, lookup runs, file edits) on the blocking pool.
template <class Job>
asio::awaitable<std::string> pool_text(Job job) {
  // The job runs on the pool, while the conversion to JSON happens after the coroutine has
  // resumed. An exception from the job arrives here with its own type and goes on to the awaiting
  // side.
  auto value = co_await tools::run_blocking_as_thrown(std::move(job));
  co_return to_json(value).dump();
}

// The first two commands wrap blocking functions with pool_text so that file searches do not hold
// up the thread that serves commands. The other three call functions that already return
// awaitables; wrapping those as pool jobs would not run them, only create them.
void register_lm_studio_setup_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_environment", [](const CommandCall&) {
    auto job = [] { return lm_studio::lm_studio_environment(); };
    return pool_text(std::move(job));
  });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_repair_cli_path", [](const CommandCall&) {
    auto job = [] { return lm_studio::repair_lm_studio_cli_path(); };
    return pool_text(std::move(job));
  });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_install",
                          [](const CommandCall&) { return as_text(lm_studio::run_lm_studio_installer()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_open_app",
                          [](const CommandCall&) { return as_text(lm_studio::open_lm_studio_app_command()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_refresh_install",
                          [](const CommandCall&) { return as_text(lm_studio::desktop_lm_studio_refresh_install()); });
}

// Two kinds of answer are used here: the catalog and installed lists convert each model through
// list_text, while the loaded ids go through ids_text and may end in an error.
void register_lm_studio_model_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_catalog_models",
                          [](const CommandCall&) { return list_text(lm_studio::desktop_lm_studio_catalog_models()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_installed_models", [](const CommandCall&) {
    return list_text(lm_studio::desktop_lm_studio_installed_models());
  });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_lm_studio_loaded_model_ids", [](const CommandCall& call) {
    // This is the one command of the group that takes a base URL; the ones in the table below take
    // only a model name.
    return ids_text(lm_studio::loaded_model_ids_for_base_url(call.args().string("baseUrl")));
  });
  using Action = asio::awaitable<lm_studio::DesktopLmStudioCommandResult> (*)(std::string);
  // The same table pattern as for Ollama, with a single text argument. The page-facing name and
  // the function stand side by side, so a new action of this signature needs just one more row.
  const std::pair<const char*, Action> actions[] = {
      {"desktop_lm_studio_load_model", lm_studio::load_lm_studio_model_with_best_context},
      {"desktop_lm_studio_get_model", lm_studio::desktop_lm_studio_get_model},
      {"desktop_lm_studio_stop_model", lm_studio::desktop_lm_studio_stop_model},
  };
  for (auto [name, action] : actions) {
    // The model name is read when the command is called, and `action` is copied into the handler
    // so that it outlives this loop.
    registry.add_async_text(CommandOwner::LocalModels, name,
                            [action](const CommandCall& call) { return as_text(action(call.args().string("model"))); });
  }
}

// The first command lists the catalog's models and needs no argument; the second takes one model
// and lists its variants. Both return arrays, so no entries gives "[]".
void register_ollama_catalog_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_catalog_models",
                          [](const CommandCall&) { return list_text(ollama::desktop_ollama_catalog_models()); });
  registry.add_async_text(CommandOwner::LocalModels, "desktop_ollama_catalog_variants", [](const CommandCall& call) {
    return list_text(ollama::desktop_ollama_catalog_variants(call.args().string("model")));
  });
}

}  // namespace

// The group functions above are private to this namespace block, so a new group takes effect only
// when it is called from here.
void register_commands(shell::CommandRegistry& registry) {
  register_lm_studio_server_commands(registry);
  register_lm_studio_setup_commands(registry);
  register_lm_studio_model_commands(registry);
  register_ollama_catalog_commands(registry);
  register_ollama_model_commands(registry);
  register_ollama_server_commands(registry);
  register_state_commands(registry);
  register_snapshot_command(registry);
  register_attempt_commands(registry);
  // The sign-in window's commands are defined with the windows code but join the same registry
  // here.
  windows::register_auth_window_commands(registry);
}

// The attempts live inside this one manager, so the commands must share it: a second manager would
// not know the ids handed out by the first.
void register_state(shell::SharedState& state) { state.manage(std::make_shared<DesktopAuthManager>()); }

}  // namespace tamsu::desktop::auth
