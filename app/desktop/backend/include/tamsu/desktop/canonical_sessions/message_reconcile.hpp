#pragma once
// Merging a synced message with the optimistic copy the desktop stored for it
// earlier under a local transport, instead of keeping both. The copy keeps
// its id and sequence number and takes the synced values and source
// reference. No transaction of its own: atomic only inside the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::message_reconcile {

// Whether storing `request` with `created_at_ms` would change nothing
// (sequence, update time and hash aside).
bool message_matches_request(const CanonicalSessionMessage& stored, const AppendCanonicalMessageRequest& request,
                             std::int64_t created_at_ms);
// Rewrites every column of the message but its id, session and sequence.
Result<void> update_optimistic_message(session::sqlite::Connection& conn, std::string_view message_id,
                                       const AppendCanonicalMessageRequest& request, std::int64_t created_at_ms);
// The nearest copy in time (then the highest sequence) from `local_transport`
// within `window_ms`, sent by the request's sender or its local human alias.
Result<std::optional<std::string>> select_optimistic_message_id(session::sqlite::Connection& conn,
                                                                const AppendCanonicalMessageRequest& request,
                                                                std::string_view local_transport,
                                                                std::int64_t created_at_ms, std::int64_t window_ms);
// A synced message without a created time keeps that of the stored message
// it lands on, so a re-sync does not move it in the timeline.
Result<CanonicalSessionMessage> append_or_reconcile_message_from_sync(session::sqlite::Connection& conn,
                                                                      AppendCanonicalMessageRequest request,
                                                                      std::string_view local_transport,
                                                                      std::int64_t window_ms);

}  // namespace tamsu::desktop::canonical_sessions::message_reconcile
