/*
 * Opens, recovers and discards Factory drafts together with the runtime sessions behind them. The
 * three opening functions differ only in how they obtain metadata; all then pass through
 * open_builder_metadata, which prepares the workspace, records the association, gets a live
 * runtime and returns status and session detail. File work runs through run_blocking_as_thrown,
 * and the session table is locked only for short lookups and changes. Discarding goes the other
 * way, from metadata and association to the live table entry and the stored session.
 */
#include "tamsu/desktop/chat/agent_builder/catalog_open.hpp"

#include "chat/agent_builder/file_io.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/agent_builder/catalog.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/store_upkeep.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace rd = runtime::desktop;

namespace {

// A runtime failure as the interface shows it: its outermost sentence.
template <class F>
auto as_sentence(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const BuilderError&) {
    // Rethrown as it is, so the handler below does not wrap a BuilderError in a second one.
    throw;
  } catch (const std::exception& e) {
    throw BuilderError(e.what());
  }
}

// Returns the live runtime for the draft's session, resuming a stored session or creating one
// under the id already written in the metadata.
asio::awaitable<SharedRuntimeSession> load_or_create_runtime(const DesktopChatManager& manager,
                                                             const DesktopAgentBuilderMetadata& metadata,
                                                             const fs::path& workspace) {
  {
    // The inner scope releases the table before the slow work below. Another call may therefore
    // build the same session meanwhile, which the emplace at the end settles.
    auto table = co_await manager.sessions->lock();
    if (auto it = table->find(metadata.session_id); it != table->end()) co_return it->second;
  }
  auto exists_job = [id = metadata.session_id] { return as_sentence([&] { return rd::session_exists(id); }); };
  const bool exists = co_await tools::run_blocking_as_thrown(std::move(exists_job));
  // Optional because the runtime comes from one of two awaited calls and has no value until one
  // succeeds.
  std::optional<rd::DesktopRuntimeSession> runtime;
  try {
    // Built on both paths, so a resumed session also runs with the profile of the present
    // workspace.
    auto profile = builder_profile(workspace);
    if (exists) {
      auto resuming = rd::DesktopRuntimeSession::resume_profiled(workspace, std::move(profile), metadata.session_id);
      runtime.emplace(co_await std::move(resuming));
    } else {
      auto creating =
          rd::DesktopRuntimeSession::create_profiled_with_id(workspace, std::move(profile), metadata.session_id);
      runtime.emplace(co_await std::move(creating));
    }
    runtime->materialize_session();
    runtime->set_auto_name("Tamsu Factory");
  } catch (const std::exception& e) {
    throw BuilderError(e.what());
  }
  auto shared = share_runtime_session(std::move(*runtime));
  auto table = co_await manager.sessions->lock();
  // One that appeared meanwhile stays; this one is dropped.
  auto [it, inserted] = table->emplace(metadata.session_id, std::move(shared));
  // Returns what the table holds, not what was built here, so callers racing for one session share
  // a single runtime.
  co_return it->second;
}

}  // namespace

void write_json(core::json::Writer& w, const DesktopAgentBuilderOpenResult& v) {
  w.begin_object().key("status");
  write_json(w, v.status);
  w.key("session");
  rd::write_json(w, v.session);
  w.end_object();
}

asio::awaitable<DesktopAgentBuilderOpenResult> open_builder_metadata(const DesktopChatManager& manager,
                                                                     DesktopAgentBuilderMetadata metadata,
                                                                     std::optional<DesktopAgentBuilderSeed> seed,
                                                                     const core::Clock& clock) {
  // Opening a published build starts a new round of editing. A draft keeps its time stamp, so
  // merely opening a fresh creation does not make it count as touched in the list.
  if (metadata.status == "published") {
    metadata.status = "draft";
    metadata.updated_at_ms = builder_now_ms(clock);
  }
  // Captures by reference, which works because the job is awaited while this coroutine's frame
  // still holds the locals.
  auto prepare = [&] {
    const fs::path folder = container_for_draft(metadata.draft_id);
    const fs::path workspace = folder / "workspace";
    try {
      file_io::create_directories(folder);
    } catch (const file_io::FileError& e) {
      throw BuilderError(std::string("Unable to create Tamsu Factory draft: ") + e.what());
    }
    // The steps depend on each other: the folder must exist first, older content is moved before
    // skills and seed are laid down, and the association is recorded only once the metadata is
    // written.
    migrate_legacy_workspace(folder, workspace);
    materialize_builder_skills(folder);
    materialize_seed(workspace, seed);
    write_metadata(workspace, metadata);
    associate_builder(metadata);
    return workspace;
  };
  const fs::path workspace = co_await tools::run_blocking_as_thrown(std::move(prepare));
  auto loading = load_or_create_runtime(manager, metadata, workspace);
  SharedRuntimeSession runtime = co_await std::move(loading);
  rd::DesktopChatSessionDetail detail;
  {
    // The scope ends the session lock before the status job, so the session is not held during
    // file work.
    auto session = co_await runtime->lock();
    detail = as_sentence([&] { return session->detail(); });
  }
  auto status_job = [&] { return status_from_metadata(metadata); };
  DesktopAgentBuilderStatus status = co_await tools::run_blocking_as_thrown(std::move(status_job));
  co_return DesktopAgentBuilderOpenResult{std::move(status), std::move(detail)};
}

