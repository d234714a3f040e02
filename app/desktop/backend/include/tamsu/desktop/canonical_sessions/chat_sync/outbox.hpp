#pragma once
// The durable queue of messages the interface sends to the cloud chat. The
// interface does the sending; the store keeps each operation until the cloud
// has it (a completion, a cached snapshot carrying its id, or the message's
// tombstone) and decides when a failed one is due again.
//
// Each operation runs statement by statement, without a transaction of its
// own. The forms without a connection open the store's file (`open_db`)
// after the ids are checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/requests.hpp"
#include "tamsu/desktop/canonical_sessions/core.hpp"

namespace tamsu::session::sqlite {
class Connection;
}

namespace tamsu::desktop::canonical_sessions::chat_sync {

inline constexpr std::size_t kOutboxIdMaxBytes = 256;
inline constexpr std::size_t kOutboxPayloadMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kOutboxErrorMaxChars = 1000;
inline constexpr std::size_t kOutboxDueLimit = 100;
// The delay after a failure, by the attempts recorded before it (the last one repeats).
inline constexpr std::array<std::int64_t, 6> kOutboxBackoffMs{1000, 2000, 5000, 15000, 30000, 60000};

struct ChatSyncPendingOperation {
  std::string account_id;
  std::string operation_id;
  core::json::Tree payload;
  std::int64_t attempt_count = 0;
  std::int64_t next_attempt_at_ms = 0;
  std::optional<std::string> last_error;
};

// The id trimmed, or "Chat sync <label> is invalid" when it is then empty or
// longer than kOutboxIdMaxBytes.
Result<std::string> validate_outbox_id(std::string_view id, std::string_view label);

// A new operation is pending and due at once. The same id again with the same
// payload (compared as stored text) succeeds without change; with another one
// it fails with "IDEMPOTENCY_KEY_REUSED: pending operation payload changed".
Result<void> enqueue_outbox(session::sqlite::Connection& conn, const ChatSyncOutboxEnqueueRequest& request);
Result<void> enqueue_outbox(const ChatSyncOutboxEnqueueRequest& request);

// The account's pending operations due now, oldest first, at most
// kOutboxDueLimit. A due row whose payload does not parse is marked failed
// with the parser's text and left out, so it cannot block every later listing.
Result<std::vector<ChatSyncPendingOperation>> list_due_outbox(session::sqlite::Connection& conn,
                                                              std::string_view account_id);
Result<std::vector<ChatSyncPendingOperation>> list_due_outbox(std::string_view account_id);

// Counts the attempt and schedules the next one, or parks the operation as
// "failed" when the failure is not retryable. An unknown operation is no error.
Result<void> record_outbox_failure(session::sqlite::Connection& conn, const ChatSyncOutboxFailureRequest& request);
Result<void> record_outbox_failure(const ChatSyncOutboxFailureRequest& request);

// Takes the operation off the queue; one that is not queued is no error.
Result<void> complete_outbox(session::sqlite::Connection& conn, std::string_view account_id,
                             std::string_view operation_id);
Result<void> complete_outbox(std::string_view account_id, std::string_view operation_id);

// Messages the interface keeps for the user to send again, beside the queue
// and never due: a direct message held while its files go up, or refused
// for good. Each is a record of the interface's under the message's client
// id (stored apart from the queue's own operation of that id); keeping one
// again replaces its record.
Result<void> keep_unsent(session::sqlite::Connection& conn, const ChatSyncOutboxEnqueueRequest& request);
Result<void> keep_unsent(const ChatSyncOutboxEnqueueRequest& request);
// The account's kept records, oldest first, each under its client id.
Result<std::vector<ChatSyncPendingOperation>> list_unsent(std::string_view account_id);
// Drops the record of a client id; one that is not kept is no error.
Result<void> drop_unsent(std::string_view account_id, std::string_view client_message_id);

// camelCase, in the order accountId, operationId, payload, attemptCount,
// nextAttemptAtMs, lastError (null until the first failure).
nlohmann::ordered_json to_json(const ChatSyncPendingOperation& operation);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
