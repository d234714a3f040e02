// Opening, creating and reading chat sessions, renaming them and changing
// their model or thinking level.

#include "tamsu/desktop/chat/session_commands.hpp"

#include <utility>

#include "session_command_support.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/side_sessions.hpp"
#include "tamsu/desktop/chat/chat_state.hpp"
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/session_actions.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/transient_drafts.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"

namespace tamsu::desktop::chat {

namespace fs = std::filesystem;
using detail::loaded_or_unavailable;
using detail::on_pool_as_sentence;
using detail::with_runtime;

namespace {

// The folder lookup is a blocking step, so it runs on the pool and fails as a ChatError.
asio::awaitable<fs::path> working_folder() {
  auto cwd = [] { return chat_cwd(); };
  co_return co_await on_pool_as_sentence(std::move(cwd));
}

// create_new is awaited directly instead of being run as a pool job, so its exceptions are turned
// into ChatError by hand here.
asio::awaitable<rd::DesktopRuntimeSession> new_runtime(fs::path cwd) {
  try {
    auto create = rd::DesktopRuntimeSession::create_new(std::move(cwd));
    co_return co_await std::move(create);
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

// Replaces a runtime already stored under the id. Callers insert last, when the runtime is stored
// and set up.
asio::awaitable<void> insert_runtime(const DesktopChatManager& manager, std::string id, SharedRuntimeSession runtime) {
  auto table = co_await manager.sessions->lock();
  table->insert_or_assign(std::move(id), std::move(runtime));
}

// The id of a new independent session, stored, with its canonical side session.
asio::awaitable<std::string> create_independent_session(const DesktopChatManager& manager, const fs::path& cwd,
                                                        std::optional<std::string> source_session_id) {
  // Creates the runtime, stores it, sets up the side session, attaches the cloud task runtime and
  // only then fills the table. A failure on the way leaves no table entry behind.
  auto created = new_runtime(cwd);
  rd::DesktopRuntimeSession runtime = co_await std::move(created);
  // Capturing the local by reference works because this coroutine stays suspended, with the
  // runtime in its frame, until the job is done.
  auto store = [&runtime] { runtime.materialize_session(); };
  co_await on_pool_as_sentence(std::move(store));
  // Copied out now, since the runtime is moved away before the id is last used.
  std::string id = runtime.setup.session_id;
  auto side = [id, source_session_id, folder = rd::display_path(cwd)] {
    return canonical_sessions::side_sessions::initialize_private_side_session(id, source_session_id, folder);
  };
  auto initialized = co_await detail::on_pool(std::move(side));
  // The side session reports failure in its result, not by throwing. The local session has been
  // stored by this point.
  if (!initialized.ok()) throw ChatError(initialized.error());
  attach_cloud_scheduled_task_runtime_for_session(runtime, std::nullopt);
  co_await insert_runtime(manager, id, share_runtime_session(std::move(runtime)));
  co_return id;
}

// The draft stored and moved under its own id; the key is free again.
asio::awaitable<std::string> materialize_transient_draft_runtime(const DesktopChatManager& manager,
                                                                 const fs::path& cwd) {
  // Gives the runtime kept under the transient key, creating it if needed, so this also works when
  // no draft was prepared beforehand.
  SharedRuntimeSession draft = co_await ensure_transient_draft_runtime(manager, cwd);
  auto store = [](rd::DesktopRuntimeSession& runtime) {
    runtime.materialize_session();
    return runtime.setup.session_id;
  };
  // with_runtime holds the runtime's lock just for this job. It is released before the table lock
  // is taken below, so the two are not held together.
  const std::string id = co_await with_runtime(draft, std::move(store));
  auto table = co_await manager.sessions->lock();
  auto it = table->find(std::string(kTransientDraftSessionId));
  // The table was unlocked while the draft was being stored, so the key may by now hold a newer
  // draft. Comparing the pointers removes only the one that was stored here.
  if (it != table->end() && it->second == draft) table->erase(it);
  table->insert_or_assign(id, std::move(draft));
  co_return id;
}

}  // namespace

// The requested id is a wish: loading may settle on another session, and the state is built around
// the id that comes back.
asio::awaitable<DesktopChatState> desktop_chat_state(DesktopChatManager manager,
                                                     std::optional<std::string> active_session_id) {
  const fs::path cwd = co_await working_folder();
  auto resolve = ensure_loaded_session(manager, cwd, std::move(active_session_id));
  std::string active = co_await std::move(resolve);
  auto build = build_chat_state(manager, cwd, std::move(active));
  co_return co_await std::move(build);
}

// Makes sure the transient draft's runtime is loaded ahead of use. The runtime itself is not
// needed here, so it is dropped.
asio::awaitable<void> desktop_chat_prepare_draft_session(DesktopChatManager manager) {
  const fs::path cwd = co_await working_folder();
  auto ensure = ensure_transient_draft_runtime(manager, cwd);
  (void)co_await std::move(ensure);
}

asio::awaitable<DesktopChatState> desktop_chat_new_session(DesktopChatManager manager, bool independent,
                                                           std::optional<std::string> source_session_id) {
  const fs::path cwd = co_await working_folder();
  std::string id;
  // An independent session gets a fresh runtime and a canonical side session. The other route
  // turns the current draft into a stored session and has no use for source_session_id.
  if (independent) {
    auto create = create_independent_session(manager, cwd, std::move(source_session_id));
    id = co_await std::move(create);
  } else {
    auto store = materialize_transient_draft_runtime(manager, cwd);
    id = co_await std::move(store);
  }
  auto build = build_chat_state(manager, cwd, std::move(id));
  co_return co_await std::move(build);
}

asio::awaitable<DesktopChatState> desktop_chat_new_project_session(DesktopChatManager manager, std::string project_root,
                                                                   std::optional<std::string> title) {
  const fs::path cwd = co_await working_folder();
  // Resolving and registering share one job, and the resolved path is used both to create the
  // runtime and to place the session in the project.
  auto register_folder = [cwd, project_root] {
    fs::path folder = session_actions::resolve_project_root_input(cwd, project_root);
    (void)rd::register_project(folder, std::nullopt);
    return folder;
  };
  const fs::path folder = co_await on_pool_as_sentence(std::move(register_folder));
  auto created = new_runtime(folder);
  rd::DesktopRuntimeSession runtime = co_await std::move(created);
  attach_cloud_scheduled_task_runtime_for_session(runtime, std::nullopt);
  // The order matters: the session is stored first, so that the naming and the move act on one
  // that exists in the store. The references hold while the coroutine waits for the job.
  auto store = [&runtime, &title, &folder] {
    runtime.materialize_session();
    // A title of "  Plan " is set as "Plan"; a title of blanks is treated like none.
    if (title && !core::text::trim(*title).empty()) runtime.set_auto_name(core::text::trim(*title));
    rd::move_session_to_project(runtime.setup.session_id, folder);
    return runtime.setup.session_id;
  };
  const std::string id = co_await on_pool_as_sentence(std::move(store));
  // The id was returned by the job above, so moving the runtime here doesn't affect it.
  co_await insert_runtime(manager, id, share_runtime_session(std::move(runtime)));
  auto build = build_chat_state(manager, cwd, id);
  co_return co_await std::move(build);
}

// Reading the detail of an unknown id may create the session, since the explicit loader doesn't
// fall back to another one.
asio::awaitable<rd::DesktopChatSessionDetail> desktop_chat_session_detail(DesktopChatManager manager,
                                                                          std::string session_id) {
  const fs::path cwd = co_await working_folder();
  auto resolve = ensure_loaded_or_create_explicit_session(manager, cwd, std::move(session_id));
  const std::string id = co_await std::move(resolve);
  // Looked up again because the table was unlocked in between; a session dropped meanwhile gives
  // "Session is unavailable".
  SharedRuntimeSession runtime = co_await loaded_or_unavailable(manager, id);
  auto read = [](rd::DesktopRuntimeSession& r) { return r.detail(); };
  co_return co_await with_runtime(runtime, std::move(read));
}

// Uses the loaded runtime when there is one and otherwise loads an existing local session. Unlike
// the detail command, it does not create a session for an unknown id.
asio::awaitable<DesktopChatState> desktop_chat_rename_session(DesktopChatManager manager, std::string session_id,
                                                              std::string name) {
  const fs::path cwd = co_await working_folder();
  const std::string id(core::text::trim(session_id));
  // The draft key is refused too, as the draft has no stored session to name yet.
  if (id.empty() || id == kTransientDraftSessionId) throw ChatError("Session not found");
  SharedRuntimeSession runtime = co_await find_loaded_session(manager, id);
  if (!runtime) {
    auto target = [id] { return session_actions::resolve_existing_session_action_target(id); };
    const auto found = co_await on_pool_as_sentence(std::move(target));
    // A session that exists only canonically can't be renamed through this path.
    if (!found.exists_locally) throw ChatError("Session is unavailable");
    auto resolve = ensure_loaded_session(manager, cwd, id);
    // ensure_loaded_session falls back to the first listed session when it can't find the
    // requested one. Without this comparison the new name could land on that other session.
    if (co_await std::move(resolve) != id) throw ChatError("Session is unavailable");
    runtime = co_await loaded_or_unavailable(manager, id);
  }
  auto rename = [name](rd::DesktopRuntimeSession& r) { r.set_name(name); };
  // The runtime's lock is held for the change, so it doesn't overlap other work done under that
  // lock.
  co_await with_runtime(runtime, std::move(rename));
  auto build = build_chat_state(manager, cwd, id);
  co_return co_await std::move(build);
}

// Changes the model, the thinking level or both. A stored session must have no running turn, while
// the draft skips that check.
asio::awaitable<DesktopChatState> desktop_chat_update_session_config(DesktopChatManager manager, std::string session_id,
                                                                     std::optional<std::string> model,
                                                                     std::optional<std::string> thinking) {
  const fs::path cwd = co_await working_folder();
  auto resolve = ensure_loaded_or_create_explicit_session(manager, cwd, std::move(session_id));
  const std::string id = co_await std::move(resolve);
  // Tested on the id the loader returned. A builder session that can't be found has already failed
  // inside the loader with a message of its own.
  if (is_agent_builder_session_id(id)) {
    throw ChatError("Agent Builder uses the authenticated runtime default and a fixed safety profile.");
  }
  const bool draft = id == kTransientDraftSessionId;
  if (!draft && co_await session_has_running_turn(manager, id)) {
    throw ChatError("Stop the running task before changing this session's model or thinking level.");
  }
  SharedRuntimeSession runtime;
  // For the draft key the loader just returns the key without loading anything, so the draft's
  // runtime has to be ensured here.
  if (draft) {
    auto ensure = ensure_transient_draft_runtime(manager, cwd);
    runtime = co_await std::move(ensure);
  } else {
    runtime = co_await loaded_or_unavailable(manager, id);
  }
  // A stored session gets both optionals in one call, empty ones included. On the draft only the
  // given values are set: with a model and no thinking level, set_model runs and the thinking
  // level stays as it was.
  auto change = [draft, model, thinking](rd::DesktopRuntimeSession& r) {
    if (!draft) {
      r.set_explicit_config(model, thinking);
      return;
    }
    if (model) r.set_model(*model);
    if (thinking) r.set_thinking(*thinking);
  };
  co_await with_runtime(runtime, std::move(change));
  auto build = build_chat_state(manager, cwd, id);
  co_return co_await std::move(build);
}

}  // namespace tamsu::desktop::chat
