#pragma once
// The contract between the session-observation tools and their host: the
// host callbacks placed in the ToolContext, the request records the tools
// build, and the answer records the host returns, with their JSON forms
// (camelCase keys; value form with sorted keys).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/types/content.hpp"
#include "tamsu/tools/calendar/request.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::tools {

struct SearchSessionsRequest {
  std::optional<std::int64_t> before_sequence;
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<bool> include_messages;
  bool operator==(const SearchSessionsRequest&) const = default;
};

struct ReadSessionRequest {
  std::optional<std::int64_t> before_sequence;
  std::optional<std::string> attachment_id;
  std::optional<std::int64_t> expected_version;
  std::optional<std::uint64_t> offset;
  std::string session_id;
  std::optional<std::string> around_message_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> message_ids;
  bool operator==(const ReadSessionRequest&) const = default;
};

struct SessionObservationSnippet {
  std::string message_id;
  std::string sender;
  std::string text;
  std::optional<std::string> time_label;
  bool operator==(const SessionObservationSnippet&) const = default;
};

struct SessionObservationSearchResult {
  std::string session_id;
  std::string title;
  std::string kind;
  std::vector<std::string> participants;
  std::optional<std::string> updated_at_label;
  std::string reason;
  std::vector<SessionObservationSnippet> snippets;
  bool operator==(const SessionObservationSearchResult&) const = default;
};

struct SearchSessionsResponse {
  std::optional<std::int64_t> next_before_sequence;
  std::vector<SessionObservationSearchResult> sessions;
  bool operator==(const SearchSessionsResponse&) const = default;
};

struct SessionObservationParticipant {
  std::string name;
  std::string kind;
  std::string role;
  bool operator==(const SessionObservationParticipant&) const = default;
};

struct SessionObservationReadSession {
  std::string session_id;
  std::string title;
  std::string kind;
  std::vector<SessionObservationParticipant> participants;
  bool operator==(const SessionObservationReadSession&) const = default;
};

struct SessionObservationWindow {
  std::optional<std::string> around_message_id;
  bool has_more_before = false;
  bool has_more_after = false;
  bool operator==(const SessionObservationWindow&) const = default;
};

// A stable reference to one attachment of one message version.
struct SessionAttachmentReference {
  std::string message_id;
  std::string attachment_id;
  std::int64_t message_version = 0;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  bool operator==(const SessionAttachmentReference&) const = default;
};

struct SessionObservationMessage {
  std::vector<SessionAttachmentReference> attachments;
  std::optional<std::uint64_t> next_offset;
  std::string message_id;
  std::string sender;
  std::string role;
  std::int64_t sequence_num = 0;
  std::optional<std::string> text;
  std::optional<std::string> time_label;
  bool operator==(const SessionObservationMessage&) const = default;
};

struct ReadSessionResponse {
  std::optional<std::int64_t> next_before_sequence;
  std::vector<core::types::ContentBlock> media;
  std::optional<std::string> directory;
  SessionObservationReadSession session;
  SessionObservationWindow window;
  // Oldest first.
  std::vector<SessionObservationMessage> messages;
  bool operator==(const ReadSessionResponse&) const = default;
};

// The host callbacks; copies share the callables, which may be entered from
// several calls at once.
struct SessionObservationRuntime {
  HostCallback<SearchSessionsRequest, SearchSessionsResponse> search;
  HostCallback<ReadSessionRequest, ReadSessionResponse> read;
  HostCallback<calendar::ReadCalendarRequest, nlohmann::json> read_calendar;
};

// Value forms. Requests write every key (absent values as null); answers leave
// out the keys their tables mark as omitted.
nlohmann::json to_json_value(const SearchSessionsRequest& request);
nlohmann::json to_json_value(const ReadSessionRequest& request);
nlohmann::json to_json_value(const SessionObservationSnippet& snippet);
nlohmann::json to_json_value(const SessionObservationSearchResult& result);
nlohmann::json to_json_value(const SearchSessionsResponse& response);
nlohmann::json to_json_value(const SessionObservationParticipant& participant);
nlohmann::json to_json_value(const SessionObservationReadSession& session);
nlohmann::json to_json_value(const SessionObservationWindow& window);
nlohmann::json to_json_value(const SessionAttachmentReference& reference);
nlohmann::json to_json_value(const SessionObservationMessage& message);
nlohmann::json to_json_value(const ReadSessionResponse& response);

// Compact text, keys in the order messageId, attachmentId, messageVersion,
// mimeType, sizeBytes.
std::string attachment_references_to_json_text(const std::vector<SessionAttachmentReference>& references);

// Strict readers of the answers (object or positional array; unknown keys
// ignored); throw json::ReadError.
SessionObservationSnippet read_session_observation_snippet(const core::json::Value& value);
SessionObservationSearchResult read_session_observation_search_result(const core::json::Value& value);
SearchSessionsResponse read_search_sessions_response(const core::json::Value& value);
SessionObservationParticipant read_session_observation_participant(const core::json::Value& value);
SessionObservationReadSession read_session_observation_read_session(const core::json::Value& value);
SessionObservationWindow read_session_observation_window(const core::json::Value& value);
SessionAttachmentReference read_session_attachment_reference(const core::json::Value& value);
SessionObservationMessage read_session_observation_message(const core::json::Value& value);
ReadSessionResponse read_read_session_response(const core::json::Value& value);

}  // namespace tamsu::tools
