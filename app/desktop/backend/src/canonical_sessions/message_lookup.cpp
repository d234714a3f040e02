/*
 * Answers whether a session already holds a message, either by its id or by an agent text that is
 * the same apart from white space. The second check lets SQL narrow rows by session, transport and
 * time, then compares the texts in C++.
 */
#include "tamsu/desktop/canonical_sessions/message_lookup.hpp"

#include <string>

#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::message_lookup {

using session::sqlite::Connection;

namespace {

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // next_char advances `i` past one whole character, so the bytes from `start` to `i` are copied
    // together and multi-byte characters stay intact.
    const char32_t c = core::text::next_char(text, i);
    if (!core::text::is_white_space(c)) out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<bool> canonical_message_exists(Connection& conn, std::string_view session_id, std::string_view message_id) {
  return detail::guarded([&] {
    auto st = conn.cached("SELECT 1 FROM session_messages WHERE session_id = ?1 AND id = ?2 LIMIT 1");
    st.bind(1, session_id).bind(2, message_id);
    return st.step();
  });
}

// "a b" and "ab" are similar; "Ab" and "ab" are not. Blank text is similar to nothing, not even to
// other blank text.
bool similar_agent_message_text(std::string_view a, std::string_view b) {
  a = core::text::trim(a);
  b = core::text::trim(b);
  if (a.empty() || b.empty()) return false;
  return a == b || without_white_space(a) == without_white_space(b);
}

Result<bool> similar_agent_message_exists(Connection& conn, std::string_view session_id, std::string_view text,
                                          std::string_view source_transport, std::int64_t created_at_ms,
                                          std::int64_t window_ms) {
  return detail::guarded([&] {
    // Both ends of the window count: time 1000 with window 200 covers 800 to 1200.
    auto st = conn.cached(R"sql(
      SELECT content_text FROM session_messages
      WHERE session_id = ?1 AND message_kind = 'agent-turn' AND sender_role IN ('owned-agent', 'external-agent')
        AND source_transport = ?2 AND created_at_ms BETWEEN ?3 - ?4 AND ?3 + ?4
    )sql");
    st.bind(1, session_id).bind(2, source_transport).bind(3, created_at_ms).bind(4, window_ms);
    while (st.step()) {
      if (similar_agent_message_text(st.text_view(0), text)) return true;
    }
    return false;
  });
}

}  // namespace tamsu::desktop::canonical_sessions::message_lookup
