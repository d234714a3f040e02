/*
 * Pairs the reply a desktop runtime produced with the cloud-delivered row already stored for the
 * same request, so one answer ends up as one message. The reconcile function picks the newest
 * cloud row that matches_runtime_response accepts, rewrites its text, JSON, status and hash from
 * the runtime reply, then hands each matching desktop-chat row to the message mirror with the
 * cloud row's id. The same matcher serves both lookups, so a change to its rules shifts which row
 * is updated and which are merged. A separate query tells whether a request counts as executed by
 * the cloud.
 */
#include "tamsu/desktop/canonical_sessions/desktop_sync/cloud_reconcile.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/message_mirror.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync/message_identity.hpp"
#include "tamsu/desktop/canonical_sessions/identity_helpers.hpp"
#include "tamsu/desktop/canonical_sessions/message_lookup.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::desktop_sync::cloud_reconcile {

namespace text = core::text;
using detail::unwrap;
using message_lookup::similar_agent_message_text;
using nlohmann::json;
using runtime::desktop::DesktopChatMessage;
using session::sqlite::Connection;

namespace {

struct StoredReply {
  std::string id;
  std::optional<std::string> content_json;
  std::string content_text;
  std::string status;
};

// Trimmed, without trailing "." and "!", ASCII lower-cased.
std::string normalized_notice(std::string_view input) {
  std::string_view t = text::trim(input);
  while (!t.empty() && (t.back() == '.' || t.back() == '!')) t.remove_suffix(1);
  return text::ascii_lower(t);
}

// The SQL must select id, content_json, content_text and status in that order, because columns are
// read by position. An empty except_id leaves ?3 unbound, so only SQL without ?3 may be paired
// with it.
std::vector<StoredReply> replies(Connection& conn, std::string_view sql, std::string_view session_id,
                                 std::string_view request_id, std::string_view except_id) {
  auto st = conn.cached(sql);
  st.bind(1, session_id).bind(2, request_id);
  if (!except_id.empty()) st.bind(3, except_id);
  // Rows are copied out in full, so callers can write to session_messages without a read still
  // stepping over it.
  std::vector<StoredReply> out;
  while (st.step()) out.push_back({st.text(0), st.optional_text(1), st.text(2), st.text(3)});
  return out;
}

}  // namespace

// Accepts only whole-text notices, chosen by word count, so a real answer that merely mentions a
// cancellation is not taken for one. "Request cancelled by agent owner." normalizes to five words
// and passes; "stopped by sender" has three and fails.
bool cancellation_notice(std::string_view input) {
  const std::string normalized = normalized_notice(input);
  const auto words = text::split_white_space(normalized);
  const auto is_a = [](std::string_view w) { return w == "request" || w == "response"; };
  const auto is_b = [](std::string_view w) { return w == "stopped" || w == "canceled" || w == "cancelled"; };
  switch (words.size()) {
    case 1: return words[0] == "stopped";
    case 2: return is_a(words[0]) && is_b(words[1]);
    case 4:
      return is_a(words[0]) && is_b(words[1]) && words[2] == "by" &&
             (words[3] == "sender" || words[3] == "participant");
    case 5: return is_a(words[0]) && is_b(words[1]) && words[2] == "by" && words[3] == "agent" && words[4] == "owner";
    default: return false;
  }
}

bool matches_runtime_response(std::string_view stored_text, const std::optional<std::string>& stored_content_json,
                              std::string_view stored_status, std::string_view runtime_text,
                              const DesktopChatMessage& runtime_reply) {
  // A successful reply is compared by text alone; the stored status plays no part.
  if (!runtime_reply.failed && !runtime_reply.cancelled) return similar_agent_message_text(stored_text, runtime_text);
  // Cancelled takes precedence when both flags are set, here and when the new text is chosen.
  if (stored_status != (runtime_reply.cancelled ? "cancelled" : "failed")) return false;
  if (runtime_reply.cancelled) {
    // A blank or notice-only row has no answer text to compare, so the equal status is enough.
    if (text::is_blank(stored_text) || cancellation_notice(stored_text)) return true;
    return similar_agent_message_text(stored_text, runtime_text);
  }
  std::string stored_side(stored_text);
  if (stored_content_json) {
    // With exceptions off, malformed JSON yields a discarded value that fails is_object, and the
    // plain stored text is used.
    const json content = json::parse(*stored_content_json, nullptr, false);
    if (content.is_object()) {
      auto error = content.find("error");
      if (error != content.end() && error->is_string() && !text::is_blank(error->get_ref<const std::string&>())) {
        stored_side = error->get<std::string>();
      }
    }
  }
  std::string runtime_side(runtime_text);
  // A failed reply may carry its explanation only in detail, so that stands in for blank text.
  if (text::is_blank(runtime_side)) runtime_side = runtime_reply.detail.value_or("");
  return similar_agent_message_text(stored_side, runtime_side);
}

