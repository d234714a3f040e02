#pragma once
// Reading a background session's state back from its stored conversation,
// for when no runner knows the session (after a restart, for instance), and
// the conversions of durable tasks and registry entries into the task
// statuses of a task-operator answer.

#include <string_view>

#include "tamsu/runtime/task_operator/registry.hpp"
#include "tamsu/runtime/task_operator/runner.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/tasks.hpp"
#include "tamsu/tools/task_operator/models.hpp"

namespace tamsu::runtime::task_operator {

// "completed", "failed" or "stopped", with the latest answer text or the
// reason the session did not finish. The caller holds the connection's lock;
// store failures (an entry that does not read included) are thrown.
BackgroundSessionInspection inspect_persisted_background_session(session::sqlite::Connection& conn,
                                                                 std::string_view session_id);

tools::TaskOperatorTaskStatus task_status_from_stored(session::StoredTask task);
tools::TaskOperatorTaskStatus task_status_from_metadata(TaskAgentMetadata entry);

}  // namespace tamsu::runtime::task_operator
