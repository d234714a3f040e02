/*
 * Finds the id of the newest message in a session that counts as readable, with a single SQL
 * query. Messages still being sent or processed, fork snapshots and certain title notices are
 * filtered out in SQL, so the function only binds the session and reads one column. The highest
 * sequence number wins, and creation time breaks a tie.
 */
#include "tamsu/desktop/canonical_sessions/message_visibility.hpp"

#include "canonical_sessions/guard.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions {

namespace {

// Texts are trimmed of spaces, tabs and line breaks; one leading "#" of a
// title goes before the placeholder comparison.
constexpr const char* kLatestReadable = R"sql(
SELECT id FROM session_messages
WHERE session_id = ?1
  AND COALESCE(source_transport, '') <> 'canonical-fork-snapshot'
  AND lower(trim(status, char(32, 9, 10, 13))) NOT IN ('sending', 'processing')
  AND NOT (
    lower(trim(message_kind, char(32, 9, 10, 13))) = 'status' AND content_json IS NOT NULL AND json_valid(content_json) AND (
      (lower(trim(COALESCE(json_extract(content_json, '$.kind'), ''), char(32, 9, 10, 13))) = 'session-title-update'
       AND lower(trim(COALESCE(json_extract(content_json, '$.scope'), ''), char(32, 9, 10, 13))) = 'session'
       AND lower(trim(CASE WHEN substr(trim(COALESCE(json_extract(content_json, '$.title'), ''), char(32, 9, 10, 13)), 1, 1) = '#'
                           THEN substr(trim(COALESCE(json_extract(content_json, '$.title'), ''), char(32, 9, 10, 13)), 2)
                           ELSE trim(COALESCE(json_extract(content_json, '$.title'), ''), char(32, 9, 10, 13)) END,
                      char(32, 9, 10, 13)))
           IN ('new session', 'new chat', 'new fork', 'untitled session', 'session'))
      OR
      (COALESCE(source_transport, '') = 'cloud-group-title-update'
       AND lower(trim(COALESCE(json_extract(content_json, '$.kind'), ''), char(32, 9, 10, 13))) = 'group-title-update'
       AND lower(trim(COALESCE(json_extract(content_json, '$.scope'), ''), char(32, 9, 10, 13))) = 'group'
       AND json_extract(content_json, '$.synchronizationOnly') = 1
       AND lower(trim(COALESCE(json_extract(content_json, '$.sourceControlKind'), ''), char(32, 9, 10, 13)))
           IN ('group-invite', 'group-update'))
    )
  )
ORDER BY sequence_num DESC, created_at_ms DESC
LIMIT 1
)sql";

}  // namespace

Result<std::optional<std::string>> latest_readable_session_message_id(session::sqlite::Connection& conn,
                                                                      std::string_view session_id) {
  return detail::guarded([&]() -> std::optional<std::string> {
    // A session title notice is dropped only for a placeholder title: "# New Chat" loses its "#",
    // is trimmed again and lowered to "new chat", so the row is skipped, while "## New Chat" ends
    // as "# new chat" and stays readable.
    auto st = conn.cached(kLatestReadable);
    st.bind(1, session_id);
    // No matching row is an ordinary outcome, for instance when a session holds nothing but
    // messages in sending state, and gives an empty optional.
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

}  // namespace tamsu::desktop::canonical_sessions
