#pragma once
// The records the desktop runtime hands to the web interface, and the few it
// reads back from it.
//
// Written records: one JSON object each, camelCase keys in declaration order.
// Per key it is fixed whether an absent value is written as null or the key is
// left out (optional texts when absent, flags when false, lists when empty);
// the comments below mark the left-out ones. A non-finite `used_percent` is
// written as null.
//
// Read records go through core's strict reader: unknown keys are skipped, a
// repeated key, a missing required key or a wrong type fails, an absent or
// null optional reads as absent, and the array of the field values in
// declaration order is accepted too (trailing optional values may be left
// out). Errors are core::json::ReadError.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/json/writer.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::runtime::desktop {

struct DesktopChatAttachment {
  std::string kind{};  // "image" or "file"
  std::string name{};
  std::optional<std::string> format_label{};  // left out when absent, as are the four below
  std::optional<std::string> preview_url{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> local_path{};
  std::optional<std::uint64_t> size_bytes{};
  bool operator==(const DesktopChatAttachment&) const = default;
};

struct DesktopChatStoredTool {
  std::string id{};
  std::string name{};
  std::string status{};  // "running", "done" or "error"
  std::string arguments{};
  std::string live_output{};
  std::optional<std::string> result_text{};    // null when absent
  std::optional<std::string> detail{};         // null when absent
  std::optional<std::string> artifact_path{};  // left out when absent
  std::optional<std::string> tool_layer{};     // left out when absent
  bool is_error = false;
  bool operator==(const DesktopChatStoredTool&) const = default;
};

struct DesktopChatMessage {
  std::string role{};                   // "user", "assistant" or "system"
  std::optional<std::string> sender{};  // null when absent
  std::string text{};
  std::optional<std::string> detail{};  // null when absent
  std::string time_label{};
  std::int64_t timestamp_ms = 0;
  bool failed = false;                               // left out when false
  bool cancelled = false;                            // left out when false
  std::vector<DesktopChatAttachment> attachments{};  // left out when empty
  std::optional<std::string> thinking_text{};        // left out when absent
  std::vector<DesktopChatStoredTool> tools{};        // left out when empty
  std::optional<std::string> entry_id{};             // left out when absent
  bool operator==(const DesktopChatMessage&) const = default;
};

struct DesktopChatSessionSummary {
  std::string id{};
  std::string title{};
  std::string subtitle{};
  std::string updated_at_label{};
  std::int64_t updated_at_ms = 0;
  std::uint64_t message_count = 0;
  bool draft = false;
  std::optional<std::string> background_status{};  // left out when absent, as are the two below
  std::optional<std::string> forked_from_session_id{};
  std::optional<std::string> forked_from_message_id{};
  bool operator==(const DesktopChatSessionSummary&) const = default;
};

struct DesktopChatContextWindowStatus {
  std::uint64_t context_window = 0;
  std::optional<std::uint64_t> used_tokens{};  // null when unknown
  std::optional<double> used_percent{};        // null when unknown or not finite
  bool auto_compaction = false;
  std::uint64_t compaction_threshold_percent = 0;
  bool operator==(const DesktopChatContextWindowStatus&) const = default;
};

struct DesktopChatProjectSource {
  std::string label{};
  std::optional<std::string> path{};    // null when absent
  std::optional<std::string> detail{};  // null when absent
  bool operator==(const DesktopChatProjectSource&) const = default;
};

struct DesktopChatProjectInfo {
  std::string name{};
  std::string root{};
  std::optional<std::string> shared_context{};     // null when absent
  std::optional<std::string> background_system{};  // null when absent
  std::vector<DesktopChatProjectSource> shared_sources{};
  bool operator==(const DesktopChatProjectInfo&) const = default;
};

struct DesktopChatProjectGroup {
  std::string id{};
  std::string name{};
  std::string root{};
  std::string summary{};
  std::optional<std::string> background_system{};  // null when absent
  std::vector<DesktopChatProjectSource> shared_sources{};
  std::vector<DesktopChatSessionSummary> sessions{};
  bool operator==(const DesktopChatProjectGroup&) const = default;
};

struct DesktopSessionArtifact {
  std::string id{};
  std::string path{};
  std::string name{};
  std::string kind{};
  std::string summary{};
  std::optional<std::string> time_label{};  // null when absent
  bool pinned = false;
  bool operator==(const DesktopSessionArtifact&) const = default;
};

struct DesktopChatSessionDetail {
  std::string id{};
  std::string cwd{};
  std::string title{};
  std::string subtitle{};
  std::string provider{};
  std::string provider_label{};
  std::string model{};
  std::string model_label{};
  std::string thinking{};
  std::string thinking_label{};
  std::vector<std::string> thinking_levels{};
  std::string updated_at_label{};
  std::int64_t updated_at_ms = 0;
  std::uint64_t message_count = 0;
  bool draft = false;
  std::optional<std::string> cache_monitor_text{};  // null when absent
  std::string context_window_text{};
  DesktopChatContextWindowStatus context_window_status{};
  std::optional<DesktopChatProjectInfo> project{};  // null when absent
  std::vector<DesktopSessionArtifact> reflection_lesson_artifacts{};
  std::vector<DesktopChatMessage> messages{};
  std::optional<std::string> forked_from_session_id{};  // left out when absent, as is the one below
  std::optional<std::string> forked_from_message_id{};
  bool operator==(const DesktopChatSessionDetail&) const = default;
};

struct DesktopChatAgentProfile {
  std::string label{};
  std::string system_prompt{};
  std::vector<std::string> loaded_skills{};
  std::vector<std::string> loaded_tools{};
  std::vector<std::string> loaded_plugins{};
  std::vector<std::string> identity_files{};
  std::string default_provider{};
  std::string default_model{};
  std::string workspace_root{};
  std::vector<std::string> last_activities{};
  bool operator==(const DesktopChatAgentProfile&) const = default;
};

struct DesktopChatModelOption {
  std::string provider{};
  std::string provider_label{};
  std::string value{};
  std::string label{};
  std::string detail{};
  std::vector<std::string> thinking_levels{};
  bool operator==(const DesktopChatModelOption&) const = default;
};

struct DesktopChatSlashCommand {
  std::string label{};
  std::optional<std::string> detail{};  // null when absent
  std::string value{};
  bool operator==(const DesktopChatSlashCommand&) const = default;
};

// The chat screen's state: the interface's whole view of the chat engine,
// which the canonical store mirrors too. Every key always written.
struct DesktopChatState {
  std::string cwd{};
  // May be the transient draft key "draft:local-chat".
  std::string active_session_id{};
  std::vector<DesktopChatSessionSummary> sessions{};
  std::vector<DesktopChatProjectGroup> projects{};
  DesktopChatSessionDetail active_session{};
  DesktopChatAgentProfile local_agent{};
  std::vector<DesktopChatModelOption> model_options{};
  std::vector<DesktopChatSlashCommand> slash_commands{};
  // By provider: why the live model list of a signed-in provider could not be read.
  std::map<std::string, std::string> model_list_failures{};
  bool operator==(const DesktopChatState&) const = default;
};

// One message of a model-created subsession's snapshot.
struct BackgroundSessionMessage {
  std::string id{};
  std::string role{};
  std::string text{};
  std::int64_t timestamp_ms = 0;
  bool operator==(const BackgroundSessionMessage&) const = default;
};

// Read records ---------------------------------------------------------------

struct DesktopCloudExecutionLease {
  std::string session_id{};
  std::string run_id{};
  std::string claim_id{};
  std::string owner_account_id{};
  bool operator==(const DesktopCloudExecutionLease&) const = default;
};

struct DesktopChatContextMessage {
  std::optional<DesktopCloudExecutionLease> execution_lease{};
  std::string id{};
  std::string author_name{};
  std::string author_kind{};
  std::optional<std::string> context_role{};
  std::string text{};
  std::optional<std::int64_t> created_at_ms{};
  bool operator==(const DesktopChatContextMessage&) const = default;
};

struct DesktopVisibleTaskRecord {
  std::string task_id{};
  std::optional<std::string> parent_task_id{};
  std::string title{};
  std::optional<std::string> summary{};
  std::string status{};
  std::vector<std::string> involved_participants{};  // absent reads as empty; null fails
  bool operator==(const DesktopVisibleTaskRecord&) const = default;
};

// The details of a "desktop_attachment_context" entry.
struct AttachmentContextDetails {
  std::vector<DesktopChatAttachment> attachments{};
  bool operator==(const AttachmentContextDetails&) const = default;
};

// Writers --------------------------------------------------------------------

void write_json(core::json::Writer& w, const DesktopChatAttachment& v);
void write_json(core::json::Writer& w, const DesktopChatStoredTool& v);
void write_json(core::json::Writer& w, const DesktopChatMessage& v);
void write_json(core::json::Writer& w, const DesktopChatSessionSummary& v);
void write_json(core::json::Writer& w, const DesktopChatContextWindowStatus& v);
void write_json(core::json::Writer& w, const DesktopChatProjectSource& v);
void write_json(core::json::Writer& w, const DesktopChatProjectInfo& v);
void write_json(core::json::Writer& w, const DesktopChatProjectGroup& v);
void write_json(core::json::Writer& w, const DesktopSessionArtifact& v);
void write_json(core::json::Writer& w, const DesktopChatSessionDetail& v);
void write_json(core::json::Writer& w, const DesktopChatAgentProfile& v);
void write_json(core::json::Writer& w, const DesktopChatModelOption& v);
void write_json(core::json::Writer& w, const DesktopChatSlashCommand& v);
void write_json(core::json::Writer& w, const DesktopChatState& v);
void write_json(core::json::Writer& w, const BackgroundSessionMessage& v);
// The stored form of an attachment context's details.
void write_json(core::json::Writer& w, const AttachmentContextDetails& v);

// A list of records as a JSON array, in list order.
template <class T>
void write_json(core::json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write_json(w, item);
  w.end_array();
}

// One record (or list of records) as compact JSON text.
template <class T>
std::string to_json_text(const T& record) {
  std::string out{};
  core::json::Writer w(out);
  write_json(w, record);
  return out;
}

// Readers --------------------------------------------------------------------

DesktopChatAttachment read_desktop_chat_attachment(const core::json::Value& v);
AttachmentContextDetails read_attachment_context_details(const core::json::Value& v);
DesktopCloudExecutionLease read_desktop_cloud_execution_lease(const core::json::Value& v);
DesktopChatContextMessage read_desktop_chat_context_message(const core::json::Value& v);
DesktopVisibleTaskRecord read_desktop_visible_task_record(const core::json::Value& v);

}  // namespace tamsu::runtime::desktop
