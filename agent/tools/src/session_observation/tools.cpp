/*
 * Gives an agent two ways to look at session history: a search that finds session ids, and a paged
 * read of one session. Both tools turn loose JSON arguments into a typed request, await a callback
 * taken from the shared session_observation_runtime in the context, and return rendered text along
 * with the response as JSON. Required ids and queries raise an error when blank, while optional
 * arguments of the wrong type are dropped or replaced by a default. The rendered text carries the
 * cursors and offsets that the agent must send back to get the next page.
 */
#include "tamsu/tools/session_observation/tools.hpp"

#include <algorithm>
#include <limits>

#include "host_call.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::session_observation {

using core::TamsuError;

namespace {

constexpr std::string_view kUnavailable = "session observation is unavailable in this runtime";

// The result points into args, so it must not outlive them. A key holding JSON null gives a
// non-null pointer, which is why callers also test the type before reading the value.
const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A missing key, a value that is not a string and a blank string all give an empty result, so
// callers need a single empty test to reject them.
std::string trimmed_string(const nlohmann::json& args, const char* key) {
  const auto* v = member(args, key);
  if (!v || !v->is_string()) return "";
  return std::string(core::text::trim(v->get_ref<const std::string&>()));
}

// Turns blank text into an absent value, so the request never carries an empty string for these
// fields.
std::optional<std::string> trimmed_optional(const nlohmann::json& args, const char* key) {
  std::string s = trimmed_string(args, key);
  if (s.empty()) return std::nullopt;
  return s;
}

// A JSON integer of 0 or more.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& args, const char* key) {
  const auto* v = member(args, key);
  if (!v) return std::nullopt;
  // The unsigned test comes first because values above the signed 64-bit maximum can be read only
  // that way. A number held as signed takes the next branch, and a float such as 5.0 is refused by
  // both.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const nlohmann::json& args, const char* key) {
  const auto* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // The bound is checked before the cast: 9223372036854775807 passes, but one more gives no
    // value instead of wrapping to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A number out of range is pulled in, while a missing or unusable one takes the fallback. With max
// 20 and fallback 8, a limit of 500 gives 20, 0 gives 1, and -3 or "5" gives 8. max must be at
// least 1, since std::clamp needs its low bound not to exceed its high bound.
std::uint64_t clamped_limit(const nlohmann::json& args, std::uint64_t max, std::uint64_t fallback) {
  auto n = non_negative_integer(args, "limit");
  if (!n) return fallback;
  return std::clamp<std::uint64_t>(*n, 1, max);
}

}  // namespace

std::string_view SearchSessionsTool::name() const { return "search_sessions"; }

std::string_view SearchSessionsTool::description() const {
  return "Search accessible sessions and conversations for relevant prior chats, participants, chat counts, and "
         "related history. Use this first to find session ids; message snippets are omitted unless includeMessages "
         "is true.";
}

nlohmann::json SearchSessionsTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"required", {"query"}},
      {"additionalProperties", false},
      {"properties",
       {
           {"query",
            {{"type", "string"}, {"description", "Search query for session titles, participants, and message text."}}},
           {"limit",
            {{"type", "integer"},
             {"minimum", 1},
             {"maximum", 20},
             {"description", "Maximum number of sessions to return. Defaults to 8."}}},
           {"includeMessages",
            {{"type", "boolean"},
             {"description",
              "Whether to include matching message snippets. Defaults to false; keep false for session-list "
              "discovery."}}},
           {"beforeSequence",
            {{"type", "integer"},
             {"minimum", 1},
             {"description", "Continue searching older messages using nextBeforeSequence from the previous page."}}},
       }},
  };
}

// Writes one line per session with its snippets indented below it. An empty page is worded
// differently when a cursor exists, because the search has then covered only part of the history
// and "no matching sessions" would be a premature answer.
std::string render_search_sessions(const SearchSessionsResponse& response) {
  std::string out;
  if (!response.sessions.empty()) {
    for (std::size_t i = 0; i < response.sessions.size(); ++i) {
      const auto& s = response.sessions[i];
      // The newline goes before each entry except the first, so the list has no trailing newline
      // and the cursor notice can add its own.
      if (i) out += "\n";
      out += "- `" + s.session_id + "` \xE2\x80\x94 " + s.title + " (" + s.kind + ")";
      if (!core::text::trim(s.reason).empty()) out += "; " + s.reason;
      for (const auto& snippet : s.snippets) {
        out += "\n  - `" + snippet.message_id + "` " + snippet.sender + ": " + snippet.text;
      }
    }
  } else {
    out = response.next_before_sequence ? "No matching messages in this page." : "No matching sessions found.";
  }
  // The cursor is repeated in the text, not only in the details, so that the agent can copy it
  // into its next call. A value of 120 is printed as beforeSequence=120.
  if (response.next_before_sequence) {
    out += "\nOlder messages remain. Continue with beforeSequence=" + std::to_string(*response.next_before_sequence) +
           " before concluding that no matching history exists.";
  }
  return out;
}

