#pragma once
// Canonical session messages: reads by id and by source reference, the
// append (with its per-session sequence number and content hash) and the
// upsert with the guards that protect agent turns and cloud echoes.
//
// A message from the cloud chat stream takes the sequence number of its
// cached cloud message; any other new one takes the session's highest plus
// one, so numbers may tie where cloud and local numbering meet. A source
// reference (transport and event id, both present) names one message: a
// second append of it resolves to the stored one, also when two race.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/canonical_sessions/core.hpp"
#include "tamsu/desktop/canonical_sessions/models.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::persistence::messages {

// 32 hexadecimal digits of the SHA-256 of text, "|" and the content's JSON
// text (empty without content). Every write of a message's content sets it.
std::string message_content_hash(std::string_view content_text, const std::optional<std::string>& content_json);

Result<std::optional<CanonicalSessionMessage>> select_message(session::sqlite::Connection& conn,
                                                              std::string_view message_id);
// Transport and event id as given (not trimmed).
Result<std::optional<CanonicalSessionMessage>> select_message_by_source(session::sqlite::Connection& conn,
                                                                        std::string_view source_transport,
                                                                        std::string_view source_event_id);
// The conversation sequence of the cached cloud message the request's
// source reference names within the request's session; none otherwise.
Result<std::optional<std::int64_t>> chat_sync_sequence_num(session::sqlite::Connection& conn,
                                                           const AppendCanonicalMessageRequest& request);

// No transaction of its own: may run inside the caller's.
Result<CanonicalSessionMessage> append_message_in_db(session::sqlite::Connection& conn,
                                                     AppendCanonicalMessageRequest request);
// In one BEGIN IMMEDIATE of its own, so it fails inside a caller's transaction.
Result<CanonicalSessionMessage> upsert_message_in_db(session::sqlite::Connection& conn,
                                                     AppendCanonicalMessageRequest request);

// Moves the session's update time to `now` and its last-message time up to `created_at_ms`.
void touch_session_times(session::sqlite::Connection& conn, std::string_view session_id, std::int64_t now,
                         std::int64_t created_at_ms);

}  // namespace tamsu::desktop::canonical_sessions::persistence::messages
