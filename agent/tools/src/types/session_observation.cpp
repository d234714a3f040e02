/*
 * Converts session search and read records to and from JSON. Writers build nested records
 * bottom-up through the to_json_value overloads, and the response readers mirror them, each
 * filling a local record through callbacks handed to read_struct. Absent values take two forms:
 * some keys are written as null, others are left out, and the readers mark both kinds as optional.
 * A renamed key has to change in the writer and in its reader together.
 */
#include "tamsu/tools/types/session_observation.hpp"

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"

namespace tamsu::tools {

namespace json = core::json;

namespace {

// Keeps the key in the output with a null value when nothing is set. Fields that should vanish
// instead are added under an if in the writers below.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Starts from an explicit array, so an empty vector gives [] rather than null. The overload of
// to_json_value is chosen by the element type.
template <class T>
nlohmann::json list_json(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

// Reading side of or_null for text fields such as timeLabel.
std::optional<std::string> optional_string(const json::Value& v) { return json::read_optional(v, json::read_string); }

// Applies the given element reader across a sequence, which lets nested records reuse the
// standalone readers below.
template <class F>
auto list_of(const json::Value& v, F read) {
  return json::read_seq(v, read);
}

// Shared by all the read_struct calls here, so a change to it affects how each record is read.
constexpr json::StructOptions kRecord{.positional = true};

}  // namespace

// All four keys are written even when unset: a request with only a query carries null for
// beforeSequence, limit and includeMessages.
nlohmann::json to_json_value(const SearchSessionsRequest& r) {
  return {{"beforeSequence", or_null(r.before_sequence)},
          {"query", r.query},
          {"limit", or_null(r.limit)},
          {"includeMessages", or_null(r.include_messages)}};
}

// Only sessionId is certain to have a value; a request with nothing else set has eight null keys.
// An unset messageIds becomes null while an empty list becomes [], so the two stay distinct.
nlohmann::json to_json_value(const ReadSessionRequest& r) {
  return {{"beforeSequence", or_null(r.before_sequence)},
          {"attachmentId", or_null(r.attachment_id)},
          {"expectedVersion", or_null(r.expected_version)},
          {"offset", or_null(r.offset)},
          {"sessionId", r.session_id},
          {"aroundMessageId", or_null(r.around_message_id)},
          {"limit", or_null(r.limit)},
          {"mode", or_null(r.mode)},
          {"messageIds", or_null(r.message_ids)}};
}

nlohmann::json to_json_value(const SessionObservationSnippet& s) {
  return {{"messageId", s.message_id}, {"sender", s.sender}, {"text", s.text}, {"timeLabel", or_null(s.time_label)}};
}

// Participants are plain strings in a search result, unlike the name, kind and role objects
// written for a read session.
nlohmann::json to_json_value(const SessionObservationSearchResult& r) {
  return {{"sessionId", r.session_id},
          {"title", r.title},
          {"kind", r.kind},
          {"participants", r.participants},
          {"updatedAtLabel", or_null(r.updated_at_label)},
          {"reason", r.reason},
          {"snippets", list_json(r.snippets)}};
}

nlohmann::json to_json_value(const SearchSessionsResponse& r) {
  nlohmann::json out = {{"sessions", list_json(r.sessions)}};
  // Tests presence, not value, so a sequence of 0 is still written. When unset the key is missing
  // rather than null.
  if (r.next_before_sequence) out["nextBeforeSequence"] = *r.next_before_sequence;
  return out;
}

nlohmann::json to_json_value(const SessionObservationParticipant& p) {
  return {{"name", p.name}, {"kind", p.kind}, {"role", p.role}};
}

// The participants go through the overload for SessionObservationParticipant, giving an array of
// objects.
nlohmann::json to_json_value(const SessionObservationReadSession& s) {
  return {
      {"sessionId", s.session_id}, {"title", s.title}, {"kind", s.kind}, {"participants", list_json(s.participants)}};
}

// The two flags are written in each window, while the anchor message is null when there is none.
nlohmann::json to_json_value(const SessionObservationWindow& w) {
  return {{"aroundMessageId", or_null(w.around_message_id)},
          {"hasMoreBefore", w.has_more_before},
          {"hasMoreAfter", w.has_more_after}};
}

// The same five keys are spelled out again in attachment_references_to_json_text and in the
// reader, so all three have to agree.
nlohmann::json to_json_value(const SessionAttachmentReference& a) {
  return {{"messageId", a.message_id},
          {"attachmentId", a.attachment_id},
          {"messageVersion", a.message_version},
          {"mimeType", a.mime_type},
          {"sizeBytes", a.size_bytes}};
}

// Mixes both forms of absence: timeLabel stays as null, whereas attachments, nextOffset and text
// are left out.
nlohmann::json to_json_value(const SessionObservationMessage& m) {
  nlohmann::json out = {{"messageId", m.message_id},
                        {"sender", m.sender},
                        {"role", m.role},
                        {"sequenceNum", m.sequence_num},
                        {"timeLabel", or_null(m.time_label)}};
  // An empty list is not written, and the reader then leaves its default empty vector, so no
  // attachments and an empty list are the same after a round trip.
  if (!m.attachments.empty()) out["attachments"] = list_json(m.attachments);
  if (m.next_offset) out["nextOffset"] = *m.next_offset;
  // A text that is set but empty is still written as "", which keeps it apart from a message with
  // no text.
  if (m.text) out["text"] = *m.text;
  return out;
}

// Session, window and messages are always present, the last as [] when empty. The paging sequence,
// media and directory appear only when they hold something.
nlohmann::json to_json_value(const ReadSessionResponse& r) {
  nlohmann::json out = {
      {"session", to_json_value(r.session)}, {"window", to_json_value(r.window)}, {"messages", list_json(r.messages)}};
  if (r.next_before_sequence) out["nextBeforeSequence"] = *r.next_before_sequence;
  // Media blocks are core content blocks, so they are converted by the core overload instead of
  // one from here.
  if (!r.media.empty()) {
    nlohmann::json media = nlohmann::json::array();
    for (const auto& block : r.media) media.push_back(core::types::to_json_value(block));
    out["media"] = std::move(media);
  }
  if (r.directory) out["directory"] = *r.directory;
  return out;
}

// Writes JSON text directly instead of building a tree. Keys come out in the order written,
// messageId first, while a default nlohmann object would sort them and put attachmentId first. No
// references give "[]".
std::string attachment_references_to_json_text(const std::vector<SessionAttachmentReference>& references) {
  std::string out;
  // The writer works on out itself, so the array has to be closed before out is returned.
  json::Writer w(out);
  w.begin_array();
  for (const auto& a : references) {
    w.begin_object()
        .key("messageId")
        .string(a.message_id)
        .key("attachmentId")
        .string(a.attachment_id)
        .key("messageVersion")
        .i64(a.message_version)
        .key("mimeType")
        .string(a.mime_type)
        .key("sizeBytes")
        .i64(a.size_bytes)
        .end_object();
  }
  w.end_array();
  return out;
}

// The callbacks capture the local record by reference and fill it during read_struct, so it is
// complete only after that call returns. The other record readers follow the same pattern.
SessionObservationSnippet read_session_observation_snippet(const json::Value& v) {
  SessionObservationSnippet s;
  json::read_struct(
      v, "SessionObservationSnippet",
      {
          {"messageId", json::Required, [&](const json::Value& x) { s.message_id = json::read_string(x); }},
          {"sender", json::Required, [&](const json::Value& x) { s.sender = json::read_string(x); }},
          {"text", json::Required, [&](const json::Value& x) { s.text = json::read_string(x); }},
          {"timeLabel", json::Optional, [&](const json::Value& x) { s.time_label = optional_string(x); }},
      },
      kRecord);
  return s;
}

// Reads participants as a string list and passes the snippet reader on for the nested records,
// matching the shapes its writer produces.
SessionObservationSearchResult read_session_observation_search_result(const json::Value& v) {
  SessionObservationSearchResult r;
  json::read_struct(
      v, "SessionObservationSearchResult",
      {
          {"sessionId", json::Required, [&](const json::Value& x) { r.session_id = json::read_string(x); }},
          {"title", json::Required, [&](const json::Value& x) { r.title = json::read_string(x); }},
          {"kind", json::Required, [&](const json::Value& x) { r.kind = json::read_string(x); }},
          {"participants", json::Required, [&](const json::Value& x) { r.participants = json::read_string_list(x); }},
          {"updatedAtLabel", json::Optional, [&](const json::Value& x) { r.updated_at_label = optional_string(x); }},
          {"reason", json::Required, [&](const json::Value& x) { r.reason = json::read_string(x); }},
          {"snippets", json::Required,
           [&](const json::Value& x) { r.snippets = list_of(x, read_session_observation_snippet); }},
      },
      kRecord);
  return r;
}

// The paging sequence is optional because the writer leaves it out when unset; sessions is
// required, and a search without hits still carries an empty array.
SearchSessionsResponse read_search_sessions_response(const json::Value& v) {
  SearchSessionsResponse r;
  json::read_struct(
      v, "SearchSessionsResponse",
      {
          {"nextBeforeSequence", json::Optional,
           [&](const json::Value& x) { r.next_before_sequence = json::read_optional(x, json::read_i64); }},
          {"sessions", json::Required,
           [&](const json::Value& x) { r.sessions = list_of(x, read_session_observation_search_result); }},
      },
      kRecord);
  return r;
}

SessionObservationParticipant read_session_observation_participant(const json::Value& v) {
  SessionObservationParticipant p;
  json::read_struct(v, "SessionObservationParticipant",
                    {
                        {"name", json::Required, [&](const json::Value& x) { p.name = json::read_string(x); }},
                        {"kind", json::Required, [&](const json::Value& x) { p.kind = json::read_string(x); }},
                        {"role", json::Required, [&](const json::Value& x) { p.role = json::read_string(x); }},
                    },
                    kRecord);
  return p;
}

// Here participants are objects, so they go through the participant reader rather than a string
// list.
SessionObservationReadSession read_session_observation_read_session(const json::Value& v) {
  SessionObservationReadSession s;
  json::read_struct(
      v, "SessionObservationReadSession",
      {
          {"sessionId", json::Required, [&](const json::Value& x) { s.session_id = json::read_string(x); }},
          {"title", json::Required, [&](const json::Value& x) { s.title = json::read_string(x); }},
          {"kind", json::Required, [&](const json::Value& x) { s.kind = json::read_string(x); }},
          {"participants", json::Required,
           [&](const json::Value& x) { s.participants = list_of(x, read_session_observation_participant); }},
      },
      kRecord);
  return s;
}

// aroundMessageId may be missing, but both flags are required; a window without them is not read
// as having nothing more.
SessionObservationWindow read_session_observation_window(const json::Value& v) {
  SessionObservationWindow w;
  json::read_struct(
      v, "SessionObservationWindow",
      {
          {"aroundMessageId", json::Optional, [&](const json::Value& x) { w.around_message_id = optional_string(x); }},
          {"hasMoreBefore", json::Required, [&](const json::Value& x) { w.has_more_before = json::read_bool(x); }},
          {"hasMoreAfter", json::Required, [&](const json::Value& x) { w.has_more_after = json::read_bool(x); }},
      },
      kRecord);
  return w;
}

// Version and size are read as signed 64-bit integers, the same type the text writer above emits.
SessionAttachmentReference read_session_attachment_reference(const json::Value& v) {
  SessionAttachmentReference a;
  json::read_struct(
      v, "SessionAttachmentReference",
      {
          {"messageId", json::Required, [&](const json::Value& x) { a.message_id = json::read_string(x); }},
          {"attachmentId", json::Required, [&](const json::Value& x) { a.attachment_id = json::read_string(x); }},
          {"messageVersion", json::Required, [&](const json::Value& x) { a.message_version = json::read_i64(x); }},
          {"mimeType", json::Required, [&](const json::Value& x) { a.mime_type = json::read_string(x); }},
          {"sizeBytes", json::Required, [&](const json::Value& x) { a.size_bytes = json::read_i64(x); }},
      },
      kRecord);
  return a;
}

// attachments goes straight to the list reader, without the optional wrapper used for nextOffset,
// which fits a writer that drops the key instead of sending null. nextOffset is read as unsigned,
// sequenceNum as signed.
SessionObservationMessage read_session_observation_message(const json::Value& v) {
  SessionObservationMessage m;
  json::read_struct(
      v, "SessionObservationMessage",
      {
          {"attachments", json::Optional,
           [&](const json::Value& x) { m.attachments = list_of(x, read_session_attachment_reference); }},
          {"nextOffset", json::Optional,
           [&](const json::Value& x) { m.next_offset = json::read_optional(x, json::read_u64); }},
          {"messageId", json::Required, [&](const json::Value& x) { m.message_id = json::read_string(x); }},
          {"sender", json::Required, [&](const json::Value& x) { m.sender = json::read_string(x); }},
          {"role", json::Required, [&](const json::Value& x) { m.role = json::read_string(x); }},
          {"sequenceNum", json::Required, [&](const json::Value& x) { m.sequence_num = json::read_i64(x); }},
          {"text", json::Optional, [&](const json::Value& x) { m.text = optional_string(x); }},
          {"timeLabel", json::Optional, [&](const json::Value& x) { m.time_label = optional_string(x); }},
      },
      kRecord);
  return m;
}

// Top of the read chain: session, window and messages are handed to their own readers, and
// messages in turn read their attachments. Media elements use the core content block reader, the
// counterpart of the core conversion in the writer. If media is missing the list stays empty, just
// as the writer omits an empty one.
ReadSessionResponse read_read_session_response(const json::Value& v) {
  ReadSessionResponse r;
  json::read_struct(
      v, "ReadSessionResponse",
      {
          {"nextBeforeSequence", json::Optional,
           [&](const json::Value& x) { r.next_before_sequence = json::read_optional(x, json::read_i64); }},
          {"media", json::Optional,
           [&](const json::Value& x) { r.media = list_of(x, core::types::read_content_block); }},
          {"directory", json::Optional, [&](const json::Value& x) { r.directory = optional_string(x); }},
          {"session", json::Required,
           [&](const json::Value& x) { r.session = read_session_observation_read_session(x); }},
          {"window", json::Required, [&](const json::Value& x) { r.window = read_session_observation_window(x); }},
          {"messages", json::Required,
           [&](const json::Value& x) { r.messages = list_of(x, read_session_observation_message); }},
      },
      kRecord);
  return r;
}

}  // namespace tamsu::tools