asio::awaitable<ToolResult> SearchSessionsTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                        core::CancellationToken /*cancel*/) const {
  SearchSessionsRequest request;
  request.query = trimmed_string(args, "query");
  // The query is checked before the runtime, so an empty query is reported as such even where
  // observation is unavailable.
  if (request.query.empty()) throw TamsuError::tool("query cannot be empty for search_sessions");
  request.limit = clamped_limit(args, 20, 8);
  // Values that are not booleans, such as the string "true", leave include_messages at its initial
  // value.
  if (const auto* v = member(args, "includeMessages"); v && v->is_boolean()) request.include_messages = v->get<bool>();
  // This test must stay ahead of the access to search below, which dereferences the runtime. The
  // callback then needs its own test, as a runtime can exist without a search function.
  if (!ctx.session_observation_runtime) throw TamsuError::tool(std::string(kUnavailable));
  request.before_sequence = signed_integer(args, "beforeSequence");

  auto callback = ctx.session_observation_runtime->search;
  if (!callback) throw TamsuError::tool(std::string(kUnavailable));
  auto op = detail::call_host(std::move(callback), std::move(request));
  SearchSessionsResponse response = co_await std::move(op);
  co_return text_result_with(render_search_sessions(response), to_json_value(response));
}

std::string_view ReadSessionTool::name() const { return "read_session"; }

std::string_view ReadSessionTool::description() const {
  return "Progressively read an accessible session: get an index of message ids and attachment references, then "
         "request message details by messageIds or inspect an image with mode=attachment. Query available history "
         "before asking the user to repeat a message or re-upload an image.";
}

