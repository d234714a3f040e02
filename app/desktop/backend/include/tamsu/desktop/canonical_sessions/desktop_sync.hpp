#pragma once
// The desktop's agent chats mirrored into the canonical store: every listed
// session with content gets its canonical row (its shell), and the active
// session's transcript is copied message by message. Running it again over
// the same state adds and changes nothing: each mirror is found again by its
// source event id, its recorded entry id or the copy it was merged into.
//
// It runs inline on the caller with one canonical connection (from the
// cache) and one session-store connection; no job slot, no lock, no
// transaction across the call: what was written before a failure stays.
// While the canonical database is as the connection's last sync left it, a
// shell whose inputs wrote nothing on the last two syncs is not read again;
// nor are the active session's shell and transcript, when they settled the
// same way, while the sync has written nothing yet.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/runtime/desktop/models.hpp"

namespace tamsu::session {
struct SessionRow;
}
namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::desktop_sync {

inline constexpr std::int64_t kOptimisticWindowMs = 5000;
inline constexpr std::int64_t kRelayWindowMs = 30000;

Result<void> sync_desktop_chat_state(const runtime::desktop::DesktopChatState& state);

// What the caller of a sync has already read, or asks of it besides.
struct SyncReads {
  // The global settings; none: read here.
  const core::settings::Settings* global = nullptr;
  // Session-store rows read with the state's listings: the shells of these
  // sessions take their title keys from them; the others' rows are read here.
  const std::vector<session::SessionRow>* rows = nullptr;
  // Nothing is mirrored when the active session is a canonical group chat
  // (asked on the sync's own connection; an unreadable answer mirrors).
  bool skip_group_chat = false;
};
Result<void> sync_desktop_chat_state(const runtime::desktop::DesktopChatState& state, const SyncReads& reads);

// What the messages of one transcript share while they are mirrored.
struct TranscriptMirror {
  std::string session_id;
  std::string human_identity_id;  // the local person
  std::string agent_identity_id;  // the agent that speaks for the session
  // The participants' names for the mention strip, read on first need.
  std::optional<std::vector<std::string>> mention_names{};
  // The requests that have cloud self-agent replies, read on first need: only
  // a reply to one of them can be reconciled, so the others skip that search.
  std::optional<std::set<std::string>> cloud_answered_requests{};
};

// One message at its 0-based `position`; `last_user_message_id` is the mirror
// of the latest user message before it. The id of the message that now
// mirrors it, or none when it is not mirrored.
Result<std::optional<std::string>> sync_desktop_chat_message(session::sqlite::Connection& conn,
                                                             TranscriptMirror& mirror, std::size_t position,
                                                             const runtime::desktop::DesktopChatMessage& message,
                                                             const std::optional<std::string>& last_user_message_id);

// The session's participant names for the mention strip: longest first,
// repeats (ignoring ASCII case) once.
Result<std::vector<std::string>> mention_names(session::sqlite::Connection& conn, std::string_view session_id);
// `text` without the leading "@Name" mentions of those names.
std::string strip_leading_mentions(std::string_view text, const std::vector<std::string>& names);

}  // namespace tamsu::desktop::canonical_sessions::desktop_sync