// Finds the draft for a target or starts one, so opening an unknown but valid key succeeds. The
// storage root is created before the lookup.
asio::awaitable<DesktopAgentBuilderOpenResult> open_builder(const DesktopChatManager& manager, std::string target_key,
                                                            std::optional<DesktopAgentBuilderSeed> seed,
                                                            const core::Clock& clock) {
  auto find = [&] {
    const std::string key = checked_target_key(target_key);
    try {
      file_io::create_directories(builder_root());
    } catch (const file_io::FileError& e) {
      throw BuilderError(std::string("Unable to create Tamsu Factory storage: ") + e.what());
    }
    auto found = resolve_builder(key);
    return found ? *found : new_metadata(key, clock);
  };
  auto metadata = co_await tools::run_blocking_as_thrown(std::move(find));
  auto opening = open_builder_metadata(manager, std::move(metadata), std::move(seed), clock);
  co_return co_await std::move(opening);
}

// Never starts a draft. The target must still have an association and it must name the expected
// session; otherwise the caller is told to recover.
asio::awaitable<DesktopAgentBuilderOpenResult> open_builder_session(const DesktopChatManager& manager,
                                                                    std::string target_key, std::string session_id,
                                                                    std::optional<DesktopAgentBuilderSeed> seed,
                                                                    const core::Clock& clock) {
  auto find = [&] {
    const std::string key(core::text::trim(target_key));
    auto found = resolve_builder(key);
    if (!found) {
      throw BuilderError(
          "This Factory build is no longer associated with the selected artifact. Recover it to continue.");
    }
    if (found->session_id != core::text::trim(session_id)) {
      throw BuilderError(
          "This Factory build points to a different session. Recover the selected artifact to continue.");
    }
    return *found;
  };
  auto metadata = co_await tools::run_blocking_as_thrown(std::move(find));
  auto opening = open_builder_metadata(manager, std::move(metadata), std::move(seed), clock);
  co_return co_await std::move(opening);
}

// Makes new metadata without looking up the old association, so a missing or mismatched one cannot
// block it. The seed is required here, unlike in the other two.
asio::awaitable<DesktopAgentBuilderOpenResult> recover_builder(const DesktopChatManager& manager,
                                                               std::string target_key, DesktopAgentBuilderSeed seed,
                                                               const core::Clock& clock) {
  auto metadata = new_metadata(checked_target_key(target_key), clock);
  auto opening = open_builder_metadata(manager, std::move(metadata), std::move(seed), clock);
  co_return co_await std::move(opening);
}

asio::awaitable<void> discard_draft(const DesktopChatManager& manager, std::string draft_id,
                                    std::string expected_fingerprint, const core::Clock& clock) {
  auto load = [&] { return load_metadata(draft_id); };
  LoadedMetadata loaded = co_await tools::run_blocking_as_thrown(std::move(load));
  // Checked before anything is written, so a refusal leaves the draft and its session intact.
  auto running = session_has_running_turn(manager, loaded.metadata.session_id);
  if (co_await std::move(running)) throw BuilderError("Stop the running task before discarding this draft.");
  auto discard = [&] {
    bool computable = true;
    try {
      (void)workspace_fingerprint(loaded.workspace);
    } catch (const BuilderError&) {
      // A link or too many files must not keep a draft from being discarded.
      computable = false;
    }
    // A fingerprint that differs from the caller's expectation throws here, before the status
    // changes, so a draft edited since the caller last saw it is not discarded. When no
    // fingerprint can be computed, this comparison is skipped.
    if (computable) ensure_expected_fingerprint(loaded.workspace, expected_fingerprint);
    loaded.metadata.status = "discarded";
    loaded.metadata.updated_at_ms = builder_now_ms(clock);
    write_metadata(loaded.workspace, loaded.metadata);
    remove_builder_association(loaded.metadata);
  };
  co_await tools::run_blocking_as_thrown(std::move(discard));
  {
    // The live runtime leaves the table before its stored session is deleted, so later lookups
    // there no longer find a session that is about to disappear.
    auto table = co_await manager.sessions->lock();
    table->erase(loaded.metadata.session_id);
  }
  // Comes last because it cannot be undone. If it fails, the draft is already marked discarded and
  // its association removed, and the caller gets a BuilderError.
  auto forget = [id = loaded.metadata.session_id] { as_sentence([&] { rd::delete_session_forever(id); }); };
  co_await tools::run_blocking_as_thrown(std::move(forget));
}

}  // namespace tamsu::desktop::chat::agent_builder