nlohmann::json ReadSessionTool::parameters_schema() const {
  return {
      {"type", "object"},
      {"required", {"sessionId"}},
      {"additionalProperties", false},
      {"properties",
       {
           {"sessionId", {{"type", "string"}, {"description", "Canonical session id to read."}}},
           {"aroundMessageId",
            {{"type", "string"}, {"description", "Optional message id to center the index window around."}}},
           {"limit",
            {{"type", "integer"},
             {"minimum", 1},
             {"maximum", 80},
             {"description", "Maximum number of messages to return. Defaults to 30."}}},
           {"offset",
            {{"type", "integer"},
             {"minimum", 0},
             {"description",
              "Character offset for selected message bodies. Continue with nextOffset when a message is truncated."}}},
           {"mode",
            {{"type", "string"},
             {"enum", {"index", "messages", "participants", "attachment"}},
             {"description",
              "Use index first to list message ids without message text. Use messages with messageIds to disclose "
              "selected message bodies. Use participants only when participant names or mention handles are "
              "needed. Defaults to index."}}},
           {"messageIds",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description", "Message ids to read when mode is messages."}}},
           {"beforeSequence",
            {{"type", "integer"},
             {"minimum", 1},
             {"description",
              "Read the page before this message sequence. Use the first returned sequenceNum to continue to older "
              "history."}}},
           {"attachmentId",
            {{"type", "string"},
             {"description",
              "Stable attachmentId from a history reference. Required in attachment mode, with exactly one "
              "messageIds entry."}}},
           {"expectedVersion",
            {{"type", "integer"},
             {"minimum", 1},
             {"description",
              "messageVersion from the attachment reference. Refresh the history reference if the message changed."}}},
       }},
  };
}

// Builds the session header, participants and directory, then the messages in the order received.
// For each message the timestamp, attachment and continuation lines come before the line with its
// id and sender. A message without text still gets that line, which is how an index of ids is
// shown without bodies.
std::string render_read_session(const ReadSessionResponse& response) {
  const auto& session = response.session;
  std::string out = "Session `" + session.session_id + "` \xE2\x80\x94 " + session.title + " (" + session.kind + ")";
  for (const auto& p : session.participants) out += "\n- " + p.name + " (" + p.kind + ", " + p.role + ")";
  if (response.directory) out += "\n" + *response.directory;
  for (const auto& m : response.messages) {
    if (m.time_label) out += "\nMessage " + m.message_id + " timestamp: " + *m.time_label + ".";
    for (const auto& a : m.attachments) {
      // The attachment line spells out messageId, attachmentId and messageVersion because a later
      // call in attachment mode takes these values as arguments.
      out += "\nAttachment: messageId=" + a.message_id + ", attachmentId=" + a.attachment_id +
             ", messageVersion=" + std::to_string(a.message_version) + ", type=" + a.mime_type +
             ", bytes=" + std::to_string(a.size_bytes) + ". Use read_session mode=attachment to inspect it.";
    }
    if (m.next_offset)
      out += "\nMessage " + m.message_id + " continues at offset=" + std::to_string(*m.next_offset) + ".";
    out += "\n- `" + m.message_id + "` #" + std::to_string(m.sequence_num) + " " + m.sender;
    if (m.text) out += ": " + *m.text;
  }
  if (response.window.has_more_before) {
    std::optional<std::int64_t> before = response.next_before_sequence;
    // Without an explicit cursor, the sequence number of the first message is used, which relies
    // on messages being ordered oldest first. If that message is number 41, the notice says
    // beforeSequence=41. With neither a cursor nor messages, no notice is written, as there is no
    // number to continue from.
    if (!before && !response.messages.empty()) before = response.messages.front().sequence_num;
    if (before) {
      out += "\nEarlier messages remain. Continue read_session with beforeSequence=" + std::to_string(*before) +
             " before concluding that the requested history is unavailable.";
    }
  }
  return out;
}

asio::awaitable<ToolResult> ReadSessionTool::execute(nlohmann::json args, const ToolContext& ctx,
                                                     core::CancellationToken /*cancel*/) const {
  ReadSessionRequest request;
  request.session_id = trimmed_string(args, "sessionId");
  if (request.session_id.empty()) throw TamsuError::tool("sessionId cannot be empty for read_session");
  request.around_message_id = trimmed_optional(args, "aroundMessageId");
  request.limit = clamped_limit(args, 80, 30);
  // The mode is passed on without being compared with the names in the schema; a blank one counts
  // as absent.
  request.mode = trimmed_optional(args, "mode");
  // Items that are not strings and blank ids are skipped without an error, so ["a", 7, " "]
  // becomes just "a". An array with no usable item still sets message_ids, to an empty list, which
  // differs from leaving the argument out.
  if (const auto* ids = member(args, "messageIds"); ids && ids->is_array()) {
    std::vector<std::string> kept;
    for (const auto& item : *ids) {
      if (!item.is_string()) continue;
      std::string id(core::text::trim(item.get_ref<const std::string&>()));
      if (!id.empty()) kept.push_back(std::move(id));
    }
    request.message_ids = std::move(kept);
  }
  if (!ctx.session_observation_runtime) throw TamsuError::tool(std::string(kUnavailable));
  request.before_sequence = signed_integer(args, "beforeSequence");
  // Unlike the other ids, this one is not trimmed, so the callback gets the exact string and an
  // empty one still counts as present.
  if (const auto* v = member(args, "attachmentId"); v && v->is_string()) request.attachment_id = v->get<std::string>();
  request.expected_version = signed_integer(args, "expectedVersion");
  request.offset = non_negative_integer(args, "offset");

  auto callback = ctx.session_observation_runtime->read;
  if (!callback) throw TamsuError::tool(std::string(kUnavailable));
  auto op = detail::call_host(std::move(callback), std::move(request));
  ReadSessionResponse response = co_await std::move(op);

  ToolResult result;
  // The text block goes first, so the media blocks follow the description of the messages they
  // belong to.
  result.content.push_back(core::types::ContentBlock::Text{render_read_session(response)});
  for (auto& block : response.media) result.content.push_back(std::move(block));
  // The blocks were moved out but the vector still holds their emptied shells. It is cleared
  // before to_json_value runs, so that the details do not describe them.
  response.media.clear();
  result.details = to_json_value(response);
  co_return result;
}

}  // namespace tamsu::tools::session_observation
