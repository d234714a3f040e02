#pragma once
// The runtime behind the schedule_task tool: it turns the job's local clock
// times into UTC, stamps the session id into the tool payload and posts the
// job to the cloud API with the account's bearer token. The token goes only
// over https or to a loopback http origin, and no redirect is followed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tamsu/core/clock.hpp"
#include "tamsu/core/time.hpp"
#include "tamsu/tools/schedule_task/models.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::scheduled_tasks {

using ScheduledTasksCallback = tools::HostCallback<tools::ScheduleTaskRequest, tools::ScheduleTaskResponse>;
// The system's current offset east of UTC, in minutes.
int current_local_offset_minutes();

// With the current local offset of the system clock.
ScheduledTasksCallback build_scheduled_tasks_runtime_for_session(std::string api_base, std::string token,
                                                                 std::optional<std::string> session_id);

// `local_offset_minutes` is fixed for the runtime's life; `clock` (default: the
// system's) gives the current UTC time. Each call fails with a Tool-kind
// core::TamsuError: "send scheduled task request: …", "scheduled task request
// failed: {status} {body}" or "decode scheduled task response: …".
ScheduledTasksCallback build_scheduled_tasks_runtime_with_session(std::string api_base, std::string token,
                                                                  int local_offset_minutes,
                                                                  std::optional<std::string> session_id,
                                                                  std::shared_ptr<const core::Clock> clock = nullptr);

// "9:05", "09:05" and "+9:05" give (9, 5); hour 0-23, minute 0-59.
std::optional<std::pair<int, int>> parse_hh_mm(std::string_view text);

// Title and prompt mention " utc", "utc " or "gmt" (ASCII case ignored).
bool request_mentions_explicit_utc(const tools::ScheduleTaskRequest& request);

// The request as it is sent: payload with the session id, times in UTC.
tools::ScheduleTaskRequest normalize_schedule_task_request(tools::ScheduleTaskRequest request, int local_offset_minutes,
                                                           core::time::Instant now,
                                                           const std::optional<std::string>& session_id);

}  // namespace tamsu::runtime::scheduled_tasks
