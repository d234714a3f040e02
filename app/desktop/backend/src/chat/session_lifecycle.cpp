/*
 * Loads session runtimes into the manager's table on demand, resuming stored sessions or creating
 * ones with a given id, and drops those no longer needed. A load looks in the table, waits on a
 * per-session gate, looks again, and then resumes or creates and inserts, so that parallel loads
 * of one id end with one runtime. The gate is taken before the table lock and never under it. A
 * new session may first be filled with history from its canonical copy. Store access runs on the
 * pool, and errors with a message are passed on as ChatError.
 */
#include "tamsu/desktop/chat/session_lifecycle.hpp"

#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pool.hpp"
#include "tamsu/core/text/case.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/canonical_seed.hpp"
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"
#include "tamsu/desktop/chat/agent_builder/storage.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"
#include "tamsu/desktop/chat/error.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"

namespace tamsu::desktop::chat {

namespace text = core::text;

namespace {

// The error's own sentence as the chat engine's failure.
[[noreturn]] void rethrow_as_sentence() {
  // Rethrows the exception being handled, so call this only from inside a catch block; with none
  // active, a bare throw ends the program. A ChatError passes unchanged, and one not derived from
  // std::exception also goes on as it is.
  try {
    throw;
  } catch (const ChatError&) {
    throw;
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

// Lists the sessions for the working folder. A session missing from this list may still exist
// elsewhere in the store, which is why callers go on to ask exists_globally.
asio::awaitable<std::vector<rd::DesktopChatSessionSummary>> list_summaries(std::filesystem::path cwd) {
  try {
    auto list = [cwd] { return rd::list_session_summaries(cwd); };
    co_return co_await detail::on_pool(std::move(list));
  } catch (...) {
    rethrow_as_sentence();
  }
}

// Needs no conversion of its own, because session_exists_globally already turns failures into
// ChatError on the pool.
asio::awaitable<bool> exists_globally(std::string session_id) {
  auto check = [session_id] { return session_exists_globally(session_id); };
  co_return co_await detail::on_pool(std::move(check));
}

// Held while a load creates or resumes the session's runtime. Taken before the
// session table's lock, never while holding it.
asio::awaitable<tools::AsyncGate::Hold> hold_load_gate(const DesktopChatManager& manager,
                                                       const std::string& session_id) {
  std::shared_ptr<tools::AsyncGate> gate;
  {
    auto gates = co_await manager.load_gates->lock();
    // The map holds weak pointers, so a gate lives only as long as someone uses it. Sweeping the
    // expired ones on every call keeps the map from growing with each session ever loaded.
    std::erase_if(*gates, [](const auto& entry) { return entry.second.expired(); });
    // A new id gets an empty weak pointer, whose lock() is null, so a gate is created and
    // remembered. For a second load of the same id lock() finds the first one's gate, and both
    // queue on it.
    auto& slot = (*gates)[session_id];
    gate = slot.lock();
    if (!gate) {
      gate = tools::AsyncGate::create();
      slot = gate;
    }
  }
  // Waits after the map's lock is released, so a slow load of one session doesn't hold up loads of
  // others.
  auto acquiring = tools::AsyncGate::acquire_exclusive(std::move(gate));
  co_return co_await std::move(acquiring);
}

bool listed(const std::vector<rd::DesktopChatSessionSummary>& summaries, std::string_view id) {
  for (const auto& s : summaries) {
    if (s.id == id) return true;
  }
  return false;
}

// True means history was written to the store for this session, so a runtime created earlier has
// to be resumed to see it. Errors are thrown as ChatError inside the job, so plain on_pool is
// enough.
asio::awaitable<bool> seed_from_canonical(std::string session_id, std::filesystem::path cwd,
                                          canonical_sessions::canonical_seed::SeedModel model,
                                          std::string running_request) {
  auto seed = [session_id, folder = rd::display_path(cwd), model, running_request] {
    auto seeded = canonical_sessions::canonical_seed::seed_local_session_from_canonical(session_id, folder, model,
                                                                                        running_request);
    if (!seeded.ok()) throw ChatError(seeded.error());
    return *seeded;
  };
  co_return co_await detail::on_pool(std::move(seed));
}

}  // namespace

// A plain prefix test without trimming; callers holding raw input trim it first.
bool is_agent_builder_session_id(std::string_view session_id) {
  return session_id.starts_with(kAgentBuilderSessionPrefix);
}

bool is_cloud_agent_session_id(std::string_view session_id) { return session_id.starts_with(kCloudAgentSessionPrefix); }

bool is_internal_runtime_session_id(std::string_view session_id) {
  return is_cloud_agent_session_id(session_id) || is_agent_builder_session_id(session_id);
}

// One reason is enough to stay loaded: being active, being the transient draft, having a running
// turn, or belonging to the Agent Builder.
bool should_retain_desktop_session(std::string_view session_id, std::string_view active_session_id,
                                   const std::set<std::string>& running_session_ids) {
  return session_id == active_session_id || session_id == kTransientDraftSessionId ||
         running_session_ids.contains(std::string(session_id)) || is_agent_builder_session_id(session_id);
}

// A session with messages is not blank, whatever its title. Without messages, the draft flag or a
// placeholder title makes it blank.
bool is_blank_draft_summary(const rd::DesktopChatSessionSummary& summary) {
  if (summary.message_count != 0) return false;
  if (summary.draft) return true;
  const std::string_view title = text::trim(summary.title);
  // "Session" must match exactly, while "new session" matches in any ASCII case. So "NEW SESSION"
  // counts as blank, but "session" doesn't, as the names below don't include it either.
  if (title.empty() || title == "Session" || text::ascii_iequals(title, "new session")) return true;
  // Lowered once, so the names below match in any case: "My Agent" becomes "my agent" and counts
  // as blank.
  const std::string lowered = text::to_lower_full(title);
  return lowered == "my tamsu session" || lowered == "my agent session" || lowered == "my tamsu" ||
         lowered == "my agent" || lowered == "tamsu";
}

bool session_exists_globally(std::string_view session_id) {
  try {
    return rd::session_exists(session_id);
  } catch (...) {
    rethrow_as_sentence();
  }
}

// Builder sessions resume in their draft's own workspace with a builder profile and ignore cwd.
// Other sessions resume in cwd and get the cloud scheduled-task runtime attached.
asio::awaitable<rd::DesktopRuntimeSession> resume_desktop_runtime(std::filesystem::path cwd, std::string session_id) {
  if (is_agent_builder_session_id(session_id)) {
    // Kept outside the try block so the runtime can be returned after it.
    std::optional<rd::DesktopRuntimeSession> resumed;
    try {
      auto locate = [session_id] {
        const std::string draft = agent_builder::draft_id_from_session(session_id);
        const std::filesystem::path container = agent_builder::container_for_draft(draft);
        const std::filesystem::path workspace = container / "workspace";
        // Checked before the steps that change files, so a missing draft is reported without a
        // workspace being migrated or skills being written for it.
        if (!std::filesystem::is_regular_file(container / "builder.json")) {
          throw ChatError("Tamsu Factory draft is unavailable");
        }
        agent_builder::migrate_legacy_workspace(container, workspace);
        agent_builder::materialize_builder_skills(container);
        return std::make_pair(workspace, agent_builder::builder_profile(workspace));
      };
      auto [workspace, profile] = co_await detail::on_pool(std::move(locate));
      auto resuming = rd::DesktopRuntimeSession::resume_profiled(workspace, profile, session_id);
      resumed.emplace(co_await std::move(resuming));
    } catch (...) {
      rethrow_as_sentence();
    }
    // A builder session gets no cloud scheduled-task runtime.
    co_return std::move(*resumed);
  }
  std::optional<rd::DesktopRuntimeSession> resumed;
  try {
    auto resuming = rd::DesktopRuntimeSession::resume(std::move(cwd), session_id);
    resumed.emplace(co_await std::move(resuming));
  } catch (...) {
    rethrow_as_sentence();
  }
  // Done here, so callers that resume through this function must not attach it again.
  attach_cloud_scheduled_task_runtime_for_session(*resumed, std::nullopt);
  co_return std::move(*resumed);
}

// Returns the id that ended up loaded, which can differ from the one requested. A caller that
// needs that exact session has to compare the two.
asio::awaitable<std::string> ensure_loaded_session(const DesktopChatManager& manager, std::filesystem::path cwd,
                                                   std::optional<std::string> requested_session_id) {
  // The draft key comes back without a check that its runtime exists; callers that need the
  // runtime ensure it themselves.
  if (requested_session_id && *requested_session_id == kTransientDraftSessionId) co_return *requested_session_id;
  // Read before the table is locked, so the lock isn't held while the listing runs.
  auto summaries = co_await list_summaries(cwd);
  std::optional<std::string> chosen;
  {
    auto table = co_await manager.sessions->lock();
    if (requested_session_id) {
      const std::string& id = *requested_session_id;
      if (table->contains(id)) co_return id;
      bool known = listed(summaries, id);
      if (!known) {
        auto checking = exists_globally(id);
        known = co_await std::move(checking);
      }
      // An unknown id leaves chosen empty and falls through to the default below.
      if (known) chosen = id;
    }
    // With "x" requested but unknown and "a", "b" listed, "a" is chosen. With nothing listed, the
    // answer is the draft key.
    if (!chosen) {
      if (summaries.empty()) co_return std::string(kTransientDraftSessionId);
      chosen = summaries.front().id;
      if (table->contains(*chosen)) co_return *chosen;
    }
  }
  // The table lock ended with the scope above, which keeps the order of gate first, table second.
  auto gate = co_await hold_load_gate(manager, *chosen);
  auto table = co_await manager.sessions->lock();
  // Another load may have finished while this one waited at the gate. From this check to the
  // insert the table stays locked, so no other runtime can slip in between.
  if (table->contains(*chosen)) co_return *chosen;
  auto resuming = resume_desktop_runtime(std::move(cwd), *chosen);
  auto runtime = co_await std::move(resuming);
  table->insert_or_assign(*chosen, share_runtime_session(std::move(runtime)));
  co_return *chosen;
}

// Unlike ensure_loaded_session, this doesn't switch to another session: it returns the given id or
// throws. An id unknown to the store is created, except for the Agent Builder's.
asio::awaitable<std::string> ensure_loaded_or_create_explicit_session(const DesktopChatManager& manager,
                                                                      std::filesystem::path cwd, std::string session_id,
                                                                      std::string running_request) {
  if (session_id == kTransientDraftSessionId) {
    auto loading = ensure_loaded_session(manager, std::move(cwd), session_id);
    co_return co_await std::move(loading);
  }
  {
    // The quick way out for a loaded session, without touching the gate. The scope frees the table
    // before the gate is awaited.
    auto table = co_await manager.sessions->lock();
    if (table->contains(session_id)) co_return session_id;
  }
  // A second first load waits for the first and finds its runtime: two at once
  // would both create the session in the store.
  auto gate = co_await hold_load_gate(manager, session_id);
  {
    auto table = co_await manager.sessions->lock();
    if (table->contains(session_id)) co_return session_id;
  }
  // The gate stays held from here to the end, so the check for existence and the creation count as
  // one step for this id.
  auto summaries = co_await list_summaries(cwd);
  std::optional<rd::DesktopRuntimeSession> runtime;
  bool known = listed(summaries, session_id);
  if (!known) {
    auto checking = exists_globally(session_id);
    known = co_await std::move(checking);
  }
  if (known) {
    auto resuming = resume_desktop_runtime(cwd, session_id);
    runtime.emplace(co_await std::move(resuming));
  } else if (is_agent_builder_session_id(session_id)) {
    // A builder session depends on its draft's files, so one that isn't in the store can't be made
    // from the id alone.
    throw ChatError("Agent Builder session is unavailable");
  } else {
    try {
      auto creating = rd::DesktopRuntimeSession::create_with_id(cwd, session_id);
      runtime.emplace(co_await std::move(creating));
    } catch (...) {
      rethrow_as_sentence();
    }
    // A conversation that reached this device only as a canonical session (its cloud copy) continues here
    // with its history, answered by the model the new runtime runs.
    canonical_sessions::canonical_seed::SeedModel model{runtime->setup.model.provider, runtime->setup.model.id};
    auto seeding = seed_from_canonical(session_id, cwd, std::move(model), std::move(running_request));
    // The new runtime was created before the history was written, so it is replaced by one resumed
    // from the store.
    if (co_await std::move(seeding)) {
      auto resuming = resume_desktop_runtime(cwd, session_id);
      runtime.emplace(co_await std::move(resuming));
    } else {
      // Only the runtime that wasn't resumed needs this; resume_desktop_runtime has already
      // attached it to the other.
      attach_cloud_scheduled_task_runtime_for_session(*runtime, std::nullopt);
    }
  }
  auto table = co_await manager.sessions->lock();
  // A load by another path that finished meanwhile keeps its runtime: one
  // session is never served by two.
  if (!table->contains(session_id)) table->emplace(session_id, share_runtime_session(std::move(*runtime)));
  co_return session_id;
}

// Unloads idle runtimes; stored data stays, so they can be resumed later. With "a" active, "b"
// running and "c" idle, only "c" is dropped, and the draft stays too.
asio::awaitable<void> retain_active_or_running_sessions(const DesktopChatManager& manager,
                                                        std::string active_session_id) {
  std::set<std::string> running;
  {
    auto table = co_await manager.turns->lock();
    for (const auto& [id, handle] : *table) {
      // The turn's mutex guards its snapshot. It is taken under the turns table's lock, and both
      // are released before the sessions table is locked.
      std::lock_guard lock(handle.state->mutex);
      if (!handle.state->snapshot.completed) running.insert(handle.state->snapshot.session_id);
    }
  }
  auto sessions = co_await manager.sessions->lock();
  std::erase_if(*sessions, [&](const auto& entry) {
    return !should_retain_desktop_session(entry.first, active_session_id, running);
  });
}

// Fills in canonical history for a session that is loaded but not yet in the store. Nothing
// happens for the draft, for builder sessions, for stored sessions or for ones that aren't loaded.
asio::awaitable<void> seed_unwritten_session(const DesktopChatManager& manager, std::filesystem::path cwd,
                                             std::string session_id, std::string running_request) {
  if (session_id == kTransientDraftSessionId || is_agent_builder_session_id(session_id)) co_return;
  auto checking = exists_globally(session_id);
  // A session already in the store is left alone, so a later call doesn't seed it a second time.
  if (co_await std::move(checking)) co_return;
  SharedRuntimeSession runtime = co_await find_loaded_session(manager, session_id);
  if (!runtime) co_return;
  canonical_sessions::canonical_seed::SeedModel model;
  {
    // Locked just long enough to copy the model's provider and id, so the runtime is free while
    // the seeding runs on the pool.
    auto session = co_await runtime->lock();
    model = {session->setup.model.provider, session->setup.model.id};
  }
  // The entries go under the loaded runtime, which reads its history from the store.
  auto seeding = seed_from_canonical(std::move(session_id), cwd, std::move(model), std::move(running_request));
  // Whether anything was seeded makes no difference here, so the result is dropped; a failure
  // still throws.
  co_await std::move(seeding);
}

}  // namespace tamsu::desktop::chat
