#pragma once
// The scheduled-task runtime that reaches the cloud API, attached to a
// runtime session when a cloud account is signed in.

#include <optional>
#include <string>

#include "tamsu/runtime/desktop/session.hpp"

namespace tamsu::desktop::chat {

// Never fails: an unreadable stored session or an unsafe API base is written
// to standard error and leaves the session's runtime as it was; no session
// (or a blank token) changes nothing. A non-blank scheduled task session id
// binds the runtime to that session, else to the session's own id.
void attach_cloud_scheduled_task_runtime_for_session(runtime::desktop::DesktopRuntimeSession& session,
                                                     const std::optional<std::string>& scheduled_task_session_id);

}  // namespace tamsu::desktop::chat
