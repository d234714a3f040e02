/*
 * Carries out task-operator requests for one session. Durable tasks live in the session store and
 * are reached through `with_store`, while child agents live in an in-memory registry and are
 * driven by a runner. `handle` picks the action by request kind. Agent actions read or change the
 * registry in short synchronous `with_registry` callbacks and await the runner between them, so a
 * registry entry is reserved before a spawn and updated after it. The callback built at the end
 * shares one state object across calls and reports failures as tool errors.
 */
#include "tamsu/runtime/task_operator/host.hpp"

#include <algorithm>

#include "tamsu/core/error.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/task_operator/inspection.hpp"
#include "tamsu/runtime/task_operator/subprocess_runner.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tasks.hpp"
#include "tamsu/tools/blocking.hpp"
#include "tamsu/tools/task_operator/tool.hpp"
#include "tamsu/tools/text/trim.hpp"

namespace tamsu::runtime::task_operator {

namespace sqlite = session::sqlite;
using tools::TaskOperatorRuntimeRequest;
using tools::TaskOperatorRuntimeResponse;

namespace {

// Used when a wait request gives no timeout: 30 seconds.
constexpr std::uint64_t kDefaultWaitMs = 30'000;
// Caps how many candidates the ambiguous-close error names; further matches are left out of the
// text.
constexpr std::size_t kListedMatches = 5;

// Tries the known error types before falling back to `what()`. A TamsuError gives its own text
// when it has one and its display form otherwise.
std::string failure_message(const std::exception& e) {
  if (const auto* t = dynamic_cast<const core::TamsuError*>(&e)) return t->text() ? *t->text() : t->display();
  if (const auto* r = dynamic_cast<const core::json::ReadError*>(&e)) return r->message();
  if (const auto* io = dynamic_cast<const core::IoError*>(&e)) return io->message();
  return e.what();
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// The trimmed text when it is present and not blank.
std::optional<std::string> present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Runs `body` with the session connection on the blocking pool while holding
// the connection's permit. A store failure arrives as a tool error carrying
// its sentence.
template <class F>
asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> with_store(session::SessionConnection store, F body) {
  // The guard stays in this coroutine frame until the blocking job has been awaited. That keeps
  // the permit held and `conn` valid while another thread uses it. The job may refer to `body` for
  // the same reason.
  auto guard = co_await store->lock();
  sqlite::Connection* conn = &guard.conn();
  auto job = [conn, &body] {
    try {
      return body(*conn);
    } catch (const core::TamsuError&) {
      // Rethrown as it is, so an error that is already a TamsuError keeps its kind and is not
      // wrapped a second time.
      throw;
    } catch (const std::exception& e) {
      throw core::TamsuError::tool(failure_message(e));
    }
  };
  co_return co_await tools::run_blocking(std::move(job));
}

// `state` is taken by value so that the coroutine frame owns a reference and the state outlives
// the action, even if the callback is dropped while the action is suspended.
asio::awaitable<TaskOperatorRuntimeResponse> run_action(std::shared_ptr<TaskOperatorState> state,
                                                        TaskOperatorRuntimeRequest request) {
  try {
    co_return co_await state->handle(std::move(request));
  } catch (const std::exception& e) {
    throw core::TamsuError::tool(failure_message(e));
  }
}

TaskOperatorRuntimeResponse answer(std::string status, std::string message, std::optional<std::string> target) {
  TaskOperatorRuntimeResponse r;
  r.status = std::move(status);
  r.message = std::move(message);
  r.target = std::move(target);
  return r;
}

}  // namespace

TaskOperatorState::TaskOperatorState(std::shared_ptr<ChildAgentRunner> runner, std::filesystem::path cwd,
                                     std::string session_id, std::size_t max_live, session::SessionConnection store)
    : cwd_(std::move(cwd)),
      session_id_(std::move(session_id)),
      runner_(std::move(runner)),
      registry_(max_live),
      store_(std::move(store)) {}

// Called by the actions that need durable tasks or stored sessions. Spawn, message, wait, list and
// closing an agent by path do not call it, so they work with an empty store.
const session::SessionConnection& TaskOperatorState::require_store() const {
  if (!store_) throw TaskOperatorError("task_operator durable task storage is unavailable");
  return store_;
}

// The case numbers follow the order of the alternatives in `request.value`. Reordering them makes
// `std::get` throw `std::bad_variant_access`, and so would a new alternative that falls into
// `default`. The policy is copied out first because the value is moved from, and it matters only
// to spawn and inspect.
asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::handle(TaskOperatorRuntimeRequest request) {
  const auto policy = request.execution_policy;
  auto& v = request.value;
  switch (v.index()) {
    case 0: co_return co_await create(std::get<tools::TaskCreateRequest>(std::move(v)));
    case 1: co_return co_await search(std::get<tools::TaskSearchRequest>(std::move(v)));
    case 2: co_return co_await spawn(std::get<tools::TaskSpawnRequest>(std::move(v)), policy);
    case 3: co_return co_await message(std::get<tools::TaskMessageRequest>(std::move(v)));
    case 4: co_return co_await wait(std::get<tools::TaskWaitRequest>(std::move(v)));
    case 5: co_return list(std::get<tools::TaskListRequest>(v));
    case 6: co_return co_await inspect(std::get<tools::TaskInspectRequest>(std::move(v)), policy);
    default: co_return co_await close(std::get<tools::TaskCloseRequest>(std::move(v)));
  }
}

// Creates a task, or updates one when the request names an id the session already has. The title
// is trimmed and must not be blank; the other fields are passed on as given.
asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::create(tools::TaskCreateRequest r) {
  std::string title = trimmed(r.task_title);
  if (title.empty()) throw TaskOperatorError("taskTitle cannot be empty for task create");
  const auto& store = require_store();
  // A model cannot choose the id of a new task: a given id is used only
  // when the session already has that task.
  auto job = [&](sqlite::Connection& conn) {
    std::string id;
    // An unknown id is not an error: a generated one replaces it, so the caller has to take the
    // real id from the response. The lookup and the upsert share one job, so the connection's
    // permit is held across both.
    if (auto given = present(r.task_id); given && session::get_task(conn, session_id_, *given)) {
      id = std::move(*given);
    } else {
      id = tools::task_operator::generate_task_id();
    }
    session::NewTask task{session_id_, std::move(id),          title, r.parent_task_id, r.summary,
                          r.status,    r.involved_participants};
    return session::upsert_task(conn, task);
  };
  session::StoredTask stored = co_await with_store(store, std::move(job));
  // The title and id are read here, before `stored` is moved into the response below.
  auto response = answer("created", "Task created: " + stored.title, stored.task_id);
  response.tasks.push_back(task_status_from_stored(std::move(stored)));
  co_return response;
}

asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::search(tools::TaskSearchRequest r) {
  const auto& store = require_store();
  // A blank query becomes no query, which also switches the answer from "matched" to "Listed".
  // Status and parent id are not trimmed, so a blank one is still passed as a filter.
  std::optional<std::string> query = present(r.query);
  auto job = [&](sqlite::Connection& conn) {
    // The views point into `query` and `r`, which stay in this coroutine frame until the job has
    // finished.
    auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    return session::search_tasks(conn, session_id_, opt(query), opt(r.status), opt(r.parent_task_id));
  };
  std::vector<session::StoredTask> found = co_await with_store(store, std::move(job));
  std::string count = std::to_string(found.size());
  auto response =
      answer("searched", query ? "Task search matched " + count + " task(s)" : "Listed " + count + " session task(s)",
             std::nullopt);
  for (auto& task : found) response.tasks.push_back(task_status_from_stored(std::move(task)));
  co_return response;
}

// Works in three steps: reserve a registry entry, start the child through the runner, then record
// the status the runner reported. Blank names and messages are refused before anything is
// reserved.
asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::spawn(tools::TaskSpawnRequest r, Policy policy) {
  std::string name = trimmed(r.task_name);
  if (name.empty()) throw TaskOperatorError("task_name cannot be empty");
  if (core::text::trim(r.message).empty()) throw TaskOperatorError("spawn message cannot be empty");
  // Without a usable title one is made from the name, so `audit_logs` is shown as `Audit logs`.
  std::string title = present(r.task_title).value_or(humanize_task_name(name));

  // Reserving comes first because the request needs the entry's path, and a failed start needs an
  // entry to be marked on. The write scope is not moved here since the request below still takes
  // it.
  auto reserve = [&](TaskAgentRegistry& registry) { return registry.reserve(name, title, r.write_scope); };
  TaskAgentMetadata entry = with_registry(reserve);

  SpawnRequest request{
      entry.path, name, entry.title, std::move(r.message), std::move(r.write_scope), cwd_, std::move(r.fork_turns),
      policy};
  SpawnedTask spawned;
  try {
    spawned = co_await runner_->spawn(std::move(request));
  } catch (const std::exception& e) {
    std::string reason = failure_message(e);
    auto mark = [&](TaskAgentRegistry& registry) {
      // An error while marking the entry is swallowed so that it cannot replace the spawn error,
      // which the `throw` below passes on to the caller.
      try {
        registry.mark_failed(entry.path, reason);
      } catch (const std::exception&) {
      }
    };
    with_registry(mark);
    throw;
  }
  auto apply = [&](TaskAgentRegistry& registry) {
    apply_spawned_status(registry, spawned);
    // Remembers the session as started here; `inspect` checks this set for callers with the Shared
    // policy.
    if (spawned.background_session) spawned_sessions_.insert(spawned.background_session->session_id);
  };
  with_registry(apply);

  // The status is copied into a string for both the response status and its message, so a child
  // that finished at once is reported as finished rather than as running.
  std::string status(status_text(spawned.status));
  auto response = answer(status, "Task agent " + status + ": " + entry.path, entry.path);
  response.background_session = std::move(spawned.background_session);
  co_return response;
}

// Sends text to a live agent. The target is trimmed, but the message is only tested for being
// blank and is sent with its white space intact.
asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::message(tools::TaskMessageRequest r) {
  std::string target = trimmed(r.target);
  if (target.empty()) throw TaskOperatorError("message target cannot be empty");
  if (core::text::trim(r.message).empty()) throw TaskOperatorError("message cannot be empty");
  auto status = [&](TaskAgentRegistry& registry) { return registry.get(target).status; };
  // The status is copied out of the registry, so the check and the error text use the same value
  // and no registry callback spans the send.
  TaskAgentStatus current = with_registry(status);
  if (!is_live(current)) {
    throw TaskOperatorError("task `" + target + "` is not live; current status is " +
                            std::string(status_text(current)));
  }
  co_await runner_->send(target, std::move(r.message));
  co_return answer("sent", "Message sent to " + target, target);
}

// Reports at most one finished agent per call, so collecting the results of three agents takes at
// least three waits.
asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::wait(tools::TaskWaitRequest r) {
  auto any_live = [](TaskAgentRegistry& registry) {
    auto entries = registry.list();
    return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return is_live(e.status); });
  };
  // Answers at once when nothing is live; otherwise the caller could sit through the whole timeout
  // for a result that cannot come.
  if (!with_registry(any_live)) {
    co_return answer("no_live_agents",
                     "No live task agents are registered in this runtime. This does not describe linked background "
                     "sessions; use inspect with the exact sessionId.",
                     std::nullopt);
  }
  // The default replaces a missing timeout only; an explicit 0 is passed to the runner as 0.
  ChildWaitOutcome outcome = co_await runner_->wait(r.timeout_ms.value_or(kDefaultWaitMs));
  // `done` and `failed` point into `outcome`, so it must stay alive until the answer is built. The
  // registry is updated before answering, so a following list or message sees the new status.
  if (auto* done = std::get_if<ChildWaitOutcome::Completed>(&outcome.value)) {
    auto mark = [&](TaskAgentRegistry& registry) { registry.mark_completed(done->path, done->result); };
    with_registry(mark);
    co_return answer("completed", "Task completed: " + done->path, done->path);
  }
  if (auto* failed = std::get_if<ChildWaitOutcome::Failed>(&outcome.value)) {
    auto mark = [&](TaskAgentRegistry& registry) { registry.mark_failed(failed->path, failed->error); };
    with_registry(mark);
    co_return answer("failed", "Task failed: " + failed->path, failed->path);
  }
  // A timeout is a normal answer, not an error, and leaves the registry as it was.
  co_return answer("timed_out", "No task completed before timeout", std::nullopt);
}

