#pragma once
// The task-operator runtime: the host side of the task_operator tool. It
// keeps the session's durable tasks in the session store, the registry of
// the child agents it started, and drives them through a child-agent runner.
//
// Locking: the registry lock is a plain mutex, held only for synchronous
// registry calls. Store calls run on the blocking pool while the session
// connection's permit is held. Neither is ever held across a call to the
// runner, and the two are never held together.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/task_operator/registry.hpp"
#include "tamsu/runtime/task_operator/runner.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/tools/task_operator/models.hpp"

namespace tamsu::runtime::task_operator {

inline constexpr std::size_t kMaxLiveTaskAgents = 4;

using TaskOperatorCallback = tools::HostCallback<tools::TaskOperatorRuntimeRequest, tools::TaskOperatorRuntimeResponse>;

class TaskOperatorState {
 public:
  TaskOperatorState(std::shared_ptr<ChildAgentRunner> runner, std::filesystem::path cwd, std::string session_id,
                    std::size_t max_live, session::SessionConnection store);

  // Carries out one action. Failures throw (TaskOperatorError, store errors).
  asio::awaitable<tools::TaskOperatorRuntimeResponse> handle(tools::TaskOperatorRuntimeRequest request);

 private:
  using Response = tools::TaskOperatorRuntimeResponse;
  using Policy = tools::ToolExecutionPolicy;

  asio::awaitable<Response> create(tools::TaskCreateRequest request);
  asio::awaitable<Response> search(tools::TaskSearchRequest request);
  asio::awaitable<Response> spawn(tools::TaskSpawnRequest request, Policy policy);
  asio::awaitable<Response> message(tools::TaskMessageRequest request);
  asio::awaitable<Response> wait(tools::TaskWaitRequest request);
  Response list(const tools::TaskListRequest& request);
  asio::awaitable<Response> inspect(tools::TaskInspectRequest request, Policy policy);
  asio::awaitable<Response> close(tools::TaskCloseRequest request);

  template <class F>
  auto with_registry(F&& body) {
    std::lock_guard lock(registry_mutex_);
    return body(registry_);
  }
  const session::SessionConnection& require_store() const;

  std::filesystem::path cwd_;
  std::string session_id_;
  std::shared_ptr<ChildAgentRunner> runner_;
  std::mutex registry_mutex_;
  TaskAgentRegistry registry_;
  // Background sessions this runtime spawned (guarded by registry_mutex_).
  std::set<std::string, std::less<>> spawned_sessions_;
  session::SessionConnection store_;  // may be empty
};

// The subprocess runner, a limit of 4 live children, the session's connection.
TaskOperatorCallback build_task_operator_runtime(std::filesystem::path cwd, std::string session_id,
                                                 session::SessionConnection store);
// `store` may be empty: the actions that need it then fail.
TaskOperatorCallback build_task_operator_runtime_with_runner_and_store(std::shared_ptr<ChildAgentRunner> runner,
                                                                       std::filesystem::path cwd,
                                                                       std::string session_id, std::size_t max_live,
                                                                       session::SessionConnection store);

// "scan_logs" gives "Scan logs"; an empty name "Background task".
std::string humanize_task_name(std::string_view name);
void apply_spawned_status(TaskAgentRegistry& registry, const SpawnedTask& spawned);
// The id of the one open task matched by the close request's title or query.
std::string resolve_close_task_id(session::sqlite::Connection& conn, std::string_view session_id,
                                  const tools::TaskCloseRequest& request);

}  // namespace tamsu::runtime::task_operator
