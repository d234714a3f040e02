/*
 * Ties desktop chat messages to rows of session_messages and writes the desktop's runtime details
 * (thinking, tools, sender, delivery state, entry id) into their JSON content. An entry id is
 * resolved to a message id, or a bridge reply is matched by time and similar text, and the row is
 * then rewritten with its text, JSON and hash together. content_with_desktop_runtime builds the
 * JSON by laying the message over the stored content. Inner helpers throw, and the public
 * functions run them under detail::guarded to hand back a Result. The content hash covers the
 * exact JSON text stored, so a change to one needs the other recomputed.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/message_lookup.hpp"
#include "tamsu/desktop/canonical_sessions/persistence/messages.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync {

namespace text = core::text;
using detail::Sentence;
using detail::unwrap;
using nlohmann::json;
using runtime::desktop::DesktopChatMessage;
using session::sqlite::Connection;

namespace {

// Applied on both sides of the reply's time, ends included: a reply at 100000 ms is matched
// against rows from 70000 to 130000 ms.
constexpr std::int64_t kBridgeReplyWindowMs = 30000;

// Absent text, malformed JSON (the parse is told not to throw) and valid JSON that is no object
// all give an empty object, so callers can set keys without checking.
json parsed_object(const std::optional<std::string>& text_json) {
  if (!text_json) return json::object();
  json value = json::parse(*text_json, nullptr, false);
  return value.is_object() ? value : json::object();
}

// The interface's JSON form of a record list.
template <class T>
json interface_json(const std::vector<T>& list) {
  return json::parse(runtime::desktop::to_json_text(list));
}

// The text returned here is both stored and hashed. Content for which json_to_db yields no text
// becomes the JSON literal null, so the hash has a string to work on.
std::string content_json_text(const json& content) {
  auto text_json = unwrap(json_to_db(OptionalTree(content)));
  return text_json.value_or("null");
}

// Replaces text, JSON, status and creation time in one statement. The creation time moves to the
// message's timestamp, while updated_at_ms goes through MAX so that an older message cannot turn
// it back: a stored 9000 with a timestamp of 7000 stays 9000. No reply target is passed on, so the
// JSON written here carries no replyToMessageId.
void update_or_throw(Connection& conn, std::string_view message_id, std::string_view content_text,
                     const std::optional<std::string>& stored_content_json, std::string_view status,
                     const DesktopChatMessage& message) {
  const json content = unwrap(content_with_desktop_runtime(stored_content_json, message, std::nullopt));
  const std::string content_json = content_json_text(content);
  auto st = conn.cached(R"sql(
    UPDATE session_messages SET content_text = ?2, content_json = ?3, status = ?4, created_at_ms = ?5,
      updated_at_ms = MAX(updated_at_ms, ?5), content_hash = ?6
    WHERE id = ?1
  )sql");
  st.bind(1, message_id).bind(2, content_text).bind(3, content_json).bind(4, status).bind(5, message.timestamp_ms);
  st.bind(6, persistence::messages::message_content_hash(content_text, content_json));
  st.run();
}

}  // namespace

// A user message is told apart by position, time and a hash of its text. Other roles use position
// and role alone, so the id stays the same while the text or time of a turn changes. With session
// s1, position 3 and role " Assistant " the result is desktop-chat:s1:3:assistant:turn.
std::string canonical_desktop_message_source_event_id(std::string_view session_id, std::size_t position,
                                                      const DesktopChatMessage& message) {
  const std::string role = text::ascii_lower(text::trim(message.role));
  if (role == "user") {
    return fmt::format("desktop-chat:{}:{}:{}:{}:{}", session_id, position, message.timestamp_ms, role,
                       hash_hex(message.text, 8));
  }
  return fmt::format("desktop-chat:{}:{}:{}:turn", session_id, position, role);
}

// Accepts either kind of id. One that already names a message of this session is returned as it
// is, and otherwise the desktopEntryId key in the stored JSON is searched. Blank input and an
// unknown entry give an empty optional, which is a success and not a Failure.
Result<std::optional<std::string>> resolve_desktop_entry_to_canonical_message_id(Connection& conn,
                                                                                 std::string_view session_id,
                                                                                 std::string_view entry_id) {
  const std::string session(text::trim(session_id));
  const std::string entry(text::trim(entry_id));
  if (session.empty() || entry.empty()) return std::optional<std::string>{};
  return detail::guarded([&]() -> std::optional<std::string> {
    if (unwrap(message_lookup::canonical_message_exists(conn, session, entry))) return entry;
    // json_valid leaves out rows whose content does not parse, on which json_extract would raise
    // an error. If several rows carry the same entry id, the one with the highest sequence number
    // wins.
    auto st = conn.cached(R"sql(
      SELECT id FROM session_messages
      WHERE session_id = ?1 AND json_valid(content_json) AND json_extract(content_json, '$.desktopEntryId') = ?2
      ORDER BY sequence_num DESC LIMIT 1
    )sql");
    st.bind(1, session).bind(2, entry);
    if (st.step()) return st.text(0);
    return std::nullopt;
  });
}

// Opens the database for this one lookup; a failure to open is passed on as the error, distinct
// from an entry that is not found.
Result<std::optional<std::string>> canonical_session_message_id_for_entry(std::string_view session_id,
                                                                          std::string_view entry_id) {
  auto db = open_db();
  if (!db.ok()) return Failure{db.error()};
  return resolve_desktop_entry_to_canonical_message_id(db->get(), session_id, entry_id);
}

// Starts from the stored object, so keys that the message says nothing about survive. Empty tools,
// attachments, sender, detail, thinking text or entry id leave the stored value in place, while
// role, time label and timestamp are overwritten on every call.
Result<json> content_with_desktop_runtime(const std::optional<std::string>& stored_content_json,
                                          const DesktopChatMessage& message,
                                          const std::optional<std::string>& reply_target) {
  return detail::guarded([&] {
    json content = parsed_object(stored_content_json);
    // Both keys must go before the terminal state is applied, since that step writes nothing for a
    // message that neither failed nor was cancelled. Without this, a turn that failed once and
    // then succeeded would keep its old error.
    content.erase("deliveryState");
    content.erase("error");
    desktop_runtime_status::apply_terminal_content(content, message);
    if (message.thinking_text && !text::is_blank(*message.thinking_text)) {
      content["thinkingText"] = *message.thinking_text;
    }
    if (!message.tools.empty()) content["tools"] = interface_json(message.tools);
    content["role"] = message.role;
    if (message.sender) content["sender"] = *message.sender;
    if (message.detail) content["detail"] = *message.detail;
    content["timeLabel"] = message.time_label;
    content["timestampMs"] = message.timestamp_ms;
    if (message.entry_id && !text::is_blank(*message.entry_id)) {
      content["desktopEntryId"] = std::string(text::trim(*message.entry_id));
    }
    if (reply_target && !text::is_blank(*reply_target)) {
      content["replyToMessageId"] = std::string(text::trim(*reply_target));
    } else {
      // Unlike the keys above, a missing reply target clears the stored one, so a caller that
      // wants to keep the link has to pass it again.
      content.erase("replyToMessageId");
    }
    if (!message.attachments.empty()) content["attachments"] = interface_json(message.attachments);
    return content;
  });
}

// Tests cancelled before failed, the same order as apply_terminal_content, so the status column
// and deliveryState in the JSON agree when both flags are set.
std::string agent_delivery_status(const DesktopChatMessage& message) {
  if (message.cancelled) return "cancelled";
  if (message.failed) return "failed";
  return "complete";
}

Result<void> update_message_with_desktop_runtime(Connection& conn, std::string_view message_id,
                                                 std::string_view content_text,
                                                 const std::optional<std::string>& stored_content_json,
                                                 std::string_view status, const DesktopChatMessage& message) {
  return detail::guarded(
      [&] { update_or_throw(conn, message_id, content_text, stored_content_json, status, message); });
}

// Looks for an agent turn that already came in over the bridge and merges the desktop's version
// into it. The result is true when a row was rewritten and false when no candidate in the time
// window had similar text.
Result<bool> enrich_similar_bridge_agent_message_with_desktop_runtime(Connection& conn, std::string_view session_id,
                                                                      std::string_view content_text,
                                                                      std::int64_t created_at_ms,
                                                                      const DesktopChatMessage& message) {
  return detail::guarded([&] {
    struct Candidate {
      std::string id, text;
      std::optional<std::string> content_json;
    };
    // The rows are read out in full before anything is written, so the UPDATE does not run while
    // this SELECT is still stepping through the same table.
    std::vector<Candidate> candidates;
    {
      auto st = conn.cached(R"sql(
        SELECT id, content_text, content_json FROM session_messages
        WHERE session_id = ?1 AND message_kind = 'agent-turn' AND sender_role IN ('owned-agent', 'external-agent')
          AND source_transport = ?2 AND created_at_ms BETWEEN ?3 - ?4 AND ?3 + ?4
        ORDER BY ABS(created_at_ms - ?3) ASC, sequence_num DESC
      )sql");
      st.bind(1, session_id).bind(2, kBridgeRelayTransport).bind(3, created_at_ms).bind(4, kBridgeReplyWindowMs);
      while (st.step()) candidates.push_back({st.text(0), st.text(1), st.optional_text(2)});
    }
    // Candidates come nearest in time first, and the higher sequence number first on a tie. The
    // first similar one is taken and the loop ends, so at most one row changes even if several
    // would match.
    for (const auto& c : candidates) {
      if (!message_lookup::similar_agent_message_text(c.text, content_text)) continue;
      update_or_throw(conn, c.id, content_text, c.content_json, agent_delivery_status(message), message);
      return true;
    }
    return false;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync

namespace tamsu::desktop::canonical_sessions::desktop_sync::desktop_runtime_status {

// Expects content without an older deliveryState or error, because it returns without touching
// either when the message is neither cancelled nor failed. Cancelled wins over failed and records
// no error text.
void apply_terminal_content(json& content, const DesktopChatMessage& message) {
  if (message.cancelled) {
    content["deliveryState"] = "cancelled";
    return;
  }
  if (!message.failed) return;
  content["deliveryState"] = "failed";
  // For a failed message the text itself serves as the error, with the detail as second choice. If
  // both are blank, deliveryState is failed and no error key is set.
  const auto trimmed_text = text::trim(message.text);
  if (!trimmed_text.empty()) {
    content["error"] = std::string(trimmed_text);
  } else if (message.detail && !text::is_blank(*message.detail)) {
    content["error"] = std::string(text::trim(*message.detail));
  }
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::desktop_runtime_status

namespace tamsu::desktop::canonical_sessions::desktop_sync::user_identity {

// Reads the row, sets desktopEntryId in its JSON and writes it back on condition that nothing
// changed in between. A message id without a row is an error, and entry_id is stored as given,
// without trimming.
Result<void> enrich_runtime_entry_id(Connection& conn, std::string_view message_id, std::string_view entry_id) {
  return detail::guarded([&] {
    std::string content_text;
    std::optional<std::string> old_json, old_hash;
    {
      auto st = conn.cached("SELECT content_text, content_json, content_hash FROM session_messages WHERE id = ?1");
      st.bind(1, message_id);
      if (!st.step()) throw Sentence(fmt::format("Canonical message not found: {}", message_id));
      content_text = st.text(0);
      old_json = st.optional_text(1);
      old_hash = st.optional_text(2);
    }
    json content = parsed_object(old_json);
    auto it = content.find("desktopEntryId");
    // The id alone is not enough to skip the write: a row with the right id but a missing or
    // outdated hash is still rewritten, which brings the hash back in step.
    const bool already = it != content.end() && it->is_string() && it->get_ref<const std::string&>() == entry_id;
    content["desktopEntryId"] = std::string(entry_id);
    const std::string new_json = content_json_text(content);
    const std::string new_hash = persistence::messages::message_content_hash(content_text, new_json);
    if (already && old_hash == new_hash) return;
    // The WHERE clause repeats the values read above, so a row altered since then matches nothing
    // and keeps its newer content. IS is used for the JSON and the hash because they may be NULL,
    // which = would not match. The time moves forward by at least one: a stored 5000 with a clock
    // at 4000 becomes 5001.
    auto st = conn.cached(R"sql(
      UPDATE session_messages SET content_json = ?2, content_hash = ?3, updated_at_ms = MAX(updated_at_ms + 1, ?4)
      WHERE id = ?1 AND content_json IS ?5 AND content_hash IS ?6 AND content_text = ?7
    )sql");
    st.bind(1, message_id).bind(2, new_json).bind(3, new_hash).bind(4, now_ms(conn));
    st.bind(5, old_json).bind(6, old_hash).bind(7, content_text);
    st.run();
  });
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::user_identity
