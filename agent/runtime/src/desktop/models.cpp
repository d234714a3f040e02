/*
 * Converts the desktop's chat records to JSON and reads some of them back. The writers nest: the
 * state writes its sessions, projects and active session, which in turn write their messages,
 * tools and attachments through their own overloads. An unset member is either dropped with its
 * key or handed to json::nullable, and the choice is made per field. The readers fill a local
 * record through a table that pairs each key with a handler.
 */
#include "tamsu/runtime/desktop/models.hpp"

#include <cmath>

#include "tamsu/core/json/nullable.hpp"
#include "tamsu/core/json/reader.hpp"

namespace tamsu::runtime::desktop {

namespace json = core::json;
using json::Value;

namespace {

// An optional text left out when absent.
void omittable(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  // Only an absent value drops the key; an empty string is still written as "".
  if (value) w.key(key).string(*value);
}

void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// The inner call depends on T, so argument-dependent lookup at the point of use also finds
// overloads declared after this template.
template <class T>
void records(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  write_json(w, list);
}

// The handler holds a reference, so the target must outlive the read. In the readers below it is a
// member of the local record, declared before the read_struct call.
auto text_into(std::string& out) {
  return [&out](const Value& x) { out = json::read_string(x); };
}

// The optional counterpart: read_optional receives read_string as the reader for the value inside.
auto optional_text_into(std::optional<std::string>& out) {
  return [&out](const Value& x) { out = json::read_optional(x, json::read_string); };
}

// Shared by all the readers below, so they accept their input under the same options.
constexpr json::StructOptions kPositional{.positional = true};

}  // namespace

// Uses the same keys as read_desktop_chat_attachment; kind and name are written unconditionally
// because that reader requires them. A new field needs a line in both.
void write_json(json::Writer& w, const DesktopChatAttachment& v) {
  w.begin_object().key("kind").string(v.kind).key("name").string(v.name);
  omittable(w, "formatLabel", v.format_label);
  omittable(w, "previewUrl", v.preview_url);
  omittable(w, "mimeType", v.mime_type);
  omittable(w, "localPath", v.local_path);
  // A known size of 0 is written as 0; only an unknown size leaves the key out.
  if (v.size_bytes) w.key("sizeBytes").u64(*v.size_bytes);
  w.end_object();
}

// Two ways of being unset meet here: the result text and detail go through json::nullable, while
// the artifact path and tool layer lose their keys.
void write_json(json::Writer& w, const DesktopChatStoredTool& v) {
  w.begin_object().key("id").string(v.id).key("name").string(v.name).key("status").string(v.status);
  w.key("arguments").string(v.arguments).key("liveOutput").string(v.live_output);
  json::nullable(w, "resultText", v.result_text);
  json::nullable(w, "detail", v.detail);
  omittable(w, "artifactPath", v.artifact_path);
  omittable(w, "toolLayer", v.tool_layer);
  w.key("isError").boolean(v.is_error).end_object();
}

void write_json(json::Writer& w, const DesktopChatMessage& v) {
  w.begin_object().key("role").string(v.role);
  json::nullable(w, "sender", v.sender);
  w.key("text").string(v.text);
  json::nullable(w, "detail", v.detail);
  w.key("timeLabel").string(v.time_label).key("timestampMs").i64(v.timestamp_ms);
  // The flags appear only when true, and empty attachment or tool lists are left out too. Whoever
  // reads a message must take a missing flag as false and a missing list as empty, which keeps the
  // common plain message short.
  if (v.failed) w.key("failed").boolean(true);
  if (v.cancelled) w.key("cancelled").boolean(true);
  if (!v.attachments.empty()) records(w, "attachments", v.attachments);
  omittable(w, "thinkingText", v.thinking_text);
  if (!v.tools.empty()) records(w, "tools", v.tools);
  omittable(w, "entryId", v.entry_id);
  w.end_object();
}

// The fork ids and background status lose their keys when unset, so a session that was not forked
// shows no fork keys at all. The update time goes out twice, as a ready label and as signed
// milliseconds.
void write_json(json::Writer& w, const DesktopChatSessionSummary& v) {
  w.begin_object().key("id").string(v.id).key("title").string(v.title).key("subtitle").string(v.subtitle);
  w.key("updatedAtLabel").string(v.updated_at_label).key("updatedAtMs").i64(v.updated_at_ms);
  w.key("messageCount").u64(v.message_count).key("draft").boolean(v.draft);
  omittable(w, "backgroundStatus", v.background_status);
  omittable(w, "forkedFromSessionId", v.forked_from_session_id);
  omittable(w, "forkedFromMessageId", v.forked_from_message_id);
  w.end_object();
}

void write_json(json::Writer& w, const DesktopChatContextWindowStatus& v) {
  w.begin_object().key("contextWindow").u64(v.context_window).key("usedTokens");
  // The key is already written, so both branches must write exactly one value. Null stands for an
  // unknown count and stays distinct from 0.
  if (v.used_tokens) {
    w.u64(*v.used_tokens);
  } else {
    w.null();
  }
  w.key("usedPercent");
  // JSON has no form for NaN or infinity, so a percentage such as 0.0 / 0.0 is written as null,
  // just like an unset one.
  if (v.used_percent && std::isfinite(*v.used_percent)) {
    w.f64(*v.used_percent);
  } else {
    w.null();
  }
  w.key("autoCompaction").boolean(v.auto_compaction);
  w.key("compactionThresholdPercent").u64(v.compaction_threshold_percent).end_object();
}

void write_json(json::Writer& w, const DesktopChatProjectSource& v) {
  w.begin_object().key("label").string(v.label);
  json::nullable(w, "path", v.path);
  json::nullable(w, "detail", v.detail);
  w.end_object();
}

void write_json(json::Writer& w, const DesktopChatProjectInfo& v) {
  w.begin_object().key("name").string(v.name).key("root").string(v.root);
  json::nullable(w, "sharedContext", v.shared_context);
  json::nullable(w, "backgroundSystem", v.background_system);
  // Written even when empty, as an array without elements, unlike the lists of a chat message.
  records(w, "sharedSources", v.shared_sources);
  w.end_object();
}

// Carries whole session summaries, not just their ids, so a session's title and status can be
// shown from the group alone.
void write_json(json::Writer& w, const DesktopChatProjectGroup& v) {
  w.begin_object().key("id").string(v.id).key("name").string(v.name).key("root").string(v.root);
  w.key("summary").string(v.summary);
  json::nullable(w, "backgroundSystem", v.background_system);
  records(w, "sharedSources", v.shared_sources);
  records(w, "sessions", v.sessions);
  w.end_object();
}

void write_json(json::Writer& w, const DesktopSessionArtifact& v) {
  w.begin_object().key("id").string(v.id).key("path").string(v.path).key("name").string(v.name);
  w.key("kind").string(v.kind).key("summary").string(v.summary);
  json::nullable(w, "timeLabel", v.time_label);
  w.key("pinned").boolean(v.pinned).end_object();
}

// Covers one session in full, messages included, where the summary above holds only list data. Its
// lists are written even when empty.
void write_json(json::Writer& w, const DesktopChatSessionDetail& v) {
  w.begin_object().key("id").string(v.id).key("cwd").string(v.cwd).key("title").string(v.title);
  w.key("subtitle").string(v.subtitle).key("provider").string(v.provider);
  w.key("providerLabel").string(v.provider_label).key("model").string(v.model);
  w.key("modelLabel").string(v.model_label).key("thinking").string(v.thinking);
  w.key("thinkingLabel").string(v.thinking_label);
  strings(w, "thinkingLevels", v.thinking_levels);
  w.key("updatedAtLabel").string(v.updated_at_label).key("updatedAtMs").i64(v.updated_at_ms);
  w.key("messageCount").u64(v.message_count).key("draft").boolean(v.draft);
  json::nullable(w, "cacheMonitorText", v.cache_monitor_text);
  w.key("contextWindowText").string(v.context_window_text);
  // A nested record writes only its own object, so the key must be written right before the call.
  w.key("contextWindowStatus");
  write_json(w, v.context_window_status);
  w.key("project");
  // The project key is present either way, with null when the session has none.
  if (v.project) {
    write_json(w, *v.project);
  } else {
    w.null();
  }
  records(w, "reflectionLessonArtifacts", v.reflection_lesson_artifacts);
  records(w, "messages", v.messages);
  omittable(w, "forkedFromSessionId", v.forked_from_session_id);
  omittable(w, "forkedFromMessageId", v.forked_from_message_id);
  w.end_object();
}

void write_json(json::Writer& w, const DesktopChatAgentProfile& v) {
  w.begin_object().key("label").string(v.label).key("systemPrompt").string(v.system_prompt);
  strings(w, "loadedSkills", v.loaded_skills);
  strings(w, "loadedTools", v.loaded_tools);
  strings(w, "loadedPlugins", v.loaded_plugins);
  strings(w, "identityFiles", v.identity_files);
  w.key("defaultProvider").string(v.default_provider).key("defaultModel").string(v.default_model);
  w.key("workspaceRoot").string(v.workspace_root);
  strings(w, "lastActivities", v.last_activities);
  w.end_object();
}

// The value is the "provider/id" text that resolve_model_candidate accepts; label and detail are
// for display.
void write_json(json::Writer& w, const DesktopChatModelOption& v) {
  w.begin_object().key("provider").string(v.provider).key("providerLabel").string(v.provider_label);
  w.key("value").string(v.value).key("label").string(v.label).key("detail").string(v.detail);
  strings(w, "thinkingLevels", v.thinking_levels);
  w.end_object();
}

void write_json(json::Writer& w, const DesktopChatSlashCommand& v) {
  w.begin_object().key("label").string(v.label);
  json::nullable(w, "detail", v.detail);
  w.key("value").string(v.value).end_object();
}

// The outermost record: the active session is written in full, while the sessions list holds
// summaries.
void write_json(json::Writer& w, const DesktopChatState& v) {
  w.begin_object().key("cwd").string(v.cwd).key("activeSessionId").string(v.active_session_id);
  records(w, "sessions", v.sessions);
  records(w, "projects", v.projects);
  w.key("activeSession");
  write_json(w, v.active_session);
  w.key("localAgent");
  write_json(w, v.local_agent);
  records(w, "modelOptions", v.model_options);
  records(w, "slashCommands", v.slash_commands);
  // An object keyed by provider with the reason as its value, for example {"p":"timeout"}; without
  // failures it is {}.
  w.key("modelListFailures").begin_object();
  for (const auto& [provider, reason] : v.model_list_failures) w.key(provider).string(reason);
  // Closes the failures object; the next call closes the state itself.
  w.end_object();
  w.end_object();
}

void write_json(json::Writer& w, const BackgroundSessionMessage& v) {
  w.begin_object().key("id").string(v.id).key("role").string(v.role).key("text").string(v.text);
  w.key("timestampMs").i64(v.timestamp_ms).end_object();
}

// Wraps the list in an object, the shape read_attachment_context_details expects; no attachments
// gives {"attachments":[]}.
void write_json(json::Writer& w, const AttachmentContextDetails& v) {
  w.begin_object();
  records(w, "attachments", v.attachments);
  w.end_object();
}

// Only kind and name are Required; the other keys are Defaulted, which matches the writer leaving
// them out when unset.
DesktopChatAttachment read_desktop_chat_attachment(const Value& v) {
  DesktopChatAttachment out;
  json::read_struct(v, "DesktopChatAttachment",
                    {
                        {"kind", json::Required, text_into(out.kind)},
                        {"name", json::Required, text_into(out.name)},
                        {"formatLabel", json::Defaulted, optional_text_into(out.format_label)},
                        {"previewUrl", json::Defaulted, optional_text_into(out.preview_url)},
                        {"mimeType", json::Defaulted, optional_text_into(out.mime_type)},
                        {"localPath", json::Defaulted, optional_text_into(out.local_path)},
                        {"sizeBytes", json::Defaulted,
                         [&](const Value& x) { out.size_bytes = json::read_optional(x, json::read_u64); }},
                    },
                    kPositional);
  return out;
}

// The key is Defaulted, so an object without it is accepted too. Each element goes through
// read_desktop_chat_attachment and has to meet its requirements.
AttachmentContextDetails read_attachment_context_details(const Value& v) {
  AttachmentContextDetails out;
  json::read_struct(v, "AttachmentContextDetails",
                    {{"attachments", json::Defaulted,
                      [&](const Value& x) { out.attachments = json::read_seq(x, read_desktop_chat_attachment); }}},
                    kPositional);
  return out;
}

// All four ids are Required, so a lease can't be read in part.
DesktopCloudExecutionLease read_desktop_cloud_execution_lease(const Value& v) {
  DesktopCloudExecutionLease out;
  json::read_struct(v, "DesktopCloudExecutionLease",
                    {
                        {"sessionId", json::Required, text_into(out.session_id)},
                        {"runId", json::Required, text_into(out.run_id)},
                        {"claimId", json::Required, text_into(out.claim_id)},
                        {"ownerAccountId", json::Required, text_into(out.owner_account_id)},
                    },
                    kPositional);
  return out;
}

// The lease as a whole may be missing, but one that is given needs all its ids. The context role
// is Defaulted as well; sync_runtime_identity passes over a message without one, since an empty
// optional never equals the identity role.
DesktopChatContextMessage read_desktop_chat_context_message(const Value& v) {
  DesktopChatContextMessage out;
  json::read_struct(
      v, "DesktopChatContextMessage",
      {
          {"executionLease", json::Defaulted,
           [&](const Value& x) { out.execution_lease = json::read_optional(x, read_desktop_cloud_execution_lease); }},
          {"id", json::Required, text_into(out.id)},
          {"authorName", json::Required, text_into(out.author_name)},
          {"authorKind", json::Required, text_into(out.author_kind)},
          {"contextRole", json::Defaulted, optional_text_into(out.context_role)},
          {"text", json::Required, text_into(out.text)},
          {"createdAtMs", json::Defaulted,
           [&](const Value& x) { out.created_at_ms = json::read_optional(x, json::read_i64); }},
      },
      kPositional);
  return out;
}

// The status is taken as plain text and not compared with a list of known states, so code that
// uses the record must cope with unfamiliar ones. Task id, title and status are the Required keys.
DesktopVisibleTaskRecord read_desktop_visible_task_record(const Value& v) {
  DesktopVisibleTaskRecord out;
  json::read_struct(v, "DesktopVisibleTaskRecord",
                    {
                        {"taskId", json::Required, text_into(out.task_id)},
                        {"parentTaskId", json::Defaulted, optional_text_into(out.parent_task_id)},
                        {"title", json::Required, text_into(out.title)},
                        {"summary", json::Defaulted, optional_text_into(out.summary)},
                        {"status", json::Required, text_into(out.status)},
                        {"involvedParticipants", json::Defaulted,
                         [&](const Value& x) { out.involved_participants = json::read_string_list(x); }},
                    },
                    kPositional);
  return out;
}

}  // namespace tamsu::runtime::desktop
