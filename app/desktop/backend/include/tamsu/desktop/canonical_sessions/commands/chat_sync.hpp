#pragma once
// The fourteen commands through which the interface stores and reads its
// copy of the cloud chat stream and its outbox. Each reads its arguments
// before anything runs (identifiers must be JSON strings, trimmed only in the
// job; integers strict), then does all of its work as one database job: its
// checks first, then the database (`open_db`, or `open_account_db` where the
// account must be the signed-in one), then the work.

#include <array>
#include <string_view>

#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::canonical_sessions::commands::chat_sync {

inline constexpr std::array<std::string_view, 17> kChatSyncCommands{
    "desktop_chat_sync_apply",           "desktop_chat_sync_load",
    "desktop_chat_sync_cursor",          "desktop_chat_sync_conversations",
    "desktop_chat_sync_coverage",        "desktop_chat_sync_message_refs",
    "desktop_chat_sync_messages_page",   "desktop_chat_sync_recovery_message_ids",
    "desktop_chat_sync_unread_counts",   "desktop_chat_sync_deleted_message_ids",
    "desktop_chat_sync_outbox_enqueue",  "desktop_chat_sync_outbox_due",
    "desktop_chat_sync_outbox_complete", "desktop_chat_sync_outbox_fail",
    "desktop_chat_sync_unsent_keep",     "desktop_chat_sync_unsent_list",
    "desktop_chat_sync_unsent_drop",
};

// A messages page without a limit holds at most this many.
inline constexpr std::int64_t kDefaultMessagePageLimit = 100;

void register_commands(shell::CommandRegistry& registry);

}  // namespace tamsu::desktop::canonical_sessions::commands::chat_sync
