/*
 * Runs one user message as a model turn of a desktop session.
 * begin_message_streaming_with_request_id checks the prompt, stores it with its attachments in the
 * session database, builds a TurnConfig and spawns turn_task, which answers through two channels:
 * one for streamed events and one for the final output. DesktopRuntimeTurn::run drains the events
 * before it takes that output, and finish_message_streaming then hands the tool registry back to
 * the session and turns a reported error into an exception. send_message chains these steps for a
 * caller that wants no events.
 */
#include "tamsu/runtime/desktop/turn_execution.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/desktop/attachments.hpp"
#include "tamsu/runtime/desktop/error.hpp"
#include "tamsu/runtime/desktop/identity.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"
#include "tamsu/runtime/desktop/workspace.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/input_images.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/runtime/turn_runner/persistence.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"
#include "tamsu/session/titles.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::runtime::desktop {

namespace fs = std::filesystem;
namespace text = core::text;
namespace types = core::types;
using turn_runner::TurnConfig;
using turn_runner::TurnEvent;
using turn_runner::TurnEventSender;
using ToolPolicy = tools::ToolExecutionPolicy;

namespace {

std::optional<login::ProviderAuthMethod> credential_mode(const session_bootstrap::SessionRuntimeSetup& setup) {
  if (setup.auth) return setup.auth->method;
  return std::nullopt;
}

// No plugin host, no commands and no bound session: a shared request sends
// no hook event and runs no plugin command.
std::shared_ptr<const extensions::ExtensionCommandRegistry> empty_extension_registry() {
  return std::make_shared<const extensions::ExtensionCommandRegistry>(plugin_host::PluginContext{}, nullptr,
                                                                      std::set<std::string>{}, nullptr);
}

// Parameters are taken by value because the coroutine is spawned detached and outlives the frame
// that created it. Whatever the runner does, one output is sent on done, since
// DesktopRuntimeTurn::run waits for it.
asio::awaitable<void> turn_task(TurnTaskRunner runner, TurnConfig config, TurnEventSender events, std::string prompt,
                                core::async::UnboundedSender<DesktopRuntimeTurn::TaskOutput> done) {
  // This preset is what remains when something other than a std::exception is thrown, as the
  // catch-all below leaves output alone.
  DesktopRuntimeTurn::TaskOutput output = DesktopRuntimeTurn::JoinFailed{"unknown failure"};
  try {
    // The runner stays in this coroutine's frame, so the captures of a lambda live as long as the
    // awaitable it returned.
    auto running = runner(std::move(config), std::move(events), std::move(prompt));
    auto [back, result] = co_await std::move(running);
    output = DesktopRuntimeTurn::Joined{std::move(back), std::move(result)};
  } catch (const std::exception& e) {
    output = DesktopRuntimeTurn::JoinFailed{e.what()};
  } catch (...) {
  }
  done.send(std::move(output));
}

}  // namespace

// Starts from the generic config of the setup and then overrides what depends on this turn:
// workspace, policy, thinking value and prompt. The session's own tool context is only read, so a
// workspace chosen for one turn does not change its cwd.
TurnConfig build_turn_config(DesktopRuntimeSession& session, core::CancellationToken cancel, ToolPolicy policy,
                             bool shared_observation_scope, fs::path workspace) {
  auto& setup = session.setup;
  // Opened at most once and kept in the setup, so later turns share the same sibling connection.
  if (!setup.sibling_conn) setup.sibling_conn = open_sibling_conn(setup.conn);

  auto config = session_bootstrap::turn_config_from(setup);
  config.conn = setup.sibling_conn;
  config.tool_registry = setup.tool_registry;
  const auto mode = credential_mode(setup);
  // A level that cannot be parsed counts as Off before it is matched to the model and credential
  // method.
  const auto asked = core::parse_thinking_level(setup.thinking_level).value_or(core::ThinkingLevel::Off);
  config.thinking =
      request_thinking_value(setup.model, mode, effective_thinking_level_for_model(setup.model, mode, asked));
  config.system_prompt = environment_prompt(setup.system_prompt, workspace, policy,
                                            setup.tool_context.session_observation_runtime != nullptr);

  const auto& base = setup.tool_context;
  auto& context = config.tool_context;
  context.cwd = workspace.string();
  context.artifacts_dir = base.artifacts_dir;
  context.web_search_runtime = base.web_search_runtime;
  context.reach_out_runtime = base.reach_out_runtime;
  context.reflection_runtime = base.reflection_runtime;
  // A Shared turn gets these two runtimes only if the caller passes shared_observation_scope;
  // under the other policies the flag has no effect.
  if (policy != ToolPolicy::Shared || shared_observation_scope) {
    context.session_observation_runtime = base.session_observation_runtime;
    context.task_operator_runtime = base.task_operator_runtime;
  }
  context.scheduled_tasks_runtime = base.scheduled_tasks_runtime;
  context.tool_approval = base.tool_approval;
  context.non_interactive = base.non_interactive;
  context.execution_policy = policy;

  config.extensions = policy == ToolPolicy::Shared ? empty_extension_registry() : setup.extensions;
  config.cancel = std::move(cancel);
  return config;
}

