/*
 * Converts task_operator requests from JSON to typed structs, and results from typed structs back
 * to JSON. Reading starts from the action tag, whose position in a table selects the struct to
 * fill; small field helpers bind each JSON key to a member of that struct. Risk names come from a
 * single table used in both directions, so the two conversions agree. The writers differ in how
 * they treat absent values: some keys are kept and others are left out.
 */
#include "tamsu/tools/task_operator/models.hpp"

#include "json_fields.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::tools::task_operator {

namespace json = core::json;

namespace {

// The order is part of the logic: the index of a name selects the case in
// read_task_operator_request, so "manifest" at index 2 leads to case 2. Moving a name without its
// case would fill the wrong struct.
constexpr std::string_view kActions[] = {"create",  "search", "manifest", "estimate", "spawn",
                                         "message", "wait",   "list",     "inspect",  "close"};
// Indexed by the numeric value of TaskRisk, both when reading and when writing, so the order here
// must match the order of the enumerators.
constexpr std::string_view kRisks[] = {"read_only", "low", "medium", "high"};

std::optional<std::string> optional_text(const json::Value& v) { return json::read_optional(v, json::read_string); }

// This helper and the three below capture out by reference and assign to it only when the reader
// runs the callback. The struct being filled must therefore stay alive and in place until
// read_struct returns.
json::Field text(std::string_view key, std::string& out) {
  return {key, json::Required, [&out](const json::Value& v) { out = json::read_string(v); }};
}
// Presence is left to the caller because optional members are not all declared alike: most are
// Defaulted, but forkTurns and pathPrefix are Optional.
json::Field maybe_text(std::string_view key, std::optional<std::string>& out, json::Presence presence) {
  return {key, presence, [&out](const json::Value& v) { out = optional_text(v); }};
}
json::Field text_list(std::string_view key, std::vector<std::string>& out, json::Presence presence) {
  return {key, presence, [&out](const json::Value& v) { out = json::read_string_list(v); }};
}
json::Field count(std::string_view key, std::uint64_t& out) {
  return {key, json::Required, [&out](const json::Value& v) { out = json::read_u64(v); }};
}

// The cast relies on read_unit_enum returning a position in kRisks, so "medium" becomes the
// enumerator with value 2.
TaskRisk read_risk(const json::Value& v) {
  return static_cast<TaskRisk>(detail::read_unit_enum(v, kRisks, "enum TaskRisk", true));
}

// Reads one element of a manifest's task list. All the fields are required, including the two
// lists, so a task without dependencies or write scopes has to say so with an empty list.
TaskManifestTask read_manifest_task(const json::Value& v) {
  TaskManifestTask t;
  json::read_struct(v, "TaskManifestTask",
                    {
                        text("taskId", t.task_id),
                        text("title", t.title),
                        text("summary", t.summary),
                        text_list("dependencies", t.dependencies, json::Required),
                        text_list("writeScope", t.write_scope, json::Required),
                        {"risk", json::Required, [&](const json::Value& x) { t.risk = read_risk(x); }},
                        count("estimatedInputTokens", t.estimated_input_tokens),
                        count("estimatedOutputTokens", t.estimated_output_tokens),
                    },
                    {.positional = true});
  return t;
}

}  // namespace