// Returns the id of the updated cloud row, or an empty optional when the request id is missing or
// blank or no cloud row matches; in those cases nothing is written.
Result<std::optional<std::string>> reconcile_cloud_self_agent_message_with_desktop_runtime(
    Connection& conn, std::string_view session_id, const std::optional<std::string>& request_message_id,
    std::string_view runtime_text, const DesktopChatMessage& runtime_reply) {
  if (!request_message_id || text::is_blank(*request_message_id)) return std::optional<std::string>{};
  const std::string request_id(text::trim(*request_message_id));
  return detail::guarded([&]() -> std::optional<std::string> {
    const auto candidates = replies(conn, R"sql(
      SELECT id, content_json, content_text, status FROM session_messages
      WHERE session_id = ?1 AND parent_message_id = ?2 AND message_kind = 'agent-turn' AND sender_role = 'owned-agent'
        AND source_transport = 'cloud-self-agent'
      ORDER BY sequence_num DESC
    )sql",
                                    session_id, request_id, {});
    // Points into candidates, which must stay unchanged while it is used. Descending sequence_num
    // makes the first hit the newest row.
    const StoredReply* matched = nullptr;
    for (const auto& c : candidates) {
      if (matches_runtime_response(c.content_text, c.content_json, c.status, runtime_text, runtime_reply)) {
        matched = &c;
        break;
      }
    }
    if (!matched) return std::nullopt;

    // Starting from the stored object hands its existing keys to the rebuild; null, malformed or
    // non-object JSON starts empty.
    json content = json::object();
    if (matched->content_json) {
      json parsed = json::parse(*matched->content_json, nullptr, false);
      if (parsed.is_object()) content = std::move(parsed);
    }
    // The notice is copied into the JSON because content_text may be overwritten below. "Response
    // stopped by sender." gives cancelledByRole "sender", while "Request stopped" names no role
    // and leaves that key untouched.
    if (runtime_reply.cancelled && cancellation_notice(matched->content_text)) {
      content["message"] = matched->content_text;
      const std::string normalized = normalized_notice(matched->content_text);
      for (const char* role : {"sender", "participant", "agent owner"}) {
        if (normalized.ends_with(std::string(" by ") + role)) {
          content["cancelledByRole"] = role;
          break;
        }
      }
    }
    // A cancelled reply without runtime text keeps the stored text. A failed one leaves this
    // empty, so later matching of the row depends on the "error" string in its JSON.
    std::string new_text;
    if (runtime_reply.cancelled) {
      new_text = text::is_blank(runtime_text) ? matched->content_text : std::string(runtime_text);
    } else if (!runtime_reply.failed) {
      new_text = std::string(runtime_text);
    }
    const std::string status = agent_delivery_status(runtime_reply);
    json rebuilt = unwrap(content_with_desktop_runtime(content.dump(), runtime_reply, request_id));
    // Set after the rebuild so that the JSON and the status column hold the same value.
    rebuilt["deliveryState"] = status;
    const std::string content_json = unwrap(json_to_db(OptionalTree(rebuilt))).value_or("null");
    {
      // MAX keeps the timestamp from moving backwards: a stored 2000 with a reply at 1500 stays
      // 2000. The hash covers exactly the text and JSON written here, joined by "|", so it must
      // change along with them.
      auto st = conn.cached(R"sql(
        UPDATE session_messages SET content_text = ?2, content_json = ?3, status = ?4,
          updated_at_ms = MAX(updated_at_ms, ?5), content_hash = ?6
        WHERE id = ?1
      )sql");
      st.bind(1, matched->id).bind(2, new_text).bind(3, content_json).bind(4, status);
      st.bind(5, runtime_reply.timestamp_ms).bind(6, hash_hex(new_text + "|" + content_json, 16));
      st.run();
    }
    const auto duplicates = replies(conn, R"sql(
      SELECT id, content_json, content_text, status FROM session_messages
      WHERE session_id = ?1 AND parent_message_id = ?2 AND message_kind = 'agent-turn' AND sender_role = 'owned-agent'
        AND source_transport = 'desktop-chat' AND id <> ?3
    )sql",
                                    session_id, request_id, matched->id);
    for (const auto& d : duplicates) {
      // Desktop rows under the same request that say something else are separate replies and stay
      // as they are.
      if (!matches_runtime_response(d.content_text, d.content_json, d.status, runtime_text, runtime_reply)) continue;
      unwrap(commands::message_mirror::reconcile_canonical_message_mirror_in_db(conn, matched->id, d.id));
    }
    return matched->id;
  });
}

// True only if the message exists in this session with the cloud transport and no
// 'canonical-history-user' sync row of the same client session refers to its source_event_id. An
// unknown id gives false.
Result<bool> request_uses_cloud_executor(Connection& conn, std::string_view session_id,
                                         std::string_view request_message_id) {
  return detail::guarded([&] {
    auto st = conn.cached(R"sql(
      SELECT EXISTS (
        SELECT 1 FROM session_messages m
        WHERE m.id = ?1 AND m.session_id = ?2 AND m.source_transport = 'cloud-self-agent'
          AND NOT EXISTS (
            SELECT 1 FROM chat_sync_messages w
            JOIN chat_sync_conversations c ON c.account_id = w.account_id AND c.conversation_id = w.conversation_id
            WHERE w.message_id = m.source_event_id AND w.message_kind = 'canonical-history-user'
              AND c.client_session_id = ?2))
    )sql");
    st.bind(1, request_message_id).bind(2, session_id);
    // SELECT EXISTS yields one row even when nothing is found, so the step result needs no check.
    st.step();
    return st.integer(0) != 0;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync::cloud_reconcile
