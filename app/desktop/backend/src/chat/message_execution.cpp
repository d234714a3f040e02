/*
 * Admits a chat message and runs its turn in the background. start_message loads the session,
 * reserves a place in its queue, spawns run_turn_task and answers with the first snapshot. The
 * task waits for the turn before it, prepares the session, checks a local provider, streams the
 * run and records each stage on the turn handle. The session lock is taken stage by stage and is
 * free while the model runs, so the queue place is what keeps turns in order. start_shared_message
 * gives a shared request a session ID of its own and refuses a request that was already started.
 */
#include "tamsu/desktop/chat/message_execution.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "pool.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/canonical_sync.hpp"
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/model_options.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/session_preparation.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/runtime/desktop/shared_context.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"

namespace tamsu::desktop::chat {

namespace text = core::text;
namespace ev = runtime::turn_runner::events;
using runtime::turn_runner::TurnEvent;

namespace {

// What admission hands to the turn task.
struct TurnTask {
  DesktopChatManager manager;
  DesktopChatTurnHandle handle;
  SharedRuntimeSession runtime;
  std::filesystem::path cwd;
  std::string session_id;
  StartMessageInput input;
  // Lets the turn queued behind this one begin; run_turn_task completes it on each of its return
  // paths.
  CompletionSender done;
  // Set when an earlier turn has to end first; without it the task starts preparing at once.
  std::optional<CompletionReceiver> wait_for;
  // An agent builder session still gets its route applied, but skips the scheduled-task runtime,
  // task records, context messages and preparation.
  bool agent_builder = false;
};

// The account signed in on this computer, as the latest activation says.
std::optional<std::string> signed_in_account() {
  // A failed read counts the same as no account, so it does not stop the message from being sent.
  try {
    if (auto current = cloud_account::cloud_account_storage_current()) return current->account_id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Gives the text of the first resource message; later resource messages do not change the answer.
std::optional<std::string> resource_text(const std::vector<rd::DesktopChatContextMessage>& messages) {
  for (const auto& m : messages) {
    if (m.context_role == "resource") return m.text;
  }
  return std::nullopt;
}

// An empty list answers false, so prepare_turn still syncs it as an empty context. Two resource
// messages answer true and skip that sync; one resource plus one message of another role answers
// false.
bool all_resources(const std::vector<rd::DesktopChatContextMessage>& messages) {
  for (const auto& m : messages) {
    if (m.context_role != "resource") return false;
  }
  return !messages.empty();
}

// The role is compared exactly, without trimming or case folding.
bool has_runtime_identity(const std::vector<rd::DesktopChatContextMessage>& messages) {
  for (const auto& m : messages) {
    if (m.context_role == "runtimeIdentity") return true;
  }
  return false;
}

// Steps 3 to 10 under the session's lock: the route, the scheduled-task
// runtime, task records, context messages and the preparation; then the
// detail's provider and model. A failure's sentence fails the turn.
asio::awaitable<std::pair<std::string, std::string>> prepare_turn(TurnTask& task, rd::DesktopRuntimeSession& session) {
  // The route goes first so that the detail read at the end reports the provider and model this
  // message chose, which decide whether the local server check runs.
  apply_desktop_chat_message_route(session, task.input.route);
  if (!task.agent_builder) {
    attach_cloud_scheduled_task_runtime_for_session(session, task.input.scheduled_task_session_id);
    // An absent list is synced as an empty one, not skipped.
    const auto records = task.input.visible_task_records.value_or(std::vector<rd::DesktopVisibleTaskRecord>{});
    // The job borrows the session and the records from this coroutine's frame, so it has to be
    // awaited before either goes away.
    auto sync_records = [&session, &records] { session.sync_visible_task_records(records); };
    co_await detail::on_pool(std::move(sync_records));
    const auto messages = task.input.context_messages.value_or(std::vector<rd::DesktopChatContextMessage>{});
    // The check stands before the context sync, so a shared request without an identity writes no
    // context messages. The throw ends up as the failure sentence of the turn.
    if (task.input.shared && !has_runtime_identity(messages)) {
      throw ChatError("Shared requests require authenticated runtime identity");
    }
    const auto resource = resource_text(messages);
    // A shared request has at least its identity message by now, so its list cannot consist of
    // resources alone and needs no such test.
    if (task.input.shared) {
      auto sync = [&session, &messages] { rd::sync_shared_context_messages(session, messages); };
      co_await detail::on_pool(std::move(sync));
    } else if (!all_resources(messages)) {
      auto sync = [&session, &messages] { rd::sync_context_messages(session, messages); };
      co_await detail::on_pool(std::move(sync));
    }
    // The resource text travels as an argument of its own, which is how it still reaches the
    // preparation when the sync above was skipped.
    auto preparing =
        prepare_desktop_session_for_send(task.cwd, task.input.scheduled_task_session_id, resource, task.manager,
                                         session, task.input.text, messages, task.input.request_message_id);
    co_await std::move(preparing);
  }
  std::pair<std::string, std::string> route;
  try {
    auto read = [&session] { return session.detail(); };
    auto detail = co_await detail::on_pool(std::move(read));
    route = {detail.provider, detail.model};
  } catch (const std::exception&) {
    // Without a detail the readiness check sees no local provider.
  }
  co_return route;
}

// Ends the turn as the run ended (step 16); mirrors unless it was stopped on an error.
asio::awaitable<void> finish_turn(TurnTask& task, std::optional<rd::DesktopChatSessionDetail> result,
                                  std::optional<std::string> error) {
  // Read once, before the first co_await, so a cancel that arrives during mirroring cannot change
  // which end state is chosen.
  const bool cancelled = task.handle.cancel.is_cancelled();
  const auto now = [&task] { return task.manager.now_ms(); };
  if (error) {
    // Cancellation wins over the error: the turn shows as cancelled, the sentence is dropped and
    // nothing is mirrored.
    if (cancelled) {
      update_turn(task.handle, mutation::MarkCancelled{}, now());
      co_return;
    }
    // Mirroring comes before the end state, so whoever sees the turn ended finds the mirroring
    // step already done.
    auto mirroring = sync_completed_session(task.session_id, task.cwd, task.runtime, task.agent_builder);
    co_await std::move(mirroring);
    update_turn(task.handle, mutation::MarkRequestFailed{*error}, now());
    co_return;
  }
  // The result is read without a test, so the caller must pass one whenever there is no error.
  // run_turn_task keeps this: each path that leaves the result empty sets the error.
  auto entry_id = latest_turn_assistant_entry_id(result->messages);
  auto mirroring = sync_completed_session(task.session_id, task.cwd, task.runtime, task.agent_builder);
  co_await std::move(mirroring);
  // A run that was cancelled but still finished keeps the entry ID of the reply it wrote, if there
  // is one.
  if (cancelled) {
    update_turn(task.handle, mutation::MarkCancelledWithEntry{std::move(entry_id)}, now());
    co_return;
  }
  std::vector<DesktopChatToolSnapshot> tools;
  {
    auto session = co_await task.runtime->lock();
    // The tool list is an extra. If the detail cannot be read, the list stays empty and the turn
    // still counts as succeeded.
    try {
      auto read = [&session] { return session->detail(); };
      const auto shown = co_await detail::on_pool(std::move(read));
      tools = desktop_task_tools_from_messages(shown.messages);
    } catch (const std::exception&) {
    }
  }
  update_turn(task.handle, mutation::MarkSucceeded{std::move(tools), std::move(entry_id)}, now());
}

// Owns the turn from its queue place to its end. The task is taken by value because the coroutine
// is detached and outlives the call that spawned it.
asio::awaitable<void> run_turn_task(TurnTask task) {
  // Waiting comes before the move to preparing, so a queued turn keeps its admitted state until
  // its place comes up.
  if (task.wait_for) co_await task.wait_for->wait();
  task.wait_for.reset();
  // A false answer ends the task before the session is touched. The signal is still completed so
  // that the queue moves on.
  if (!update_turn(task.handle, mutation::MarkPreparing{}, task.manager.now_ms())) {
    task.done.complete();
    co_return;
  }
  // Records the end state first and completes the signal second, so the next turn cannot begin
  // while this one still looks active. The flag picks the kind of failure: false for the stages
  // before the run is begun, true for beginning it.
  auto fail = [&task](std::string sentence, bool request) {
    if (request) {
      update_turn(task.handle, mutation::MarkRequestFailed{std::move(sentence)}, task.manager.now_ms());
    } else {
      update_turn(task.handle, mutation::MarkFailed{std::move(sentence)}, task.manager.now_ms());
    }
    task.done.complete();
  };

  std::pair<std::string, std::string> provider_model;
  // Errors are carried out of the locked block in this variable, so the turn is marked and the
  // next one released only after the session lock is gone.
  std::optional<std::string> failure;
  {
    auto session = co_await task.runtime->lock();
    try {
      auto preparing = prepare_turn(task, *session);
      provider_model = co_await std::move(preparing);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) co_return fail(std::move(*failure), false);

  // The check may wait on a local server, so it runs without the session lock. If the detail could
  // not be read, both strings are empty and the check is skipped.
  if (provider_model.first == "ollama" || provider_model.first == "lm-studio") {
    try {
      // The job gets its own copy of the path, so it does not depend on the task while on the
      // pool.
      auto settings_dir = task.cwd;
      auto load = [settings_dir] { return core::settings::Settings::load_merged(settings_dir); };
      auto settings = co_await detail::on_pool(std::move(load));
      auto checking = ensure_provider_ready_for_send(provider_model.first, provider_model.second, std::move(settings));
      co_await std::move(checking);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) co_return fail(std::move(*failure), false);

  std::optional<rd::DesktopRuntimeTurn> started;
  {
    auto session = co_await task.runtime->lock();
    try {
      // Set again for each turn, so an account change since the last message takes effect here.
      session->set_signed_in_account(signed_in_account());
      // The run gets the handle's own cancel token, which is how cancelling the handle reaches a
      // run in progress.
      auto beginning = rd::begin_message_streaming_with_request_id(
          *session, task.input.text, task.input.attachment_paths, task.handle.cancel, task.input.request_message_id,
          task.manager.config().turn_runner);
      started.emplace(co_await std::move(beginning));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) co_return fail(std::move(*failure), true);

  std::optional<rd::DesktopRuntimeTurnResult> outcome;
  std::optional<std::string> error;
  try {
    // No session lock is held while events stream in. Each event is folded into the handle, where
    // snapshots of the turn are taken.
    const DesktopChatTurnHandle& handle = task.handle;
    auto fold = [&handle](const TurnEvent& event) { apply_desktop_turn_event(handle, event); };
    auto running = run_started_turn(*started, std::move(fold));
    outcome.emplace(co_await std::move(running));
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::optional<rd::DesktopChatSessionDetail> result;
  // A run that returned is finished on the session, and an error in that step leaves the runtime
  // loaded. A run that threw has no outcome, so its runtime is dropped and the next message has to
  // load the session again. This is decided outside the catch because co_await is not allowed in a
  // handler.
  if (outcome) {
    auto session = co_await task.runtime->lock();
    try {
      result = rd::finish_message_streaming(*session, std::move(*outcome));
    } catch (const std::exception& e) {
      error = e.what();
    }
  } else {
    auto unloading = unload_broken_runtime(task.manager, task.session_id, task.runtime);
    co_await std::move(unloading);
  }
  // The end state must be recorded before the signal below lets the next turn in.
  auto finishing = finish_turn(task, std::move(result), std::move(error));
  co_await std::move(finishing);
  task.done.complete();
}

}  // namespace

asio::awaitable<DesktopChatTurnSnapshot> start_message(DesktopChatManager manager, StartMessageInput input) {
  // Blank text is accepted when there are attachments.
  if (text::is_blank(input.text) && input.attachment_paths.empty()) throw ChatError("Message is empty");
  const std::filesystem::path cwd = chat_cwd();
  // An absent request ID is passed on as an empty string.
  const std::string running_request = input.request_message_id.value_or("");
  auto loading = ensure_loaded_or_create_explicit_session(manager, cwd, input.session_id, running_request);
  const std::string session_id = co_await std::move(loading);
  auto seeding = seed_unwritten_session(manager, cwd, session_id, running_request);
  co_await std::move(seeding);
  // Loading and this lookup are separate steps with suspensions between them, so the session may
  // be gone again and the result has to be tested.
  SharedRuntimeSession runtime = co_await find_loaded_session(manager, session_id);
  if (!runtime) throw ChatError("Session is unavailable");

  DesktopChatTurnSnapshot initial = new_turn_snapshot(session_id, input.text, manager.now_ms());
  std::function<void()> tell;
  // The ID is copied into the callback because the snapshot itself is moved into the handle on the
  // next line.
  if (input.on_change) tell = [on_change = input.on_change, id = initial.id] { on_change(id); };
  auto handle = DesktopChatTurnHandle::create(std::move(initial), std::move(tell));
  // The place is taken here and not in the spawned task, so the order of turns follows admission
  // and not the scheduling of tasks.
  auto reserving = reserve_turn_in_session(manager, handle, session_id);
  TurnReservation reservation = co_await std::move(reserving);
  // The lease is armed before the task exists, so a refused lease means that no work was started.
  if (input.execution_lease_deadline_ms) {
    std::optional<std::string> refused;
    try {
      auto arming = renew_execution_lease(manager, snapshot_turn(handle).id, *input.execution_lease_deadline_ms);
      co_await std::move(arming);
    } catch (const std::exception& e) {
      refused = e.what();
    }
    // The turn already holds a queue place, so it is cancelled, marked failed and its signal
    // completed before the caller gets the error. Otherwise it would stay behind as an active
    // turn.
    if (refused) {
      handle.cancel.cancel();
      update_turn(handle, mutation::MarkFailed{*refused}, manager.now_ms());
      reservation.done.complete();
      throw ChatError(*refused);
    }
  }
  const bool agent_builder = is_agent_builder_session_id(session_id);
  TurnTask task{manager,      handle,           std::move(runtime),          cwd,
                session_id,   std::move(input), std::move(reservation.done), std::move(reservation.wait_for),
                agent_builder};
  // The snapshot as admitted, before the task can move the turn on.
  DesktopChatTurnSnapshot first = snapshot_turn(handle);
  // Nobody awaits the task; after this point the caller learns of progress and failure only
  // through the turn handle.
  asio::co_spawn(co_await asio::this_coro::executor, run_turn_task(std::move(task)), asio::detached);
  co_return first;
}

// Runs the turn to its end and stores the message of the last warning or error event as the
// outcome's failure. A warning "a" followed by an error "b" gives "b"; with neither event the
// failure is empty, whatever the run had set. The callback may be empty. An exception from the run
// passes through to the caller.
asio::awaitable<rd::DesktopRuntimeTurnResult> run_started_turn(rd::DesktopRuntimeTurn& turn,
                                                               std::function<void(const TurnEvent&)> on_event) {
  std::optional<std::string> last_warning;
  auto fold = [&last_warning, &on_event](const TurnEvent& event) {
    if (const auto* w = std::get_if<ev::Warning>(&event)) last_warning = w->message;
    if (const auto* e = std::get_if<ev::Error>(&event)) last_warning = e->message;
    if (on_event) on_event(event);
  };
  auto running = turn.run(std::move(fold));
  rd::DesktopRuntimeTurnResult outcome = co_await std::move(running);
  outcome.failure = std::move(last_warning);
  co_return outcome;
}

asio::awaitable<void> unload_broken_runtime(const DesktopChatManager& manager, std::string session_id,
                                            SharedRuntimeSession runtime) {
  auto sessions = co_await manager.sessions->lock();
  auto it = sessions->find(session_id);
  // The entry is erased only if it still holds this very runtime. If the session was loaded anew
  // in the meantime, the newer runtime stays.
  if (it != sessions->end() && it->second == runtime) sessions->erase(it);
}

// Walks back from the end and stops at the first user message, so a reply from an earlier turn is
// not taken for this one. User, assistant e1, tool gives e1; user, assistant e1, user gives
// nothing. Roles are trimmed and compared without regard to case.
std::optional<std::string> latest_turn_assistant_entry_id(const std::vector<rd::DesktopChatMessage>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    const std::string_view role = text::trim(m->role);
    if (text::ascii_iequals(role, "user")) return std::nullopt;
    if (text::ascii_iequals(role, "assistant")) return m->entry_id;
  }
  return std::nullopt;
}

std::string shared_request_runtime_session_id(std::string_view session_id, std::string_view request_id) {
  const std::string_view session = text::trim(session_id);
  const std::string_view request = text::trim(request_id);
  if (!session.starts_with(kCloudAgentSessionPrefix) || request.empty()) {
    throw ChatError("Shared requests require a runtime session and request ID");
  }
  const std::string suffix = ":request:" + std::string(request);
  // Applying the function twice changes nothing. With request r1, a session S becomes
  // S:request:r1, and passing that back with r1 returns it as it is.
  if (session.ends_with(suffix)) return std::string(session);
  return std::string(session) + suffix;
}

// Answers true only for the caller that put the key in. Test and insert happen under one lock, so
// two equal requests cannot both win.
asio::awaitable<bool> reserve_shared_request(const DesktopChatManager& manager, std::string key) {
  auto set = co_await manager.shared_request_ids->lock();
  co_return set->insert(std::move(key)).second;
}

asio::awaitable<DesktopChatTurnSnapshot> start_shared_message(DesktopChatManager manager, std::string request_id,
                                                              StartMessageInput input) {
  const std::string request(text::trim(request_id));
  const std::string runtime_id = shared_request_runtime_session_id(input.session_id, request);
  input.session_id = runtime_id;
  std::string key = runtime_id;
  // The NUL marks where the session ID ends and the request begins, so the two parts do not run
  // together in the key.
  key.push_back('\0');
  key += request;
  // The key is reserved before any work. After a successful start it stays in the set, so a repeat
  // of the request is refused even when its turn has ended.
  auto reserving = reserve_shared_request(manager, key);
  if (!co_await std::move(reserving)) throw ChatError("shared_request_already_started");
  input.request_message_id = request;
  input.shared = true;
  // The sentence is kept because the lock below must be awaited, which a catch handler does not
  // allow.
  std::optional<std::string> refused;
  try {
    auto starting = start_message(manager, std::move(input));
    co_return co_await std::move(starting);
  } catch (const std::exception& e) {
    refused = e.what();
  }
  {
    auto set = co_await manager.shared_request_ids->lock();
    // A start that failed gives its key back, so the same request can be tried again.
    set->erase(key);
  }
  throw ChatError(*refused);
}

}  // namespace tamsu::desktop::chat