// Needs neither the store nor the runner, which is why it is a plain function and not a coroutine.
// The prefix is a view into `r`, used before the call returns.
TaskOperatorRuntimeResponse TaskOperatorState::list(const tools::TaskListRequest& r) {
  auto entries = with_registry([&](TaskAgentRegistry& registry) {
    std::optional<std::string_view> prefix;
    if (r.path_prefix) prefix = *r.path_prefix;
    return registry.list(prefix);
  });
  auto response = answer("list",
                         entries.empty() ? "Listed 0 task agents in this runtime. This does not describe linked "
                                           "background sessions; use inspect with the exact sessionId."
                                         : "Listed " + std::to_string(entries.size()) + " task agent(s)",
                         std::nullopt);
  for (auto& entry : entries) response.tasks.push_back(task_status_from_metadata(std::move(entry)));
  return response;
}

// Combines two sources: the stored session row supplies the title and proves the session exists,
// while the state comes from the runner if it knows the session and from persisted data if not.
asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::inspect(tools::TaskInspectRequest r, Policy policy) {
  std::string id = trimmed(r.session_id);
  if (id.empty()) throw TaskOperatorError("sessionId cannot be empty for inspect");
  const auto& store = require_store();
  // Used both for a session the caller may not see and for one that does not exist, so the answer
  // does not reveal which case applied.
  const std::string not_found = "background session `" + id + "` was not found";
  if (policy == Policy::Shared) {
    // A non-owner may only look at what it started itself, not at the
    // owner's other sessions in the store.
    auto spawned_here = [&](TaskAgentRegistry&) { return spawned_sessions_.count(id) > 0; };
    // The registry argument is unused, but going through `with_registry` gives this read of
    // `spawned_sessions_` the same access path as the insert in `spawn`.
    if (!with_registry(spawned_here)) throw TaskOperatorError(not_found);
  }
  // The runner is asked before the store is locked, so the connection's permit is not held during
  // this await.
  std::optional<BackgroundSessionInspection> known = co_await runner_->inspect(id);

  struct Found {
    std::string title;
    BackgroundSessionInspection inspection;
  };
  auto job = [&](sqlite::Connection& conn) {
    // The row is required even when the runner knows the session, so an id that is missing from
    // the store is reported as not found either way.
    auto row = session::get_session(conn, id);
    if (!row) throw TaskOperatorError(not_found);
    // A missing or blank name falls back to the fixed title; any other name is used untrimmed.
    std::string title = row->name && !core::text::trim(*row->name).empty() ? *row->name : "Background session";
    BackgroundSessionInspection inspection = known ? *known : inspect_persisted_background_session(conn, id);
    return Found{std::move(title), std::move(inspection)};
  };
  Found found = co_await with_store(store, std::move(job));

  const auto& inspection = found.inspection;
  std::string message = "Background session " + inspection.status + ": " + id;
  // Blank output adds no "Result" section. Other output goes through `truncate_summary` before it
  // joins the message.
  if (inspection.output && !core::text::trim(*inspection.output).empty()) {
    message += "\n\nResult:\n" + truncate_summary(*inspection.output);
  }
  auto response = answer(inspection.status, std::move(message), id);
  response.background_session = tools::TaskOperatorBackgroundSession{id, std::nullopt, found.title, inspection.status};
  co_return response;
}