// The user message is written only after the prompt checks and the image loading, so a throw from
// those leaves no half-recorded request in the history. execution_workspace may already have
// recorded a newly named folder by then.
asio::awaitable<DesktopRuntimeTurn> begin_message_streaming_with_request_id(
    DesktopRuntimeSession& session, std::string prompt, std::vector<std::string> attachment_paths,
    core::CancellationToken cancel, std::optional<std::string> request_id, TurnTaskRunner runner) {
  auto& setup = session.setup;
  // Must precede execution_workspace, which branches on saved_agent_persona.
  session.refresh_saved_agent_persona();
  freeze_identity_prompt(session);
  const ToolPolicy policy = turn_execution_policy(session);
  fs::path workspace = execution_workspace(session, prompt, policy);

  const std::string trimmed(text::trim(prompt));
  // Attachments alone are enough: an empty prompt with one path passes here, while blanks without
  // a path are refused.
  if (trimmed.empty() && attachment_paths.empty()) throw DesktopRuntimeError("Message cannot be empty");
  const auto expanded = expand_prompt_for_policy(trimmed, attachment_paths, workspace, policy);
  const std::string expanded_text(text::trim(expanded.text));
  if (expanded_text.empty() && expanded.image_paths.empty()) throw DesktopRuntimeError("Message cannot be empty");

  std::vector<fs::path> image_paths;
  std::vector<std::string> other_paths;
  std::vector<DesktopChatAttachment> records;
  // Images become content blocks of the message and other files become text context. The records
  // cover both kinds in the order given.
  for (const auto& path : attachment_paths) {
    if (attachment_is_image(path)) {
      image_paths.emplace_back(path);
    } else {
      other_paths.push_back(path);
    }
    records.push_back(attachment_metadata_from_path(path));
  }
  std::vector<types::ContentBlock> images;
  for (auto& image : load_images_from_paths(image_paths)) images.emplace_back(std::move(image));
  std::string attachment_context;
  // Expanding an empty prompt yields text from the attachments alone; the user's own words are
  // stored separately as the message.
  if (!other_paths.empty()) {
    attachment_context = text::trim(expand_prompt_with_attachment_paths("", other_paths, workspace).text);
  }

  session.ensure_session_row_created();
  std::optional<std::string> naming;
  // The user's own text is preferred as the naming source, then a title made from the attachments,
  // then the expanded text. A prompt "fix this" with two files is therefore named from "fix this".
  if (!trimmed.empty()) {
    naming = trimmed;
  } else if (auto title = session::attachment_session_title(attachment_paths.size(), !image_paths.empty())) {
    naming = std::move(title);
  } else {
    naming = expanded_text;
  }
  maybe_name_session_from_prompt(setup.conn, setup.session_id, *naming);

  if (!setup.sibling_conn) throw DesktopRuntimeError("Session DB connection is unavailable");
  const session::SessionConnection shared = setup.sibling_conn;
  {
    // A request left unanswered by an earlier turn is closed with an assistant error entry before
    // the new message is appended. The inner block releases the lock before the same connection is
    // passed on.
    auto guard = co_await shared->lock();
    // The captured references point into this coroutine's frame and into the locked connection.
    // They stay valid because run_blocking is awaited before the guard goes away.
    auto repair = [&conn = guard.conn(), &setup] {
      if (!turn_runner::active_path_has_unanswered_user_request(conn, setup.session_id)) return;
      session::append_entry_at_leaf(conn, setup.session_id, [&](std::optional<session::EntryId> parent) {
        return turn_runner::assistant_error_entry(std::move(parent), setup.model, kInterruptedRequestText);
      });
    };
    co_await tools::run_blocking(std::move(repair));
  }
  // The history keeps the trimmed prompt as typed, while the expanded text goes to the runner
  // further down.
  co_await turn_runner::append_user_message_with_id(shared, setup.session_id, trimmed, std::move(images),
                                                    std::move(request_id));
  // Appended after the user message so that it follows it on the active path. It is written even
  // when attachment_context is empty, as with images only, because the records still matter.
  if (!attachment_paths.empty()) {
    auto guard = co_await shared->lock();
    auto append = [&conn = guard.conn(), &setup, &attachment_context, &records] {
      session::append_entry_at_leaf(conn, setup.session_id, [&](std::optional<session::EntryId> parent) {
        return attachment_context_entry(std::move(parent), attachment_context, records);
      });
    };
    co_await tools::run_blocking(std::move(append));
  }

  // Has to run before build_turn_config, which derives the turn's config from the setup.
  refresh_provider_runtime_fields(session);
  const bool shared_scope = has_shared_observation_scope(session);
  TurnConfig config = build_turn_config(session, std::move(cancel), policy, shared_scope, std::move(workspace));

  if (!runner) runner = turn_runner::run_turn;
  auto [events_tx, events_rx] = core::async::make_unbounded_channel<TurnEvent>();
  auto [done_tx, done_rx] = core::async::make_unbounded_channel<DesktopRuntimeTurn::TaskOutput>();
  auto task = turn_task(std::move(runner), std::move(config), std::move(events_tx), expanded_text, std::move(done_tx));
  // Detached, so the caller gets the turn back without waiting for the model and learns the
  // outcome from the done channel.
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  co_return DesktopRuntimeTurn{std::move(events_rx), std::move(done_rx)};
}

