/*
 * Converts schedule requests and responses between JSON and typed structs. Reading goes through
 * field tables whose callbacks fill a local struct, and a schedule is first told apart by its kind
 * and then read as that variant. Writing produces the request's text with the same key names.
 * Times and timezones pass through as plain strings, with no check of their format here.
 */
#include "tamsu/tools/schedule_task/models.hpp"

#include "json_fields.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::tools::schedule_task {

namespace json = core::json;

namespace {

// Positions matter in both tables: read_schedule takes index 0 as once, and the runtime index is
// cast to and from ScheduleTaskTargetRuntime. Reordering entries would silently change meanings.
constexpr std::string_view kKinds[] = {"once", "daily"};
constexpr std::string_view kRuntimes[] = {"cloud", "localRequired"};

ScheduleTaskSchedule read_schedule(const json::Value& v) {
  std::size_t kind = json::read_tag(v, "kind", kKinds, "internally tagged enum ScheduleTaskSchedule");
  // The tag has already been read, so the variant's reader is told to skip that key, and to start
  // one place later when fields come by position.
  json::StructOptions options{.skip_key = "kind", .positional = true, .positional_offset = 1};
  if (kind == 0) {
    ScheduleTaskSchedule::Once once;
    options.expecting = "struct variant ScheduleTaskSchedule::Once";
    json::read_struct(v, "Once",
                      {{"at", json::Required, [&](const json::Value& x) { once.at = json::read_string(x); }}}, options);
    return {once};
  }
  // Anything other than index 0 lands here, so a third entry in kKinds would need its own branch
  // above.
  ScheduleTaskSchedule::Daily daily;
  options.expecting = "struct variant ScheduleTaskSchedule::Daily";
  json::read_struct(v, "Daily",
                    {{"time", json::Required, [&](const json::Value& x) { daily.time = json::read_string(x); }},
                     {"timezone", json::Optional,
                      [&](const json::Value& x) { daily.timezone = json::read_optional(x, json::read_string); }}},
                    options);
  return {daily};
}

}  // namespace

// The reverse of the cast in read_schedule_task_request: "localRequired" is read as index 1 and
// written back from index 1. The enum's values must stay within the table, as the index is not
// checked.
std::string_view target_runtime_name(ScheduleTaskTargetRuntime runtime) {
  return kRuntimes[static_cast<std::size_t>(runtime)];
}

ScheduleTaskRequest read_schedule_task_request(const json::Value& v) {
  ScheduleTaskRequest r;
  json::read_struct(
      v, "ScheduleTaskRequest",
      {
          {"title", json::Required, [&](const json::Value& x) { r.title = json::read_string(x); }},
          {"prompt", json::Required, [&](const json::Value& x) { r.prompt = json::read_string(x); }},
          {"schedule", json::Required, [&](const json::Value& x) { r.schedule = read_schedule(x); }},
          {"targetRuntime", json::Required,
           [&](const json::Value& x) {
             r.target_runtime = static_cast<ScheduleTaskTargetRuntime>(
                 detail::read_unit_enum(x, kRuntimes, "enum ScheduleTaskTargetRuntime", false));
           }},
          {"toolPayload", json::Defaulted, [&](const json::Value& x) { r.tool_payload = json::read_tree(x); }},
      },
      {.positional = true});
  return r;
}

// Unlike in the request, targetRuntime stays a string here, so a name outside kRuntimes is
// accepted as it is.
ScheduleTaskResponse read_schedule_task_response(const json::Value& v) {
  ScheduleTaskResponse r;
  json::read_struct(
      v, "ScheduleTaskResponse",
      {
          {"taskId", json::Required, [&](const json::Value& x) { r.task_id = json::read_string(x); }},
          {"title", json::Required, [&](const json::Value& x) { r.title = json::read_string(x); }},
          {"status", json::Required, [&](const json::Value& x) { r.status = json::read_string(x); }},
          {"targetRuntime", json::Required, [&](const json::Value& x) { r.target_runtime = json::read_string(x); }},
          {"nextRunAt", json::Optional,
           [&](const json::Value& x) { r.next_run_at = json::read_optional(x, json::read_string); }},
      },
      {.positional = true});
  return r;
}

// Keys come out in the order of the calls, and each begin_object needs its matching end. The one
// opened for schedule is closed after the branch, the outer one last.
std::string to_json_text(const ScheduleTaskRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("title").string(r.title).key("prompt").string(r.prompt).key("schedule").begin_object();
  if (const auto* once = std::get_if<ScheduleTaskSchedule::Once>(&r.schedule.value)) {
    w.key("kind").string("once").key("at").string(once->at);
  } else {
    const auto& daily = std::get<ScheduleTaskSchedule::Daily>(r.schedule.value);
    w.key("kind").string("daily").key("time").string(daily.time).key("timezone");
    if (daily.timezone) {
      w.string(*daily.timezone);
    } else {
      // The key is already written, so a value has to follow; a daily schedule without a timezone
      // ends in "timezone":null rather than leaving the key out.
      w.null();
    }
  }
  w.end_object()
      .key("targetRuntime")
      .string(target_runtime_name(r.target_runtime))
      .key("toolPayload")
      .value(r.tool_payload);
  w.end_object();
  return out;
}

}  // namespace tamsu::tools::schedule_task