asio::awaitable<TaskOperatorRuntimeResponse> TaskOperatorState::close(tools::TaskCloseRequest r) {
  // A target that starts with `/` after trimming is a child agent's path, and this branch wins
  // even when a task id is also given. Any other target is treated as a durable task id further
  // down.
  if (auto target = present(r.target); target && target->front() == '/') {
    // Runs before the runner is called, so a lookup that throws ends the close while the child is
    // still untouched.
    auto lookup = [&](TaskAgentRegistry& registry) { registry.get(*target); };
    with_registry(lookup);
    // The runner closes the child before the registry entry is closed. If the runner throws, the
    // entry keeps its status instead of claiming that the agent is gone.
    co_await runner_->close(*target);
    auto close_entry = [&](TaskAgentRegistry& registry) { registry.close(*target); };
    with_registry(close_entry);
    co_return answer("closed", "Task agent closed: " + *target, *target);
  }

  const auto& store = require_store();
  auto job = [&](sqlite::Connection& conn) {
    std::string id;
    // A task id that is present shuts out the target even when blank: with taskId `" "` and target
    // `t1`, the id ends up empty and the title or query decides.
    if (r.task_id) {
      id = trimmed(*r.task_id);
    } else if (r.target) {
      id = trimmed(*r.target);
    }
    // Resolving runs in the same job as the close, so the permit is held from the search to the
    // update.
    if (id.empty()) id = resolve_close_task_id(conn, session_id_, r);
    return session::close_task(conn, session_id_, id);
  };
  session::StoredTask closed = co_await with_store(store, std::move(job));
  auto response = answer("closed", "Task closed: " + closed.title, closed.task_id);
  response.tasks.push_back(task_status_from_stored(std::move(closed)));
  co_return response;
}

