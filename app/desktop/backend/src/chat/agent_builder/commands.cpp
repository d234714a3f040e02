/*
 * Serves the agent builder's desktop commands: each handler reads its arguments from the call,
 * does its work and returns JSON text, and register_commands binds the handlers to their command
 * names. Handlers that touch drafts hold builder_mutation_lock. Some do so through locked(), which
 * also runs their file work as a blocking job; the others take the lock themselves because their
 * work is a coroutine or, in test_command, because the lock is let go midway. Edits, tests,
 * publishing, discards and skill installs carry an expected fingerprint, and edits and tests also
 * need metadata whose status is "draft".
 */
#include "tamsu/desktop/chat/agent_builder/commands.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/chat/agent_builder/builder_mutation_lock.hpp"
#include "tamsu/desktop/chat/agent_builder/catalog.hpp"
#include "tamsu/desktop/chat/agent_builder/catalog_open.hpp"
#include "tamsu/desktop/chat/agent_builder/publishing.hpp"
#include "tamsu/desktop/chat/agent_builder/runtime.hpp"
#include "tamsu/desktop/chat/agent_builder/workspace.hpp"
#include "tamsu/desktop/chat/agent_identity.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/skill_reload.hpp"
#include "tamsu/runtime/skills/library.hpp"
#include "tamsu/tools/blocking.hpp"

