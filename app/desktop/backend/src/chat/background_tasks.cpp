/*
 * Runs child agents for a parent chat as background sessions with turns of their own. spawn
 * creates the stored session, loads its runtime, starts the first turn and finally records the
 * task path in the registry; send, wait and close work from that record, while inspect goes by
 * session id. Stored-session calls go through the pool, and shared tables are locked in short
 * scopes. Where cleanup must be awaited after an error, the message is saved first and handled
 * below the catch, since co_await is not allowed inside a handler.
 */
#include "tamsu/desktop/chat/background_tasks.hpp"

#include <exception>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pool.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/message_execution.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"

namespace tamsu::desktop::chat {

namespace text = core::text;

namespace {

std::string not_found(std::string_view path) { return fmt::format("background task `{}` was not found", path); }

// Marks a turn as a background one; it needs the turn id, so it can run only once the turn has
// started.
asio::awaitable<void> add_background_turn(const DesktopChatManager& manager, std::string turn_id) {
  auto set = co_await manager.background_turn_ids->lock();
  set->insert(std::move(turn_id));
}

// Undoes a spawn that failed: the live entry goes first, under a lock that is released before the
// stored session is deleted on the pool. Deletion errors are swallowed so that the caller can
// still throw the error that made the spawn fail.
asio::awaitable<void> forget_child_session(const DesktopChatManager& manager, std::string session_id) {
  {
    auto sessions = co_await manager.sessions->lock();
    sessions->erase(session_id);
  }
  auto remove = [session_id] {
    try {
      rd::delete_session_forever(session_id);
    } catch (const std::exception&) {
    }
  };
  co_await detail::on_pool(std::move(remove));
}

}  // namespace

// Starts from a full copy of the parent's profile and replaces the tool list and the system
// prompt; other settings carry over unchanged.
rd::DesktopRuntimeProfile child_runtime_profile(const rd::DesktopRuntimeProfile& parent,
                                                const task_operator::SpawnRequest& request) {
  rd::DesktopRuntimeProfile child = parent;
  // The first argument is true when the request names at least one write scope, so an empty scope
  // selects the tools for a child without one.
  child.tool_names = task_operator::managed_child_tool_names(!request.write_scope.empty(), request.execution_policy);
  const std::string policy =
      task_operator::managed_child_prompt_context(request.path, request.task_name, request.write_scope);
  // A parent prompt "P" gives "P", the policy and the identity sentence, separated by blank lines.
  // With a missing or blank parent prompt the policy stands alone, and the identity sentence is
  // left out.
  if (parent.system_prompt && !text::is_blank(*parent.system_prompt)) {
    child.system_prompt = *parent.system_prompt + "\n\n" + policy + "\n\n" + std::string(kRetainIdentitySentence);
  } else {
    child.system_prompt = policy;
  }
  return child;
}

ManagedChildAgentRunner::ManagedChildAgentRunner(DesktopChatManager manager, std::string parent_session_id,
                                                 std::optional<std::string> parent_message_id,
                                                 rd::DesktopRuntimeProfile profile)
    : manager_(std::move(manager)),
      parent_session_id_(std::move(parent_session_id)),
      parent_message_id_(std::move(parent_message_id)),
      profile_(std::move(profile)),
      registry_(std::make_shared<AsyncLocked<Registry>>()) {}

// The manager may already be gone when a task call arrives. The public operations call this first
// and hold the returned manager until they end, so it stays usable across their awaits.
DesktopChatManager ManagedChildAgentRunner::live_manager() const {
  auto manager = manager_.lock();
  if (!manager) throw ChatError("Chat engine is unavailable");
  return std::move(*manager);
}

// Shared by spawn and send, so first and later turns get the same context: the group directory, if
// there is one, and then the identity message.
asio::awaitable<DesktopChatTurnSnapshot> ManagedChildAgentRunner::start_turn(
    DesktopChatManager manager, std::string session_id, std::string message,
    std::vector<std::string> attachment_paths) {
  StartMessageInput input;
  input.session_id = std::move(session_id);
  input.text = std::move(message);
  input.attachment_paths = std::move(attachment_paths);
  std::vector<rd::DesktopChatContextMessage> context;
  if (group_directory) {
    rd::DesktopChatContextMessage directory;
    directory.id = "group-directory";
    directory.author_name = "Group directory";
    directory.author_kind = "agent";
    directory.context_role = "resource";
    directory.text = *group_directory;
    context.push_back(std::move(directory));
  }
  if (identity_context) context.push_back(*identity_context);
  input.context_messages = std::move(context);
  // Ties a group-scoped turn to the parent's session id, not the child's.
  if (group_scoped) input.scheduled_task_session_id = parent_session_id_;
  auto starting = start_message(std::move(manager), std::move(input));
  co_return co_await std::move(starting);
}

asio::awaitable<task_operator::SpawnedTask> ManagedChildAgentRunner::spawn(task_operator::SpawnRequest request) {
  const DesktopChatManager manager = live_manager();
  if (request.fork_turns) {
    // Unset, blank and "none" are accepted, also with spaces around them, so " none " passes.
    // Other modes are refused before anything has been created.
    const std::string_view mode = text::trim(*request.fork_turns);
    if (!mode.empty() && mode != "none")
      throw ChatError("Desktop background sessions currently require forkTurns='none'");
  }
  const rd::DesktopRuntimeProfile profile = child_runtime_profile(profile_, request);
  const std::string cwd = request.cwd.string();
  auto create = [cwd, parent = parent_session_id_, parent_message = parent_message_id_, title = request.title] {
    return rd::create_background_session(cwd, parent, parent_message, title);
  };
  const std::string child_id = co_await detail::on_pool(std::move(create));

  std::optional<rd::DesktopRuntimeSession> runtime;
  std::optional<std::string> failure;
  try {
    auto resuming = rd::DesktopRuntimeSession::resume_profiled(request.cwd, profile, child_id);
    runtime.emplace(co_await std::move(resuming));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The stored session already exists at this point, so it is removed before the error is
  // reported.
  if (failure) {
    co_await forget_child_session(manager, child_id);
    throw ChatError(*failure);
  }
  {
    auto sessions = co_await manager.sessions->lock();
    // Must precede start_turn, which is handed just the session id and not the runtime.
    sessions->insert_or_assign(child_id, share_runtime_session(std::move(*runtime)));
  }
  std::optional<DesktopChatTurnSnapshot> first;
  try {
    auto starting = start_turn(manager, child_id, request.message, {});
    first.emplace(co_await std::move(starting));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    co_await forget_child_session(manager, child_id);
    throw ChatError(*failure);
  }
  co_await add_background_turn(manager, first->id);
  try {
    auto activate = [child_id] { rd::activate_background_runtime_session(child_id); };
    co_await detail::on_pool(std::move(activate));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The turn is already running when activation fails, so it is cancelled. An error from the
  // cancelling is dropped in favour of the activation error.
  if (failure) {
    try {
      auto cancelling = cancel_turn_by_id(manager, first->id);
      co_await std::move(cancelling);
    } catch (const std::exception&) {
    }
    throw ChatError(*failure);
  }
  {
    // Recorded last, so a spawn that failed earlier leaves no path for send, wait or close to
    // find. Spawning again under a path in use replaces its record.
    auto registry = co_await registry_->lock();
    registry->children.insert_or_assign(request.path, Child{child_id, first->id});
  }
  co_return task_operator::SpawnedTask::running_in_background_session(request.path, child_id, first->id, request.title);
}

// Starts another turn in the child's existing session. The registry lock is not held while the
// turn starts, so other task calls can go on meanwhile.
asio::awaitable<void> ManagedChildAgentRunner::send(std::string path, std::string message) {
  const DesktopChatManager manager = live_manager();
  std::string session_id;
  {
    auto registry = co_await registry_->lock();
    auto it = registry->children.find(path);
    if (it == registry->children.end()) throw ChatError(not_found(path));
    session_id = it->second.session_id;
  }
  auto starting = start_turn(manager, session_id, std::move(message), {});
  const DesktopChatTurnSnapshot next = co_await std::move(starting);
  co_await add_background_turn(manager, next.id);
  auto registry = co_await registry_->lock();
  // The new turn id makes the path count as unreported again: if {path, turn 1} was already
  // reported, {path, turn 2} is not, and wait will deliver it.
  registry->children.insert_or_assign(std::move(path), Child{std::move(session_id), next.id});
}

// Polls until one child's current turn has completed and returns that single outcome; further
// finished children are left for later calls. With no unreported child it still waits out the
// timeout.
asio::awaitable<task_operator::ChildWaitOutcome> ManagedChildAgentRunner::wait(std::uint64_t timeout_ms) {
  const DesktopChatManager manager = live_manager();
  const auto deadline = manager.clock().instant() + std::chrono::milliseconds(timeout_ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Copied under the lock, so the registry is free while the turns are examined below.
    std::vector<std::pair<std::string, Child>> pending;
    {
      auto registry = co_await registry_->lock();
      for (const auto& [path, child] : registry->children) {
        if (!registry->reported.contains({path, child.turn_id})) pending.emplace_back(path, child);
      }
    }
    for (const auto& [path, child] : pending) {
      std::optional<DesktopChatTurnHandle> handle;
      {
        auto table = co_await manager.turns->lock();
        if (auto it = table->find(child.turn_id); it != table->end()) handle = it->second;
      }
      // A turn that is not in the table is passed over and stays pending.
      if (!handle) continue;
      DesktopChatTurnSnapshot snapshot = snapshot_turn(*handle);
      if (needs_transcript_reconciliation(snapshot)) {
        auto reconciling = reconcile_with_transcript(manager, *handle, child.session_id);
        co_await std::move(reconciling);
        // Reconciling may change the turn, so the earlier snapshot is out of date.
        snapshot = snapshot_turn(*handle);
      }
      if (!snapshot.completed) continue;
      {
        auto registry = co_await registry_->lock();
        // Keyed by path and turn, so this turn is not returned by the next wait, while a later
        // turn of the same child is.
        registry->reported.insert({path, child.turn_id});
      }
      std::string result = fmt::format("Result retained in background session: {}", child.session_id);
      if (snapshot.succeeded) {
        co_return task_operator::ChildWaitOutcome{task_operator::ChildWaitOutcome::Completed{path, std::move(result)}};
      }
      co_return task_operator::ChildWaitOutcome{task_operator::ChildWaitOutcome::Failed{path, std::move(result)}};
    }
    // Tested after the scan, so even a timeout of 0 looks at the children once. The sleep is not
    // cut to the time left: with a 100 ms period and a 250 ms timeout, the scans fall at about 0,
    // 100, 200 and 300 ms, and the last one returns TimedOut.
    if (manager.clock().instant() >= deadline) {
      co_return task_operator::ChildWaitOutcome{task_operator::ChildWaitOutcome::TimedOut{}};
    }
    timer.expires_after(manager.config().child_wait_period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Forgets the path before cancelling, so a wait that begins afterwards does not pick up the
// cancelled turn. The stored session is not deleted here.
asio::awaitable<void> ManagedChildAgentRunner::close(std::string path) {
  const DesktopChatManager manager = live_manager();
  std::string turn_id;
  {
    auto registry = co_await registry_->lock();
    auto it = registry->children.find(path);
    if (it == registry->children.end()) throw ChatError(not_found(path));
    turn_id = it->second.turn_id;
    registry->children.erase(it);
  }
  auto cancelling = cancel_turn_by_id(manager, std::move(turn_id));
  co_await std::move(cancelling);
}

// Works from the stored record rather than the registry, so a child that was closed can still be
// inspected. The status combines the stored value with the live turn, if there is one.
asio::awaitable<std::optional<task_operator::BackgroundSessionInspection>> ManagedChildAgentRunner::inspect(
    std::string session_id) {
  const DesktopChatManager manager = live_manager();
  std::optional<rd::BackgroundSessionSnapshot> stored;
  std::optional<std::string> failure;
  try {
    auto read = [session_id] { return rd::background_runtime_snapshot(session_id); };
    stored.emplace(co_await detail::on_pool(std::move(read)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) throw ChatError(*failure);
  auto overlaying = live_background_turn(manager, session_id);
  const auto live = co_await std::move(overlaying);
  // Keeps a runner to the children of its own parent session, since the caller may pass any
  // session id.
  if (stored->parent_session_id != parent_session_id_) {
    throw ChatError("Background session is outside the current shared conversation");
  }
  co_return task_operator::BackgroundSessionInspection{overlay_subsession_status(stored->inspection.status, live),
                                                       std::nullopt};
}

}  // namespace tamsu::desktop::chat
