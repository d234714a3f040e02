// Hiding, moving, forking and deleting chat sessions.

#include <utility>

#include "session_command_support.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/canonical_fork.hpp"
#include "tamsu/desktop/canonical_sessions/commands/lifecycle.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/chat/chat_state.hpp"
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/session_actions.hpp"
#include "tamsu/desktop/chat/session_commands.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"

namespace tamsu::desktop::chat {

namespace fs = std::filesystem;
namespace lifecycle = canonical_sessions::commands::lifecycle;
using detail::on_pool_as_sentence;

namespace {

// chat_cwd runs on the pool rather than on the caller's executor, and a failure there arrives as a
// ChatError.
asio::awaitable<fs::path> working_folder() {
  auto cwd = [] { return chat_cwd(); };
  co_return co_await on_pool_as_sentence(std::move(cwd));
}

// The id is copied into the job, so nothing on the pool points back at the caller. Callers go on
// with the target's session_id rather than their raw argument, and its exists_locally and
// exists_canonically flags decide which stores they touch.
asio::awaitable<session_actions::SessionActionTarget> action_target(std::string session_id) {
  auto resolve = [session_id] { return session_actions::resolve_existing_session_action_target(session_id); };
  co_return co_await on_pool_as_sentence(std::move(resolve));
}

// Picks the session to show once the one acted on is gone. Call it after the hide or delete, so
// that the choice is made on the changed store.
asio::awaitable<std::string> fallback_target(fs::path cwd, std::optional<std::string> preferred) {
  auto resolve = [cwd, preferred] { return session_actions::resolve_session_action_fallback_target(cwd, preferred); };
  co_return co_await on_pool_as_sentence(std::move(resolve));
}

// Drops the runtime from the table without touching stored data; an id that isn't loaded changes
// nothing. The manager comes by reference, so await this at once, while the caller's own copy is
// alive.
asio::awaitable<void> unload(const DesktopChatManager& manager, std::string id) {
  auto table = co_await manager.sessions->lock();
  table->erase(id);
}

// The interface's active session unless it is the one acted on.
std::optional<std::string> preferred_after(const std::optional<std::string>& active, const std::string& target) {
  // With active "a" and target "b" the result is "a". With active "b" and target "b", or with no
  // active session, it is empty and the fallback gets no preference.
  if (active && *active != target) return active;
  return std::nullopt;
}

}  // namespace

void write_json(core::json::Writer& w, const DesktopChatForkSessionResult& v) {
  // The state object is written by its own overload, which has to follow its key directly. The
  // remaining fields come after it in this fixed order.
  w.begin_object().key("state");
  write_json(w, v.state);
  w.key("forkedSessionId").string(v.forked_session_id).key("sourceSessionId").string(v.source_session_id);
  w.key("sourceMessageId").string(v.source_message_id).key("selectedText").string(v.selected_text);
  w.key("canonicalOnly").boolean(v.canonical_only).end_object();
}

// Refusals come first and changes after them, so a refused call leaves both stores and the session
// table as they were. The answer is the state for whichever session is shown next.
asio::awaitable<DesktopChatState> desktop_chat_archive_session(DesktopChatManager manager, std::string session_id,
                                                               std::optional<std::string> active_session_id) {
  const fs::path cwd = co_await working_folder();
  // The trimmed id serves this prefix test alone; the resolver below gets the id as it came.
  if (is_agent_builder_session_id(core::text::trim(session_id))) {
    throw ChatError("Discard Agent Builder drafts from Tamsu Factory.");
  }
  const auto target = co_await action_target(session_id);
  // Asked with the resolved id, since that is the id the steps below act on. It has to come before
  // the unload, which takes the session out of the table.
  if (co_await session_has_running_turn(manager, target.session_id)) {
    throw ChatError("Stop the running task before hiding this session.");
  }
  // A session can exist locally, canonically or in both places, so the two flags are tested
  // independently and both branches may run.
  if (target.exists_locally) {
    auto hide = [id = target.session_id] { rd::hide_session(id); };
    co_await on_pool_as_sentence(std::move(hide));
  }
  co_await unload(manager, target.session_id);
  if (target.exists_canonically) {
    auto archive = [id = target.session_id] { return lifecycle::archive_session(id); };
    // archive_session reports failure in its result, so plain on_pool is used and the error is
    // turned into a ChatError on the next line. By then the local hide and the unload have already
    // taken effect and are not rolled back.
    auto archived = co_await detail::on_pool(std::move(archive));
    if (!archived.ok()) throw ChatError(archived.error());
  }
  // The session just hidden is not passed on as the preference, even when the interface still has
  // it active.
  auto next = fallback_target(cwd, preferred_after(active_session_id, target.session_id));
  std::string shown = co_await std::move(next);
  auto build = build_chat_state(manager, cwd, std::move(shown));
  co_return co_await std::move(build);
}

// Registers the project folder, unloads the session, then moves it in the store. The state
// returned is for the same session, so no fallback is chosen here.
asio::awaitable<DesktopChatState> desktop_chat_move_session_to_project(DesktopChatManager manager,
                                                                       std::string session_id,
                                                                       std::string project_root) {
  const fs::path cwd = co_await working_folder();
  if (is_agent_builder_session_id(core::text::trim(session_id))) {
    throw ChatError("Agent Builder conversations stay with their private draft.");
  }
  const auto target = co_await action_target(session_id);
  if (co_await session_has_running_turn(manager, target.session_id)) {
    throw ChatError("Stop the running task before moving this session.");
  }
  // A session known only canonically stops here, before any project is registered.
  if (!target.exists_locally) throw ChatError("Only local chat sessions can be moved to a project.");
  // The folder is resolved against the working folder and registered in one job. That same
  // resolved path is handed back, so the move below uses exactly what was registered.
  auto register_folder = [cwd, project_root] {
    fs::path folder = session_actions::resolve_project_root_input(cwd, project_root);
    (void)rd::register_project(folder, std::nullopt);
    return folder;
  };
  const fs::path folder = co_await on_pool_as_sentence(std::move(register_folder));
  // Unloading before the move means a later load resumes the session from the store instead of
  // finding the runtime that was loaded before it moved.
  co_await unload(manager, target.session_id);
  auto move = [id = target.session_id, folder] { rd::move_session_to_project(id, folder); };
  co_await on_pool_as_sentence(std::move(move));
  auto build = build_chat_state(manager, cwd, target.session_id);
  co_return co_await std::move(build);
}

// Forks in the store first, then resumes the fork as a runtime, puts it in the table and builds
// the state around it. The source session's table entry is left alone.
asio::awaitable<DesktopChatForkSessionResult> desktop_chat_fork_session_from_message(DesktopChatManager manager,
                                                                                     std::string session_id,
                                                                                     std::string message_entry_id) {
  // These trimmed copies replace the raw arguments from here on, so an id of blanks counts as
  // empty and is refused.
  const std::string source(core::text::trim(session_id));
  const std::string entry(core::text::trim(message_entry_id));
  if (source.empty()) throw ChatError("Source session id is required");
  if (entry.empty()) throw ChatError("Source message id is required");
  if (source == kTransientDraftSessionId) throw ChatError("Save the draft session before forking from it.");
  if (is_agent_builder_session_id(source)) throw ChatError("Agent Builder conversations cannot be forked.");
  const fs::path cwd = co_await working_folder();

  // Runs whole on the pool and picks one of two routes. A message with a canonical counterpart is
  // forked from the canonical session into a local chat; without one the local store forks its own
  // entry.
  auto fork = [source, entry, cwd]() -> rd::DesktopForkSessionOutcome {
    auto mirror = canonical_sessions::desktop_sync::canonical_session_message_id_for_entry(source, entry);
    if (!mirror.ok()) throw ChatError(mirror.error());
    // The result wraps an optional: a failed lookup has thrown above, and an empty value means
    // there is no canonical message for this entry. That is why the id itself is read with a
    // double dereference.
    if (*mirror) {
      auto forked = canonical_sessions::canonical_fork::fork_canonical_session_into_local_chat(source, **mirror, entry,
                                                                                               rd::display_path(cwd));
      if (!forked.ok()) throw ChatError(forked.error());
      return std::move(*forked);
    }
    // Checked on the local route only, because a canonical source need not exist in the local
    // store.
    if (!session_exists_globally(source)) throw ChatError("Session not found: " + source);
    return rd::fork_session_from_message(source, entry);
  };
  const rd::DesktopForkSessionOutcome outcome = co_await on_pool_as_sentence(std::move(fork));
  const std::string forked_id = outcome.fork.session_id;

  // Declared outside the try block so the runtime outlives it; the block is there only to turn a
  // failed resume into a ChatError.
  std::optional<rd::DesktopRuntimeSession> resumed;
  try {
    auto resume =
        rd::DesktopRuntimeSession::resume(outcome.fork.cwd.empty() ? cwd : fs::path(outcome.fork.cwd), forked_id);
    resumed.emplace(co_await std::move(resume));
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
  // Attached before the runtime enters the table, so whoever finds it there finds it already set
  // up.
  attach_cloud_scheduled_task_runtime_for_session(*resumed, std::nullopt);
  {
    // The inner scope gives the table lock back before the state is built.
    auto table = co_await manager.sessions->lock();
    table->insert_or_assign(forked_id, share_runtime_session(std::move(*resumed)));
  }
  auto build = build_chat_state(manager, cwd, forked_id);
  DesktopChatForkSessionResult result;
  result.state = co_await std::move(build);
  result.forked_session_id = forked_id;
  result.source_session_id = outcome.fork.source_session_id;
  // The outcome's own message id wins when it has one; otherwise the entry id that was forked from
  // is reported.
  result.source_message_id = outcome.fork_message_id.value_or(outcome.fork.fork_entry_id);
  co_return result;
}

// Same order as hiding, with one more step: the session's finished turns are forgotten too. Local
// and canonical copies are removed separately, each only if the target says it exists.
asio::awaitable<DesktopChatState> desktop_chat_delete_session_forever(DesktopChatManager manager,
                                                                      std::string session_id,
                                                                      std::optional<std::string> active_session_id) {
  const fs::path cwd = co_await working_folder();
  if (is_agent_builder_session_id(core::text::trim(session_id))) {
    throw ChatError("Discard Agent Builder drafts from Tamsu Factory.");
  }
  const auto target = co_await action_target(session_id);
  if (co_await session_has_running_turn(manager, target.session_id)) {
    throw ChatError("Stop the running task before deleting this session.");
  }
  {
    auto turns = co_await manager.turns->lock();
    // A running turn was refused above, so this clears what remains of earlier turns. The turns
    // table is locked first and each turn's mutex inside it, the same order
    // retain_active_or_running_sessions uses; keep it that way to avoid a deadlock.
    std::erase_if(*turns, [&](const auto& entry) {
      std::lock_guard lock(entry.second.state->mutex);
      return entry.second.state->snapshot.session_id == target.session_id;
    });
  }
  // The runtime leaves the table before its stored data goes, so a lookup can't hand out a session
  // that is being deleted.
  co_await unload(manager, target.session_id);
  if (target.exists_locally) {
    auto remove = [id = target.session_id] { rd::delete_session_forever(id); };
    co_await on_pool_as_sentence(std::move(remove));
  }
  if (target.exists_canonically) {
    auto remove = [id = target.session_id] { return lifecycle::delete_session(id); };
    // As with archiving, failure comes back in the result. The local copy is already gone when
    // this runs, so an error here reports a delete that is half done.
    auto removed = co_await detail::on_pool(std::move(remove));
    if (!removed.ok()) throw ChatError(removed.error());
  }
  auto next = fallback_target(cwd, preferred_after(active_session_id, target.session_id));
  std::string shown = co_await std::move(next);
  auto build = build_chat_state(manager, cwd, std::move(shown));
  co_return co_await std::move(build);
}

}  // namespace tamsu::desktop::chat
