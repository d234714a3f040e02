/*
 * Turns a session's latest stored messages into one-line strings of the form "name (role): text",
 * oldest first. recent_session_message_lines reads the rows, flattens and shortens each body with
 * truncate_context_line, and adds in brackets the note that message_action_context builds when a
 * message quotes or forwards another. Both helpers work from their arguments alone and keep no
 * state.
 */
#include "tamsu/desktop/canonical_sessions/prompt_context/history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/voice_context.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::prompt_context::history {

namespace text = core::text;
using nlohmann::json;

namespace {

// The trimmed text of a string member, when not blank.
std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto value = text::trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Each \r or \n becomes one space, so a \r\n pair leaves two. The limit counts characters, not
// bytes, and includes the ellipsis: at max 180, a text of 200 characters keeps 179 plus "…".
std::string truncate_context_line(std::string_view input, std::size_t max) {
  std::string out(text::trim(input));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (text::char_count(out) <= max) return out;
  // max is unsigned, so without this return max - 1 would wrap to a huge count and the text would
  // come back uncut.
  if (max == 0) return {};
  return std::string(text::take_chars(out, max - 1)) + "…";
}

std::optional<std::string> message_action_context(const std::optional<std::string>& content_json,
                                                  const std::optional<std::string>& parent_message_id) {
  if (!content_json || text::is_blank(*content_json)) return std::nullopt;
  // With exceptions off, malformed JSON gives a discarded value, which the object check below
  // turns away.
  const json content = json::parse(*content_json, nullptr, false);
  if (!content.is_object()) return std::nullopt;
  auto action = content.find("messageAction");
  if (action == content.end() || !action->is_object()) return std::nullopt;
  auto source = action->find("source");
  if (source == action->end() || !source->is_object()) return std::nullopt;

  std::string kind;
  if (auto k = action->find("kind"); k != action->end() && k->is_string()) {
    kind = std::string(text::trim(k->get_ref<const std::string&>()));
  }
  std::string id = "unknown";
  // The id inside the action wins over the row's parent id; a blank one counts as missing in both
  // places.
  if (auto given = text_member(*source, "sourceMessageId")) {
    id = *given;
  } else if (parent_message_id && !text::is_blank(*parent_message_id)) {
    id = std::string(text::trim(*parent_message_id));
  }
  const std::string sender = text_member(*source, "senderLabel").value_or("unknown sender");
  std::string suffix;
  if (auto p = source->find("textPreview"); p != source->end() && p->is_string()) {
    const std::string preview = truncate_context_line(p->get_ref<const std::string&>(), 180);
    if (!preview.empty()) suffix = ": " + preview;
  }
  if (kind == "quote") return fmt::format("quotes message {} from {}{}", id, sender, suffix);
  if (kind == "forward") return fmt::format("forwarded from message {} by {}{}", id, sender, suffix);
  return std::nullopt;
}

Result<std::vector<std::string>> recent_session_message_lines(session::sqlite::Connection& conn,
                                                              std::string_view session_id, std::size_t limit) {
  return detail::guarded([&] {
    auto st = conn.cached(R"sql(
      SELECT COALESCE(i.display_name, m.sender_role), m.sender_role, m.content_text, m.content_json,
             m.parent_message_id
      FROM session_messages m LEFT JOIN identities i ON i.id = m.sender_identity_id
      WHERE m.session_id = ?1 AND TRIM(m.content_text) <> ''
      ORDER BY m.sequence_num DESC, m.created_at_ms DESC
      LIMIT ?2
    )sql");
    // SQLite takes a negative LIMIT as no limit, so a count above INT64_MAX is clamped instead of
    // turning negative in the cast.
    st.bind(1, session_id).bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    std::vector<std::string> lines;
    while (st.step()) {
      const auto content_json = st.optional_text(3);
      const std::string body = voice_context::message_text(st.text(2), content_json);
      std::string line = fmt::format("{} ({}): {}", st.text(0), st.text(1), truncate_context_line(body, 700));
      if (auto action = message_action_context(content_json, st.optional_text(4))) {
        line = fmt::format("{} [{}]", line, *action);
      }
      lines.push_back(std::move(line));
    }
    // The query runs newest first so that LIMIT keeps the latest messages; this puts them back in
    // reading order.
    std::reverse(lines.begin(), lines.end());
    return lines;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::prompt_context::history