TaskOperatorRequest read_task_operator_request(const nlohmann::json& args) {
  json::Value v = json::Value::from_tree(args);
  // The tag is read before any other field, since it decides which fields are expected.
  std::size_t action = json::read_tag(v, "action", kActions, "internally tagged enum TaskOperatorRequest");
  // The tag is part of the same value that read_struct gets next, so the options name it as a key
  // to skip and shift positional fields by one. Manifest tasks have no tag and use no offset.
  const json::StructOptions options{.skip_key = "action", .positional = true, .positional_offset = 1};
  using json::Defaulted;
  using json::Optional;
  switch (action) {
    case 0: {
      TaskCreateRequest r;
      json::read_struct(v, "TaskCreateRequest",
                        {maybe_text("taskId", r.task_id, Defaulted),
                         maybe_text("parentTaskId", r.parent_task_id, Defaulted), text("taskTitle", r.task_title),
                         maybe_text("summary", r.summary, Defaulted), maybe_text("status", r.status, Defaulted),
                         text_list("involvedParticipants", r.involved_participants, Defaulted)},
                        options);
      return {r};
    }
    case 1: {
      TaskSearchRequest r;
      json::read_struct(v, "TaskSearchRequest",
                        {maybe_text("query", r.query, Defaulted), maybe_text("status", r.status, Defaulted),
                         maybe_text("parentTaskId", r.parent_task_id, Defaulted)},
                        options);
      return {r};
    }
    case 2: {
      TaskManifestRequest r;
      // The list reader calls read_manifest_task for each element. Checks across tasks, such as
      // duplicate ids, are not made while reading; validate_manifest_tasks does them later.
      json::read_struct(
          v, "TaskManifestRequest",
          {{"tasks", json::Required, [&](const json::Value& x) { r.tasks = json::read_seq(x, read_manifest_task); }}},
          options);
      return {r};
    }
    case 3: {
      TaskEstimateRequest r;
      json::read_struct(v, "TaskEstimateRequest",
                        {count("estimatedInputTokens", r.estimated_input_tokens),
                         count("estimatedOutputTokens", r.estimated_output_tokens)},
                        options);
      return {r};
    }
    case 4: {
      TaskSpawnRequest r;
      json::read_struct(
          v, "TaskSpawnRequest",
          {text("taskName", r.task_name), maybe_text("taskTitle", r.task_title, Defaulted), text("message", r.message),
           maybe_text("forkTurns", r.fork_turns, Optional), text_list("writeScope", r.write_scope, Defaulted)},
          options);
      return {r};
    }
    case 5: {
      TaskMessageRequest r;
      json::read_struct(v, "TaskMessageRequest", {text("target", r.target), text("message", r.message)}, options);
      return {r};
    }
    case 6: {
      TaskWaitRequest r;
      json::read_struct(v, "TaskWaitRequest",
                        {{"timeoutMs", Optional,
                          [&](const json::Value& x) { r.timeout_ms = json::read_optional(x, json::read_u64); }}},
                        options);
      return {r};
    }
    case 7: {
      TaskListRequest r;
      json::read_struct(v, "TaskListRequest", {maybe_text("pathPrefix", r.path_prefix, Optional)}, options);
      return {r};
    }
    case 8: {
      TaskInspectRequest r;
      json::read_struct(v, "TaskInspectRequest", {text("sessionId", r.session_id)}, options);
      return {r};
    }
    // Handles "close", at index 9. A name appended to kActions without a case of its own would
    // also land here and be read as a close request. None of the four fields is required at this
    // stage; handle_local_close later rejects a request in which none is usable.
    default: {
      TaskCloseRequest r;
      json::read_struct(v, "TaskCloseRequest",
                        {maybe_text("target", r.target, Defaulted), maybe_text("taskId", r.task_id, Defaulted),
                         maybe_text("taskTitle", r.task_title, Defaulted), maybe_text("query", r.query, Defaulted)},
                        options);
      return {r};
    }
  }
}

// The enum value is used as an index without a range test, so it must be one of the four risks in
// the table.
std::string_view task_risk_name(TaskRisk risk) { return kRisks[static_cast<std::size_t>(risk)]; }

nlohmann::json to_json_value(TaskRisk risk) { return std::string(task_risk_name(risk)); }

nlohmann::json to_json_value(const TaskEstimate& e) {
  return {{"inputTokens", e.input_tokens}, {"outputTokens", e.output_tokens}, {"costMicrounits", e.cost_microunits}};
}

nlohmann::json to_json_value(const TaskManifestTask& t) {
  return {{"taskId", t.task_id},
          {"title", t.title},
          {"summary", t.summary},
          {"dependencies", t.dependencies},
          {"writeScope", t.write_scope},
          {"risk", to_json_value(t.risk)},
          {"estimatedInputTokens", t.estimated_input_tokens},
          {"estimatedOutputTokens", t.estimated_output_tokens}};
}

nlohmann::json to_json_value(const TaskOperatorTaskStatus& t) {
  nlohmann::json out = {{"path", t.path},
                        {"title", t.title},
                        {"status", t.status},
                        {"summary", detail::or_null(t.summary)},
                        {"writeScope", t.write_scope}};
  // parentTaskId is left out for a task without a parent, whereas summary is always a key. Readers
  // of this JSON must test for the key itself.
  if (t.parent_task_id) out["parentTaskId"] = *t.parent_task_id;
  return out;
}

nlohmann::json to_json_value(const TaskOperatorBackgroundSession& s) {
  nlohmann::json out = {{"sessionId", s.session_id}, {"title", s.title}, {"status", s.status}};
  if (s.turn_id) out["turnId"] = *s.turn_id;
  return out;
}

nlohmann::json to_json_value(const TaskOperatorRuntimeResponse& r) {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& t : r.tasks) tasks.push_back(to_json_value(t));
  nlohmann::json out = {{"status", r.status},
                        {"message", detail::or_null(r.message)},
                        {"target", detail::or_null(r.target)},
                        {"tasks", std::move(tasks)}};
  // The key appears only when there is a background session, while tasks is always an array, empty
  // if there are none.
  if (r.background_session) out["backgroundSession"] = to_json_value(*r.background_session);
  return out;
}

// Writes the keys in call order: sessionId, turnId if set, title, status. The to_json_value
// overload cannot promise this order, because a default nlohmann::json object sorts its keys,
// which would put status before title.
std::string compact_text(const TaskOperatorBackgroundSession& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("sessionId").string(s.session_id);
  if (s.turn_id) w.key("turnId").string(*s.turn_id);
  w.key("title").string(s.title).key("status").string(s.status).end_object();
  return out;
}

}  // namespace tamsu::tools::task_operator