namespace tamsu::desktop::chat::agent_builder {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

// 128 KiB for one read and, below, 512 KiB for one write, both counted in bytes and not in
// characters.
constexpr std::uint64_t kMaxReadableFileBytes = 131072;
constexpr std::size_t kMaxWrittenFileBytes = 524288;

// Relies on the write_json overload for T, so a new result type needs one before a command can
// return it.
template <class T>
std::string json_text(const T& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

// Turns plain text into a complete JSON value: abc comes back with its quotes, as "abc".
std::string json_string(std::string_view text) {
  std::string out;
  json::Writer(out).string(text);
  return out;
}

// Runs a blocking body under the builder lock.
template <class F>
asio::awaitable<std::string> locked(F body) {
  // The guard lives in this coroutine's frame, so the lock stays held until the body has finished,
  // and is dropped as well when the body throws.
  auto hold = co_await builder_mutation_lock::acquire();
  std::string out = co_await tools::run_blocking_as_thrown(std::move(body));
  co_return out;
}

// Any status but "draft", such as the "published" that mark_published sets, is refused with the
// caller's sentence.
void require_active(const DesktopAgentBuilderMetadata& metadata, std::string_view sentence) {
  if (metadata.status != "draft") throw BuilderError(std::string(sentence));
}

asio::awaitable<std::string> status_command(const CommandCall& call) {
  // The arguments are copied into the closure before the first suspension, so the job never reads
  // `call` itself. The other handlers that use locked() do the same.
  auto job = [draft_id = call.args().string("draftId")] {
    return to_json_text(status_from_metadata(load_metadata(draft_id).metadata));
  };
  co_return co_await locked(std::move(job));
}

asio::awaitable<std::string> read_file_command(const CommandCall& call) {
  auto job = [draft_id = call.args().string("draftId"), path = call.args().string("path")] {
    const auto loaded = load_metadata(draft_id);
    // The requested path is resolved against the workspace first, so read_limited is given only
    // what checked_draft_file_path returned.
    return json_string(read_limited(checked_draft_file_path(loaded.workspace, path), kMaxReadableFileBytes));
  };
  co_return co_await locked(std::move(job));
}

// The change, the new `updatedAtMs` in builder.json, the new status.
std::string apply_update(std::string_view draft_id, std::string_view expected, WorkspaceUpdate update,
                         const core::Clock& clock) {
  // Status and size are checked before anything is written, and updated_at_ms is stamped only
  // after the workspace update has gone through without throwing.
  auto [workspace, metadata] = load_metadata(draft_id);
  require_active(metadata, "Only an active draft can be edited");
  // Only a single-file write is measured here: content of 524288 bytes passes and 524289 throws. A
  // whole-draft update holds another alternative of the variant, so get_if gives null and the test
  // is skipped.
  if (const auto* file = std::get_if<WorkspaceFileUpdate>(&update);
      file && file->content.size() > kMaxWrittenFileBytes) {
    throw BuilderError("Tamsu Factory file is too large");
  }
  atomically_update_workspace(workspace, expected, std::move(update));
  metadata.updated_at_ms = builder_now_ms(clock);
  write_metadata(workspace, metadata);
  return to_json_text(status_from_metadata(metadata));
}

asio::awaitable<std::string> write_file_command(const CommandCall& call, const core::Clock& clock) {
  const auto args = call.args();
  // The job is mutable so that it can move `path` and `content` out of its captures; it can
  // therefore run only once.
  auto job = [draft_id = args.string("draftId"), path = args.string("path"), content = args.string("content"),
              expected = args.string("expectedFingerprint"), &clock]() mutable {
    return apply_update(draft_id, expected, WorkspaceFileUpdate{std::move(path), std::move(content)}, clock);
  };
  co_return co_await locked(std::move(job));
}

asio::awaitable<std::string> update_draft_command(const CommandCall& call, const core::Clock& clock) {
  const auto args = call.args();
  // read_draft runs while the closure is being built, so a malformed draft fails before the lock
  // is even requested.
  auto job = [draft_id = args.string("draftId"), draft = args.get("draft", read_draft),
              expected = args.string("expectedFingerprint"),
              &clock]() mutable { return apply_update(draft_id, expected, std::move(draft), clock); };
  co_return co_await locked(std::move(job));
}

asio::awaitable<std::string> list_command(const CommandCall&) {
  // Lists and writes under one hold of the lock; with no builders the reply is an empty array.
  auto job = [] {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& s : list_builders()) write_json(w, s);
    w.end_array();
    return out;
  };
  co_return co_await locked(std::move(job));
}

asio::awaitable<std::string> resolve_command(const CommandCall& call) {
  auto job = [key = call.args().string("targetKey")] {
    const auto summary = resolve_builder_summary(key);
    // A key without a summary is an answer and not an error: the reply is JSON null.
    return summary ? json_text(*summary) : std::string("null");
  };
  co_return co_await locked(std::move(job));
}

asio::awaitable<std::string> retarget_command(const CommandCall& call, const core::Clock& clock) {
  auto job = [draft_id = call.args().string("draftId"), key = call.args().string("targetKey"), &clock] {
    return to_json_text(retarget_draft(draft_id, key, clock));
  };
  co_return co_await locked(std::move(job));
}

asio::awaitable<std::string> mark_published_command(const CommandCall& call, const core::Clock& clock) {
  // The fingerprint check and the status change share one locked job, so no other command that
  // takes this lock can alter the draft between them.
  auto job = [draft_id = call.args().string("draftId"), expected = call.args().string("expectedFingerprint"), &clock] {
    return to_json_text(mark_published(draft_id, expected, clock));
  };
  co_return co_await locked(std::move(job));
}

// Carries the outcome of test_command's first locked phase across the unlocked smoke test into the
// second locked phase. `draft` may be empty; `valid` decides whether the smoke test runs.
struct TestStart {
  fs::path workspace;
  std::optional<DesktopAgentBuilderDraft> draft;
  DesktopAgentBuilderTestReport report;
  bool valid = false;
};

// Works in three phases: validate under the lock, smoke test without it, save the report under it
// again. An invalid draft skips the middle phase but still gets a report, with the validation
// errors as its summary. If the smoke test throws, no report is written.
asio::awaitable<std::string> test_command(const CommandCall& call, const core::Clock& clock) {
  const std::string draft_id = call.args().string("draftId");
  const std::string expected = call.args().string("expectedFingerprint");
  auto hold = co_await builder_mutation_lock::acquire();
  // Capturing by reference works because this coroutine stays suspended, with its frame alive,
  // until the job is done.
  auto start_job = [&] {
    auto [workspace, metadata] = load_metadata(draft_id);
    require_active(metadata, "Only an active draft can be tested");
    ensure_expected_fingerprint(workspace, expected);
    auto checked = validate_workspace(workspace);
    TestStart start{workspace, std::move(checked.draft), {}, checked.validation.valid};
    start.report.fingerprint = checked.validation.fingerprint;
    std::string summary;
    // Joins the errors with single spaces, so "A" and "B" become "A B". A valid draft's summary is
    // replaced later by the one from the smoke test.
    for (const auto& e : checked.validation.errors) summary += (summary.empty() ? "" : " ") + e;
    start.report.summary = std::move(summary);
    // Stamped at validation, so the time lies before the smoke test and not after it.
    start.report.tested_at_ms = static_cast<std::uint64_t>(builder_now_ms(clock));
    return start;
  };
  TestStart start = co_await tools::run_blocking_as_thrown(std::move(start_job));
  // Lets other builder commands run during the smoke test. The draft may change meanwhile, which
  // is why the finishing job checks it again.
  hold.release();

  if (start.valid) {
    // The draft is dereferenced and moved from next, so an empty one has to stop here.
    if (!start.draft) throw BuilderError("Validated draft is unavailable");
    auto smoke = run_draft_smoke_test(std::move(*start.draft), start.workspace);
    const SmokeTestOutcome outcome = co_await std::move(smoke);
    start.report.passed = outcome.passed;
    start.report.summary = outcome.summary;
  }

  hold = co_await builder_mutation_lock::acquire();
  auto finish_job = [&] {
    // An edit made while the lock was free shows as a different fingerprint. The report describes
    // the earlier content, so it must not be saved for the new one.
    ensure_expected_fingerprint(start.workspace, expected);
    auto [workspace, metadata] = load_metadata(draft_id);
    // The draft may also have left the "draft" status while the lock was free, so the first
    // phase's check is not enough.
    require_active(metadata, "Only an active draft can be tested");
    // Saved before the status is built, so that the status is worked out with the new report
    // already on disk.
    write_json(draft_container(workspace) / "test-report.json", [&](json::Writer& w) { write_json(w, start.report); });
    return to_json_text(status_from_metadata(metadata));
  };
  co_return co_await tools::run_blocking_as_thrown(std::move(finish_job));
}

// Opening works with or without a seed; recover_command reads its seed with get instead and always
// passes one on.
std::optional<DesktopAgentBuilderSeed> optional_seed(const CommandCall& call) {
  return call.args().optional("seed", read_seed);
}

// Takes the lock directly because open_builder is a coroutine, while locked() accepts only a
// blocking body. The guard is a local, so the lock covers the whole opening and the writing of the
// result. The session, recover and discard handlers below work the same way.
asio::awaitable<std::string> open_command(const CommandCall& call, const core::Clock& clock) {
  const std::string key = call.args().string("targetKey");
  auto seed = optional_seed(call);
  const auto& manager = call.state<DesktopChatManager>();
  auto hold = co_await builder_mutation_lock::acquire();
  auto opening = open_builder(manager, key, std::move(seed), clock);
  const DesktopAgentBuilderOpenResult opened = co_await std::move(opening);
  co_return json_text(opened);
}

asio::awaitable<std::string> open_session_command(const CommandCall& call, const core::Clock& clock) {
  const std::string key = call.args().string("targetKey");
  const std::string session_id = call.args().string("sessionId");
  auto seed = optional_seed(call);
  const auto& manager = call.state<DesktopChatManager>();
  auto hold = co_await builder_mutation_lock::acquire();
  auto opening = open_builder_session(manager, key, session_id, std::move(seed), clock);
  const DesktopAgentBuilderOpenResult opened = co_await std::move(opening);
  co_return json_text(opened);
}

asio::awaitable<std::string> recover_command(const CommandCall& call, const core::Clock& clock) {
  const std::string key = call.args().string("targetKey");
  auto seed = call.args().get("seed", read_seed);
  const auto& manager = call.state<DesktopChatManager>();
  auto hold = co_await builder_mutation_lock::acquire();
  auto opening = recover_builder(manager, key, std::move(seed), clock);
  const DesktopAgentBuilderOpenResult opened = co_await std::move(opening);
  co_return json_text(opened);
}

asio::awaitable<std::string> discard_command(const CommandCall& call, const core::Clock& clock) {
  const std::string draft_id = call.args().string("draftId");
  const std::string expected = call.args().string("expectedFingerprint");
  const auto& manager = call.state<DesktopChatManager>();
  auto hold = co_await builder_mutation_lock::acquire();
  auto discarding = discard_draft(manager, draft_id, expected, clock);
  co_await std::move(discarding);
  // A discard leaves nothing to describe, so the reply is JSON null.
  co_return std::string("null");
}

// Turns the reload's result into an exception: a value present is the failure text, an empty one
// means success.
asio::awaitable<void> reload_sessions(const DesktopChatManager& manager) {
  auto reloading = reload_skill_resources(manager);
  if (auto failure = co_await std::move(reloading)) throw BuilderError(std::move(*failure));
}

asio::awaitable<std::string> install_skill_command(const CommandCall& call) {
  const auto args = call.args();
  std::string draft_id = args.string("draftId");
  std::string skill_name = args.string("skillName");
  std::string scope = args.string("scope");
  std::string expected = args.string("expectedFingerprint");
  const auto& manager = call.state<DesktopChatManager>();
  auto hold = co_await builder_mutation_lock::acquire();
  // install_skill calls this between its two blocking steps, while this coroutine still holds the
  // builder lock.
  SkillReload reload = [&manager] { return reload_sessions(manager); };
  auto installing = install_skill(std::move(reload), chat_cwd(), std::move(draft_id), std::move(skill_name),
                                  std::move(scope), std::move(expected));
  const runtime::skills::SkillLibraryEntry installed = co_await std::move(installing);
  co_return runtime::skills::to_json_text(installed);
}

// Saves first and refreshes the loaded sessions afterwards, so that each refresh finds the new
// name already stored. No draft is involved, hence no builder lock. The reply is the name that
// save_agent_name returned, not the raw argument.
asio::awaitable<std::string> rename_agent_command(const CommandCall& call) {
  const std::string name = call.args().string("name");
  const auto& manager = call.state<DesktopChatManager>();
  auto save = [&name] { return agent_identity::save_agent_name(name); };
  const std::string saved = co_await tools::run_blocking_as_thrown(std::move(save));
  std::vector<SharedRuntimeSession> loaded;
  {
    // The table is locked only long enough to copy the session handles. Waiting for a busy session
    // inside this block would hold up everyone who needs the table.
    auto table = co_await manager.sessions->lock();
    for (const auto& [id, session] : *table) loaded.push_back(session);
  }
  // One session lock at a time.
  for (const auto& session : loaded) {
    auto guard = co_await session->lock();
    guard->refresh_saved_agent_persona();
  }
  co_return json_string(saved);
}

}  // namespace