asio::awaitable<DesktopRuntimeTurn> begin_message_streaming(DesktopRuntimeSession& session, std::string prompt,
                                                            std::vector<std::string> attachment_paths,
                                                            core::CancellationToken cancel, TurnTaskRunner runner) {
  auto begun = begin_message_streaming_with_request_id(session, std::move(prompt), std::move(attachment_paths),
                                                       std::move(cancel), std::nullopt, std::move(runner));
  co_return co_await std::move(begun);
}

// Reads events until the channel yields nothing more and only then waits for the output. Each
// Error event overwrites the one before, so failure holds the last message. An empty on_event is
// allowed and just discards the events.
asio::awaitable<DesktopRuntimeTurnResult> DesktopRuntimeTurn::run(std::function<void(const TurnEvent&)> on_event) {
  std::optional<std::string> failure;
  while (auto event = co_await events.receive()) {
    // A Warning is shown but fails nothing: only an Error is the turn's failure.
    if (const auto* error = std::get_if<turn_runner::events::Error>(&*event)) failure = error->message;
    if (on_event) on_event(*event);
  }
  auto output = co_await done.receive();
  if (!output) throw DesktopRuntimeError("turn task failed: the turn task ended without a result");
  if (auto* failed = std::get_if<JoinFailed>(&*output)) {
    throw DesktopRuntimeError(fmt::format("turn task failed: {}", failed->message));
  }
  auto& joined = std::get<Joined>(*output);
  // The runner's own error and the failure seen in the event stream are kept apart;
  // finish_message_streaming reports the former first.
  co_return DesktopRuntimeTurnResult{std::move(joined.config), std::move(joined.result.error), std::move(failure)};
}

DesktopChatSessionDetail finish_message_streaming(DesktopRuntimeSession& session, DesktopRuntimeTurnResult result) {
  // Done before the throws, so the session has its registry back after a failed turn too.
  session.setup.tool_registry = std::move(result.config.tool_registry);
  if (result.error) throw DesktopRuntimeError(*result.error);
  if (result.failure) throw DesktopRuntimeError(*result.failure);
  return session.detail();
}

asio::awaitable<DesktopChatSessionDetail> send_message(DesktopRuntimeSession& session, std::string prompt,
                                                       std::vector<std::string> attachment_paths) {
  auto begun =
      begin_message_streaming(session, std::move(prompt), std::move(attachment_paths), core::CancellationToken());
  auto turn = co_await std::move(begun);
  auto running = turn.run({});
  auto result = co_await std::move(running);
  co_return finish_message_streaming(session, std::move(result));
}

}  // namespace tamsu::runtime::desktop
