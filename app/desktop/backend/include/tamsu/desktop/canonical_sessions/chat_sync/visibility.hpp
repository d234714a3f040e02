#pragma once
// The account's own view of its sessions, kept beside the projection: the
// visibility record (hidden, deleted, pinned, muted and unread sessions and
// pinned group spaces) and the cache of pin-change events with the marker a
// bootstrap batch leaves. Both are applied to a batch's whole event list
// (as `ChatSyncApplyRequest` holds it) after the projection, inside the
// batch's transaction.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::chat_sync {

// The event id of the row that marks the pin cache ready.
inline constexpr std::string_view kPinCacheReadyEventId = "pin-cache-ready";

// The cached visibility record, or none when the account has none.
Result<std::optional<nlohmann::json>> load_visibility(session::sqlite::Connection& conn, std::string_view account_id);

// Starts from nothing when `reset` (a bootstrap batch), else from the cached
// record; a snapshot event replaces the record, the session and group-space
// events after it change it.
Result<void> apply_visibility_events(session::sqlite::Connection& conn, std::string_view account_id,
                                     const std::vector<core::json::Tree>& events, bool reset);

// The cached pin events (the marker left out), by stream sequence, then event id.
Result<std::vector<nlohmann::json>> load_pin_events(session::sqlite::Connection& conn, std::string_view account_id);
Result<bool> pin_cache_ready(session::sqlite::Connection& conn, std::string_view account_id);

// With `reset`, first drops the earlier bootstrap pins and the pins of
// conversations no longer cached, and marks the cache ready.
Result<void> apply_pin_events(session::sqlite::Connection& conn, std::string_view account_id,
                              const std::vector<core::json::Tree>& events, bool reset);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
