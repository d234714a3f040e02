#include "tamsu/desktop/chat/chat_state.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "pool.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync.hpp"
#include "tamsu/desktop/chat/canonical_sync.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/desktop/chat/local_model_options.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/transient_drafts.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/credentials/loaded_store.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/runtime/desktop/shared_reads.hpp"

namespace tamsu::desktop::chat {

namespace {

using Summaries = std::vector<rd::DesktopChatSessionSummary>;

// What one state reads of the stores and the files it is built from.
struct StateReads {
  core::settings::Settings global;
  std::shared_ptr<const runtime::login::AuthStore> auth;
  Summaries sessions;
  std::vector<rd::DesktopChatProjectGroup> projects;
  // The store rows both listings were made from, for the mirror.
  std::vector<session::SessionRow> rows;
};

// A blocking read, its failure as the chat engine's sentence.
template <class F>
auto read_on_pool(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await detail::on_pool(std::move(job));
  } catch (const ChatError&) {
    throw;
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

bool listed(const Summaries& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
}

asio::awaitable<void> mirror_into_canonical(const DesktopChatManager& manager, const DesktopChatState& state,
                                            const StateReads& reads) {
  const std::string& active = state.active_session_id;
  const bool draft = active == kTransientDraftSessionId;
  if (!draft && is_internal_runtime_session_id(active)) co_return;
  bool running = false;
  if (!draft) running = co_await session_has_running_turn(manager, active);
  // A group chat is not mirrored: the sync asks that on its own connection.
  auto sync = [&state, &reads, draft, running]() -> canonical_sessions::Result<void> {
    namespace mirror = canonical_sessions::desktop_sync;
    const mirror::SyncReads given{&reads.global, &reads.rows, !draft};
    if (draft) return mirror::sync_desktop_chat_state(state, given);
    return mirror::sync_desktop_chat_state(desktop_state_for_canonical_sync(state, running), given);
  };
  auto synced = co_await detail::on_pool(std::move(sync));
  if (!synced.ok()) {
    std::fprintf(stderr, "Unable to sync desktop chat into canonical sessions: %s\n", synced.error().c_str());
  }
}

}  // namespace

asio::awaitable<DesktopChatState> build_chat_state(const DesktopChatManager& manager, std::filesystem::path cwd,
                                                   std::string active_id,
                                                   runtime::live_models::LiveModelOrigins origins) {
  using namespace asio::experimental::awaitable_operators;
  // The catalogue and the project groups are read in one job over one
  // store connection; neither depends on the model choices between them.
  // The global settings and the credential file are read there once for
  // the whole state rather than by each step that needs them.
  auto lists = [cwd] {
    StateReads read;
    auto global = rd::read_global_settings_and_auth();
    read.global = std::move(global.global);
    read.auth = std::move(global.auth);
    rd::use_sessions_db(read.global, [&](session::sqlite::Connection& conn) {
      read.sessions = rd::list_session_summaries(conn, cwd, &read.rows);
      read.projects = rd::list_project_groups(conn, &read.rows);
    });
    return read;
  };
  // The local servers are read meanwhile: the model choices depend on none
  // of it but the credentials, which join them once both are in.
  auto listing = read_on_pool(std::move(lists));
  auto local = model_options::read_model_options_with_local_runtime(cwd, std::move(origins));
  auto both = co_await (std::move(listing) && std::move(local));
  StateReads reads = std::move(std::get<0>(both));
  Summaries sessions = std::move(reads.sessions);
  std::vector<rd::DesktopChatProjectGroup> projects = std::move(reads.projects);
  // The catalogue has judged its own sessions: a blank one stays hidden
  // even when a loaded runtime of it would name itself anew.
  std::set<std::string> catalogued;
  for (const auto& summary : sessions) catalogued.insert(summary.id);
  std::erase_if(sessions, is_blank_draft_summary);
  runtime::desktop::ModelListFailures list_failures = std::get<1>(both).list_failures;
  auto options = model_options::model_options_from_reads(std::move(std::get<1>(both)), reads.auth);
  auto model_options = co_await std::move(options);
  for (auto& group : projects) std::erase_if(group.sessions, is_blank_draft_summary);

  DesktopChatState state;
  if (active_id == kTransientDraftSessionId) {
    auto draft = build_transient_draft_chat_state(manager, cwd, std::move(sessions), std::move(projects),
                                                  std::move(model_options), ProfileReads{reads.global, *reads.auth});
    state = co_await std::move(draft);
  } else {
    SharedRuntimeSession active;
    {
      auto table = co_await manager.sessions->lock();
      auto found = table->find(active_id);
      if (found == table->end()) {
        std::optional<rd::DesktopRuntimeSession> resumed;
        try {
          auto resume = resume_desktop_runtime(cwd, active_id);
          resumed.emplace(co_await std::move(resume));
        } catch (const ChatError&) {
          throw;
        } catch (const std::exception& e) {
          throw ChatError(e.what());
        }
        found = table->emplace(active_id, share_runtime_session(std::move(*resumed))).first;
      }
      active = found->second;
    }
    if (!active) throw ChatError("Active session is unavailable");
    {
      auto runtime = co_await active->lock();
      auto read = [&runtime, &reads] { return runtime->detail(reads.auth.get()); };
      state.active_session = co_await read_on_pool(std::move(read));
      state.local_agent = rd::agent_profile_of(*runtime, reads.global, *reads.auth);
      state.slash_commands = runtime->slash_commands();
    }
    if (!catalogued.contains(active_id) && !listed(sessions, active_id) && !state.active_session.project &&
        !is_internal_runtime_session_id(active_id)) {
      auto runtime = co_await active->lock();
      auto read = [&runtime] { return runtime->summary(); };
      auto summary = co_await read_on_pool(std::move(read));
      if (!is_blank_draft_summary(summary)) sessions.insert(sessions.begin(), std::move(summary));
    }
    std::vector<std::pair<std::string, SharedRuntimeSession>> loaded;
    {
      auto table = co_await manager.sessions->lock();
      loaded.assign(table->begin(), table->end());
    }
    for (auto& [id, handle] : loaded) {
      if (is_cloud_agent_session_id(id) || is_agent_builder_session_id(id) || catalogued.contains(id) ||
          listed(sessions, id)) {
        continue;
      }
      auto runtime = co_await handle->lock();
      auto read_detail = [&runtime, &reads] { return runtime->detail(reads.auth.get()); };
      auto other = co_await read_on_pool(std::move(read_detail));
      if (other.project) continue;
      auto read_summary = [&runtime] { return runtime->summary(); };
      auto summary = co_await read_on_pool(std::move(read_summary));
      if (!is_blank_draft_summary(summary)) sessions.push_back(std::move(summary));
    }
    state.cwd = rd::display_path(cwd);
    state.active_session_id = active_id;
    state.sessions = std::move(sessions);
    state.projects = std::move(projects);
    state.model_options = std::move(model_options);
  }
  state.model_list_failures = std::move(list_failures);
  co_await mirror_into_canonical(manager, state, reads);
  co_await retain_active_or_running_sessions(manager, active_id);
  co_return state;
}

}  // namespace tamsu::desktop::chat