void register_commands(shell::CommandRegistry& registry, const core::Clock& clock) {
  const auto owner = CommandOwner::AgentBuilder;
  // The registered lambdas keep this pointer, so the clock must outlive them.
  const core::Clock* c = &clock;
  registry.add_async_text(owner, "desktop_agent_builder_status", status_command);
  registry.add_async_text(owner, "desktop_agent_builder_read_file", read_file_command);
  // These lambdas are plain functions that return the handler's awaitable. `c` is read when the
  // command is called, so the coroutine refers to the clock and not to the closure. An asio
  // awaitable starts only when awaited, so `call` must still be alive then.
  registry.add_async_text(owner, "desktop_agent_builder_write_file",
                          [c](const CommandCall& call) { return write_file_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_update_draft",
                          [c](const CommandCall& call) { return update_draft_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_list", list_command);
  registry.add_async_text(owner, "desktop_agent_builder_resolve", resolve_command);
  registry.add_async_text(owner, "desktop_agent_builder_retarget",
                          [c](const CommandCall& call) { return retarget_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_mark_published",
                          [c](const CommandCall& call) { return mark_published_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_test",
                          [c](const CommandCall& call) { return test_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_open",
                          [c](const CommandCall& call) { return open_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_open_session",
                          [c](const CommandCall& call) { return open_session_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_recover",
                          [c](const CommandCall& call) { return recover_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_discard",
                          [c](const CommandCall& call) { return discard_command(call, *c); });
  registry.add_async_text(owner, "desktop_agent_builder_install_skill", install_skill_command);
  registry.add_async_text(owner, "desktop_chat_rename_agent", rename_agent_command);
}

}  // namespace tamsu::desktop::chat::agent_builder