// Uses a subprocess runner and the standard limit on live agents; the function below takes both as
// arguments.
TaskOperatorCallback build_task_operator_runtime(std::filesystem::path cwd, std::string session_id,
                                                 session::SessionConnection store) {
  return build_task_operator_runtime_with_runner_and_store(std::make_shared<SubprocessChildAgentRunner>(),
                                                           std::move(cwd), std::move(session_id), kMaxLiveTaskAgents,
                                                           std::move(store));
}

TaskOperatorCallback build_task_operator_runtime_with_runner_and_store(std::shared_ptr<ChildAgentRunner> runner,
                                                                       std::filesystem::path cwd,
                                                                       std::string session_id, std::size_t max_live,
                                                                       session::SessionConnection store) {
  // One state is made per callback, so all requests through it see the same registry and the same
  // set of spawned sessions. The lambda's copy of the pointer keeps that state alive.
  auto state = std::make_shared<TaskOperatorState>(std::move(runner), std::move(cwd), std::move(session_id), max_live,
                                                   std::move(store));
  return std::make_shared<
      const std::function<asio::awaitable<TaskOperatorRuntimeResponse>(TaskOperatorRuntimeRequest)>>(
      [state](TaskOperatorRuntimeRequest request) { return run_action(state, std::move(request)); });
}

