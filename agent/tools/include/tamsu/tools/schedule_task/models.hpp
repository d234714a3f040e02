#pragma once
// The records of a scheduled task: what the schedule_task tool hands to the
// host's scheduled-tasks callback, and the callback's answer, with their JSON
// forms (camelCase keys). Reading is strict: unknown keys are skipped, a
// missing required key or a wrong type fails with the reader's sentence, and
// the records also read from arrays in declaration order. The request is
// written in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "tamsu/tools/tool.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::tools {

// Tagged by "kind": "once" with "at" (an RFC 3339 instant by contract) or
// "daily" with "time" ("HH:MM") and an optional "timezone".
struct ScheduleTaskSchedule {
  struct Once {
    std::string at;
    bool operator==(const Once&) const = default;
  };
  struct Daily {
    std::string time;
    std::optional<std::string> timezone;
    bool operator==(const Daily&) const = default;
  };
  std::variant<Once, Daily> value;
  bool operator==(const ScheduleTaskSchedule&) const = default;
};

// JSON "cloud" or "localRequired".
enum class ScheduleTaskTargetRuntime : std::uint8_t { Cloud, LocalRequired };

struct ScheduleTaskRequest {
  std::string title;
  std::string prompt;
  ScheduleTaskSchedule schedule;
  ScheduleTaskTargetRuntime target_runtime = ScheduleTaskTargetRuntime::Cloud;
  // Opaque data for the eventual runner; null when the input had none.
  nlohmann::json tool_payload;
  bool operator==(const ScheduleTaskRequest&) const = default;
};

struct ScheduleTaskResponse {
  std::string task_id;
  std::string title;
  std::string status;
  // Plain text here, not checked against the runtime names.
  std::string target_runtime;
  std::optional<std::string> next_run_at;
  bool operator==(const ScheduleTaskResponse&) const = default;
};

namespace schedule_task {

std::string_view target_runtime_name(ScheduleTaskTargetRuntime runtime);

// Throw core::json::ReadError.
ScheduleTaskRequest read_schedule_task_request(const core::json::Value& value);
ScheduleTaskResponse read_schedule_task_response(const core::json::Value& value);

// {"title","prompt","schedule","targetRuntime","toolPayload"} in this order,
// the schedule as {"kind","at"} or {"kind","time","timezone"}.
std::string to_json_text(const ScheduleTaskRequest& request);

}  // namespace schedule_task
}  // namespace tamsu::tools
