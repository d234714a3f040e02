/*
 * Runs a prompt in a throwaway session and reports the outcome as a turn snapshot.
 * run_agent_prompt_once creates the session, puts it in the manager's table, runs the turn under
 * the session's lock, then takes it out of the table and deletes it from the store, whether the
 * turn succeeded or threw a standard exception. desktop_shape_agent_draft runs the primary route
 * first and may repeat the prompt with the fallback route. Blocking store work goes through
 * detail::on_pool while the coroutine waits.
 */
#include "tamsu/desktop/chat/agent_prompt_runner.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "pool.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/session_preparation.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"

namespace tamsu::desktop::chat::agent_prompt_runner {

namespace fs = std::filesystem;

namespace {

// Folders whose leftover execution sessions this process has deleted.
struct Sweeps {
  std::mutex mutex;
  std::set<std::string> folders;
};
Sweeps& sweeps() {
  // A function-local static is built once, on first use, even when several pool threads arrive
  // together.
  static Sweeps s;
  return s;
}

// Before this process's first run in the folder: every session stored there
// was left by a run that never ended (no run of this process has one yet,
// and later runs wait on the mutex until the sweep is done). Blocks.
void sweep_leftover_sessions(const fs::path& cwd) {
  auto& s = sweeps();
  // One mutex serves all folders, so a long sweep in one folder also holds up runs starting in
  // another.
  std::lock_guard lock(s.mutex);
  const std::string key = rd::display_path(cwd);
  if (s.folders.contains(key)) return;
  // A session that can't be deleted is passed over and the folder still counts as swept, so this
  // process doesn't try it again. If the listing itself throws, the folder isn't recorded and the
  // next run sweeps again.
  for (const auto& summary : rd::list_session_summaries(cwd)) {
    try {
      rd::delete_session_forever(summary.id);
    } catch (const std::exception&) {
    }
  }
  s.folders.insert(key);
}

// A new session of the folder, stored and in the table under its own id.
asio::awaitable<std::pair<std::string, SharedRuntimeSession>> create_execution_session(
    const DesktopChatManager& manager, const fs::path& cwd) {
  // Declared outside the try block because the session is used after it; it stays empty until
  // create_new has finished.
  std::optional<rd::DesktopRuntimeSession> created;
  try {
    // The sweep has to finish before the new session is stored, since it deletes whatever sessions
    // the folder's listing shows.
    auto sweep = [cwd] { sweep_leftover_sessions(cwd); };
    co_await detail::on_pool(std::move(sweep));
    auto create = rd::DesktopRuntimeSession::create_new(cwd);
    created.emplace(co_await std::move(create));
    auto store = [&created] { created->materialize_session(); };
    co_await detail::on_pool(std::move(store));
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
  // Copied out first, as the next line moves the session away.
  std::string id = created->setup.session_id;
  SharedRuntimeSession shared = share_runtime_session(std::move(*created));
  {
    auto table = co_await manager.sessions->lock();
    table->insert_or_assign(id, shared);
  }
  co_return std::pair{std::move(id), std::move(shared)};
}

// Applies the route and runs the turn under the session's lock; the
// transcript of the finished turn.
asio::awaitable<std::vector<rd::DesktopChatMessage>> run_in_session(rd::DesktopRuntimeSession& session,
                                                                    const AgentRunRoute& route, std::string prompt,
                                                                    std::vector<std::string> attachment_paths) {
  // The references stay valid because this coroutine is suspended until the pool job ends. A field
  // without a value leaves the session's own setting alone, and the provider and choice are
  // applied only as a pair.
  auto apply = [&session, &route] {
    if (route.model) session.set_model(*route.model);
    if (route.auth_provider && route.auth_choice) session.set_auth_choice(*route.auth_provider, *route.auth_choice);
    if (route.thinking) session.set_thinking(*route.thinking);
  };
  co_await detail::on_pool(std::move(apply));
  auto send = rd::send_message(session, std::move(prompt), std::move(attachment_paths));
  auto detail = co_await std::move(send);
  co_return std::move(detail.messages);
}

// Walks backwards, so the newest assistant message with visible text wins: after "Done" and then "
// ", the answer is "Done". Gives nothing when no assistant message has text.
std::optional<rd::DesktopChatMessage> last_answer(const std::vector<rd::DesktopChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && !core::text::trim(it->text).empty()) return *it;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<DesktopChatTurnSnapshot> run_agent_prompt_once(const DesktopChatManager& manager, fs::path cwd,
                                                               std::string prompt,
                                                               std::vector<std::string> attachment_paths,
                                                               AgentRunRoute route) {
  auto created = co_await create_execution_session(manager, cwd);
  const std::string id = std::move(created.first);
  SharedRuntimeSession session = std::move(created.second);
  DesktopChatTurnSnapshot initial = new_turn_snapshot(id, prompt, manager.now_ms());
  initial.status = "processing";
  initial.message.clear();
  const DesktopChatTurnHandle turn = DesktopChatTurnHandle::create(std::move(initial));

  // An exception becomes text here instead of leaving the function, so that the table entry and
  // the stored session are still cleaned up below.
  std::optional<std::string> failure;
  std::vector<rd::DesktopChatMessage> messages;
  {
    auto runtime = co_await session->lock();
    try {
      auto run = run_in_session(*runtime, route, prompt, std::move(attachment_paths));
      messages = co_await std::move(run);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    update_turn(turn, mutation::MarkFailed{*failure}, manager.now_ms());
  } else {
    update_turn(turn, mutation::AgentPromptComplete{desktop_task_tools_from_messages(messages), last_answer(messages)},
                manager.now_ms());
  }

  {
    // The table entry goes before the stored session is deleted, so a lookup by id can't hand out
    // a session whose stored data is already gone.
    auto table = co_await manager.sessions->lock();
    table->erase(id);
  }
  session.reset();
  // A failed deletion doesn't spoil the finished turn; the session stays behind until a later
  // process sweeps the folder.
  auto remove = [id] {
    try {
      rd::delete_session_forever(id);
    } catch (const std::exception&) {
    }
  };
  co_await detail::on_pool(std::move(remove));
  co_return snapshot_turn(turn);
}

asio::awaitable<DesktopChatTurnSnapshot> desktop_shape_agent_draft(const DesktopChatManager& manager,
                                                                   std::string prompt,
                                                                   std::optional<DesktopAgentModelRouting> routing) {
  auto folder = [] { return agent_session_cwd("shape-agent-creator", "shape-agent-draft"); };
  const fs::path cwd = co_await detail::on_pool(std::move(folder));
  // Without a routing both routes are empty, so the session keeps its own settings and no second
  // run follows.
  const DesktopAgentModelRouting given = routing.value_or(DesktopAgentModelRouting{});
  const AgentRunRoute primary = primary_route(given), fallback = fallback_route(given);
  // The prompt is copied here because the fallback run may still need it; that run can then take
  // it by move.
  auto first_run = run_agent_prompt_once(manager, cwd, prompt, {}, primary);
  DesktopChatTurnSnapshot first = co_await std::move(first_run);
  // The fallback starts over in a new session with the same prompt, and only its snapshot is
  // returned; the first failure is dropped.
  if (!should_try_agent_fallback(first.succeeded, primary, fallback)) co_return first;
  auto second_run = run_agent_prompt_once(manager, cwd, std::move(prompt), {}, fallback);
  co_return co_await std::move(second_run);
}

}  // namespace tamsu::desktop::chat::agent_prompt_runner