// Turns underscores into spaces and capitalizes the start, so `fix_login_bug` becomes `Fix login
// bug`. Other separators, such as hyphens, stay.
std::string humanize_task_name(std::string_view name) {
  if (name.empty()) return "Background task";
  std::string spaced(name);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  return tools::text::capitalize_first(spaced);
}

// Copies the runner's reported status to the entry at `spawned.path`. A Reserved result changes
// nothing, and a summary is taken over only for a finished child, so a running one keeps what its
// entry had.
void apply_spawned_status(TaskAgentRegistry& registry, const SpawnedTask& spawned) {
  TaskAgentMetadata& entry = registry.get_mut(spawned.path);
  switch (spawned.status) {
    case TaskAgentStatus::Reserved: break;
    case TaskAgentStatus::Running: entry.status = TaskAgentStatus::Running; break;
    case TaskAgentStatus::Completed:
    case TaskAgentStatus::Failed:
      entry.status = spawned.status;
      entry.summary = spawned.summary;
      break;
    // Closing is left to the registry rather than written through `entry`, and `entry` is not used
    // after this call.
    case TaskAgentStatus::Closed: registry.close(spawned.path); break;
  }
}

// Finds the one open task that a title or query refers to, and throws when there is no text, no
// match or no single best match. It runs inside a store job, on the connection it is given.
std::string resolve_close_task_id(sqlite::Connection& conn, std::string_view session_id,
                                  const tools::TaskCloseRequest& request) {
  // A given title wins over the query even when it is blank.
  const auto& source = request.task_title ? request.task_title : request.query;
  // With a blank title and the query `docs`, the text is empty and the call throws; the query is
  // not tried.
  std::string text = source ? trimmed(*source) : "";
  if (text.empty()) throw TaskOperatorError("close requires taskId, taskTitle, query, or child-agent target");

  // The search is limited to open tasks, so a task that is already closed counts as no match.
  std::vector<session::StoredTask> found =
      session::search_tasks(conn, session_id, std::string_view(text), std::string_view("open"), std::nullopt);
  // Breaks a tie by exact id or title, ignoring case. If `docs` finds `Docs` and `Docs index`,
  // only the first is equal and it is chosen. If two tasks are both titled `Docs`, `found` stays
  // complete and the error below lists the candidates.
  if (found.size() > 1) {
    const std::string wanted = tools::text::to_lower(text);
    std::vector<session::StoredTask> exact;
    for (const auto& task : found) {
      if (tools::text::to_lower(task.task_id) == wanted || tools::text::to_lower(task.title) == wanted)
        exact.push_back(task);
    }
    if (exact.size() == 1) found = std::move(exact);
  }
  // A single search hit is accepted without the exact comparison, so its title may differ from the
  // text.
  if (found.size() == 1) return found.front().task_id;
  if (found.empty()) throw TaskOperatorError("no open task matched close query `" + text + "`");
  std::string matches;
  for (std::size_t i = 0; i < found.size() && i < kListedMatches; ++i) {
    matches += (i ? ", " : "") + found[i].title + " (" + found[i].task_id + ")";
  }
  throw TaskOperatorError("close query `" + text +
                          "` matched multiple open tasks; provide taskId. Matches: " + matches);
}

}  // namespace tamsu::runtime::task_operator
