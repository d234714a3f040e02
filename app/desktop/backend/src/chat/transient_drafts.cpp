/*
 * Keeps one draft runtime in the manager's session table under a fixed key and builds the chat
 * state that shows it. The state builder first obtains the runtime, which is created when absent,
 * then reads it under its own lock, and finally overwrites the fields that must look like a new
 * session. Failures to create the runtime or read its detail leave as ChatError.
 */
#include "tamsu/desktop/chat/transient_drafts.hpp"

#include <exception>
#include <string>
#include <utility>

#include "pool.hpp"
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"

namespace tamsu::desktop::chat {

asio::awaitable<SharedRuntimeSession> ensure_transient_draft_runtime(const DesktopChatManager& manager,
                                                                     std::filesystem::path cwd) {
  const std::string key(kTransientDraftSessionId);
  if (auto loaded = co_await find_loaded_session(manager, key)) co_return loaded;
  std::optional<rd::DesktopRuntimeSession> created;
  try {
    auto create = rd::DesktopRuntimeSession::create_new(cwd);
    created.emplace(co_await std::move(create));
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
  // Done while the runtime still belongs to this call alone, so its lock is not needed.
  attach_cloud_scheduled_task_runtime_for_session(*created, std::nullopt);
  SharedRuntimeSession fresh = share_runtime_session(std::move(*created));
  auto table = co_await manager.sessions->lock();
  // The table was not locked during creation, so two callers can both arrive here. The first entry
  // stays, the later runtime is discarded, and both callers get the one in the table.
  auto [it, inserted] = table->try_emplace(key, std::move(fresh));
  co_return it->second;
}

asio::awaitable<DesktopChatState> build_transient_draft_chat_state(
    const DesktopChatManager& manager, std::filesystem::path cwd, std::vector<rd::DesktopChatSessionSummary> sessions,
    std::vector<rd::DesktopChatProjectGroup> projects, std::vector<rd::DesktopChatModelOption> model_options,
    std::optional<ProfileReads> reads) {
  SharedRuntimeSession draft = co_await ensure_transient_draft_runtime(manager, cwd);
  DesktopChatState state;
  {
    auto runtime = co_await draft->lock();
    try {
      auto read = [&runtime] { return runtime->detail(); };
      state.active_session = co_await detail::on_pool(std::move(read));
    } catch (const std::exception& e) {
      throw ChatError(e.what());
    }
    state.local_agent = reads ? rd::agent_profile_of(*runtime, reads->global, reads->auth) : runtime->agent_profile();
    state.slash_commands = runtime->slash_commands();
  }
  auto& d = state.active_session;
  // The draft carries the fixed key instead of the runtime's own id, and it appears empty whatever
  // messages the runtime reported.
  d.id = std::string(kTransientDraftSessionId);
  d.title = "New session";
  d.subtitle.clear();
  d.updated_at_label = "Draft";
  d.messages.clear();
  d.message_count = 0;
  d.draft = true;
  state.cwd = rd::display_path(cwd);
  state.active_session_id = std::string(kTransientDraftSessionId);
  state.sessions = std::move(sessions);
  state.projects = std::move(projects);
  state.model_options = std::move(model_options);
  co_return state;
}

}  // namespace tamsu::desktop::chat
