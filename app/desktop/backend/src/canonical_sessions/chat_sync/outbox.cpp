/*
 * Stores outgoing chat messages in the SQLite table chat_sync_pending_operations, one row per
 * account id and operation id. A message enters as pending, list_due_outbox hands it out once its
 * next attempt time has come, and the caller then reports back: complete_outbox deletes the row,
 * while record_outbox_failure reschedules it or marks it failed. The same table holds messages set
 * aside as unsent, under prefixed ids and already failed, so the due query passes them by.
 * Functions without a connection argument check their ids first and then open the store for that
 * one call. Bodies run inside guarded, which turns a thrown Sentence into the returned Result.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/outbox.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {

using canonical_sessions::detail::guarded;
using canonical_sessions::detail::Sentence;
using canonical_sessions::detail::unwrap;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

struct OutboxKey {
  std::string account_id;
  std::string operation_id;
};

// Gives back the trimmed ids, and these must be the ones bound to SQL. Binding the raw arguments
// would make " a1 " and "a1" two different rows. It reports a bad id through unwrap, so call it
// inside guarded.
OutboxKey validate_key(std::string_view account_id, std::string_view operation_id) {
  auto account = unwrap(validate_outbox_id(account_id, "account id"));
  auto operation = unwrap(validate_outbox_id(operation_id, "operation id"));
  return {std::move(account), std::move(operation)};
}

// The first `limit` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t limit) {
  // Counts only bytes that start a character, so a cut never splits a UTF-8 sequence. With limit
  // 2, "aéb" is the bytes a, C3, A9, b: a and C3 raise the count to 2, A9 is skipped as a
  // continuation byte, and b finds the count at the limit, so the first three bytes, "aé", are
  // returned.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && chars++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// The request's ids and its payload as stored text, within the bound.
std::pair<OutboxKey, std::string> checked_request(const ChatSyncOutboxEnqueueRequest& request) {
  OutboxKey key = validate_key(request.account_id, request.operation_id);
  std::string payload = detail::stored_text(request.payload.get());
  // The bound is in bytes of the serialized text, not characters, and is checked before anything
  // is written.
  if (payload.size() > kOutboxPayloadMaxBytes) throw Sentence("Chat sync pending operation is too large");
  return {std::move(key), std::move(payload)};
}

// Takes the number of failures already recorded, so the first failure passes 0 and gets the first
// delay. Counts past the end of the table keep getting its last entry, which means the delay stops
// growing but retries go on.
std::int64_t backoff_ms(std::int64_t attempts) {
  const auto last = static_cast<std::int64_t>(kOutboxBackoffMs.size() - 1);
  return kOutboxBackoffMs[static_cast<std::size_t>(std::clamp<std::int64_t>(attempts, 0, last))];
}

// Opens a connection that lives only until body returns, so body's result must not refer to
// anything owned by the connection. The body has to return a Result, because a failed open is
// returned as a Failure through the same type.
template <class F>
auto with_store(F&& body) -> decltype(body(std::declval<Connection&>())) {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return body(conn->get());
}

}  // namespace

// Trims before measuring, so surrounding whitespace does not count towards the limit, and the
// limit is in bytes. The label ends up in the message, for example "Chat sync account id is
// invalid".
Result<std::string> validate_outbox_id(std::string_view id, std::string_view label) {
  auto trimmed = core::text::trim(id);
  if (trimmed.empty() || trimmed.size() > kOutboxIdMaxBytes) {
    return Failure{"Chat sync " + std::string(label) + " is invalid"};
  }
  return std::string(trimmed);
}

// Safe to repeat with the same id: an equal payload succeeds without a second row, a different one
// is refused.
Result<void> enqueue_outbox(Connection& conn, const ChatSyncOutboxEnqueueRequest& request) {
  return guarded([&] {
    const auto [key, payload] = checked_request(request);
    // Two enqueues of one new id may race: the loser finds the winner's row
    // and compares payloads like any repeat.
    const std::int64_t now = now_ms(conn);
    // A next attempt time of 0 makes a new row due at once. On conflict nothing is updated, so a
    // repeat neither resets the attempt count nor revives a row already marked failed.
    auto insert = conn.cached(R"sql(
INSERT INTO chat_sync_pending_operations (account_id, operation_id, operation_kind, payload_json, status,
                                          attempt_count, next_attempt_at_ms, last_error, created_at_ms, updated_at_ms)
VALUES (?1, ?2, 'send_message', ?3, 'pending', 0, 0, NULL, ?4, ?4)
ON CONFLICT(account_id, operation_id) DO NOTHING)sql");
    insert.bind(1, key.account_id).bind(2, key.operation_id).bind(3, payload).bind(4, now).run();
    if (conn.changes() > 0) return;
    auto stored = conn.cached(
        "SELECT payload_json FROM chat_sync_pending_operations WHERE account_id = ?1 AND operation_id = ?2");
    stored.bind(1, key.account_id).bind(2, key.operation_id);
    // Compares serialized text, which works because both sides went through stored_text.
    if (stored.step() && stored.text_view(0) != payload) {
      throw Sentence("IDEMPOTENCY_KEY_REUSED: pending operation payload changed");
    }
  });
}

Result<void> enqueue_outbox(const ChatSyncOutboxEnqueueRequest& request) {
  // Checked here so that a bad id fails without opening the database. The result is dropped
  // because the overload taking a connection validates again and uses the trimmed ids.
  auto checked = guarded([&] { validate_key(request.account_id, request.operation_id); });
  if (!checked) return checked;
  return with_store([&](Connection& conn) { return enqueue_outbox(conn, request); });
}

// Returns at most kOutboxDueLimit operations, oldest first. Rows whose payload does not parse use
// up part of that limit but are left out of the result, so a short list does not prove that
// nothing else is due. Listing does not claim a row: it stays due until the caller completes it or
// records a failure.
Result<std::vector<ChatSyncPendingOperation>> list_due_outbox(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    const std::string account = unwrap(validate_outbox_id(account_id, "account id"));
    // rowid orders operations enqueued within one millisecond.
    auto st = conn.cached(R"sql(
SELECT operation_id, payload_json, attempt_count, next_attempt_at_ms, last_error
FROM chat_sync_pending_operations
WHERE account_id = ?1 AND status = 'pending' AND next_attempt_at_ms <= ?2
ORDER BY created_at_ms, rowid LIMIT ?3)sql");
    st.bind(1, account).bind(2, now_ms(conn)).bind(3, static_cast<std::int64_t>(kOutboxDueLimit));
    std::vector<ChatSyncPendingOperation> out;
    // Collected during the loop and updated after it, so the table is not changed while the query
    // is still stepping through it.
    std::vector<std::pair<std::string, std::string>> unreadable;  // operation id, parser's text
    while (st.step()) {
      json payload;
      try {
        payload = detail::parse_stored(st.text_view(1));
      } catch (const std::exception& e) {
        unreadable.emplace_back(st.text(0), e.what());
        continue;
      }
      out.push_back(ChatSyncPendingOperation{
          .account_id = account,
          .operation_id = st.text(0),
          .payload = std::move(payload),
          .attempt_count = st.integer(2),
          .next_attempt_at_ms = st.integer(3),
          .last_error = st.optional_text(4),
      });
    }
    st.reset();
    // Parked, not retried: its payload can never be sent.
    for (const auto& [operation_id, error] : unreadable) {
      auto park = conn.cached(
          "UPDATE chat_sync_pending_operations SET status = 'failed', last_error = ?3, updated_at_ms = ?4 "
          "WHERE account_id = ?1 AND operation_id = ?2");
      park.bind(1, account).bind(2, operation_id).bind(3, first_chars(error, kOutboxErrorMaxChars));
      park.bind(4, now_ms(conn)).run();
    }
    return out;
  });
}

Result<std::vector<ChatSyncPendingOperation>> list_due_outbox(std::string_view account_id) {
  auto checked = validate_outbox_id(account_id, "account id");
  if (!checked) return Failure{checked.error()};
  return with_store([&](Connection& conn) { return list_due_outbox(conn, account_id); });
}

// Records one failed attempt. If the row is gone, the count reads as 0, the update matches nothing
// and the call still succeeds, so a late report does not bring back a completed operation.
Result<void> record_outbox_failure(Connection& conn, const ChatSyncOutboxFailureRequest& request) {
  return guarded([&] {
    const OutboxKey key = validate_key(request.account_id, request.operation_id);
    auto read = conn.cached(
        "SELECT attempt_count FROM chat_sync_pending_operations WHERE account_id = ?1 AND operation_id = ?2");
    read.bind(1, key.account_id).bind(2, key.operation_id);
    const std::int64_t attempts = read.step() ? read.integer(0) : 0;
    read.reset();
    const std::int64_t now = now_ms(conn);
    auto write = conn.cached(R"sql(
UPDATE chat_sync_pending_operations
SET status = ?3, attempt_count = attempt_count + 1, next_attempt_at_ms = ?4, last_error = ?5, updated_at_ms = ?6
WHERE account_id = ?1 AND operation_id = ?2)sql");
    write.bind(1, key.account_id).bind(2, key.operation_id).bind(3, request.retryable ? "pending" : "failed");
    // The delay comes from the count before this failure: a row that has failed twice stores 2,
    // waits for entry 2 of the table (or the last one if it is shorter) and then stores 3. A
    // failed row gets a time as well, but the due query filters on status first.
    write.bind(4, now + backoff_ms(attempts)).bind(5, first_chars(request.error, kOutboxErrorMaxChars));
    write.bind(6, now).run();
  });
}

Result<void> record_outbox_failure(const ChatSyncOutboxFailureRequest& request) {
  auto checked = guarded([&] { validate_key(request.account_id, request.operation_id); });
  if (!checked) return checked;
  return with_store([&](Connection& conn) { return record_outbox_failure(conn, request); });
}

// Deleting a row that is already gone counts as success, so completion may be reported twice.
Result<void> complete_outbox(Connection& conn, std::string_view account_id, std::string_view operation_id) {
  return guarded([&] {
    const OutboxKey key = validate_key(account_id, operation_id);
    auto st = conn.cached("DELETE FROM chat_sync_pending_operations WHERE account_id = ?1 AND operation_id = ?2");
    st.bind(1, key.account_id).bind(2, key.operation_id).run();
  });
}

Result<void> complete_outbox(std::string_view account_id, std::string_view operation_id) {
  auto checked = guarded([&] { validate_key(account_id, operation_id); });
  if (!checked) return checked;
  return with_store([&](Connection& conn) { return complete_outbox(conn, account_id, operation_id); });
}

namespace {

// The row of a kept message: parked as failed (never due) under an id of its own, so that neither the queue's
// operation of the same client id nor a cached message carrying that id ever meets it.
constexpr std::string_view kUnsentPrefix = "unsent:";

std::string unsent_row_id(std::string_view client_message_id) {
  return std::string(kUnsentPrefix) + std::string(client_message_id);
}

}  // namespace

// Saving the same id again replaces the payload but keeps created_at_ms, so the message holds its
// place in list_unsent. The id is validated before the prefix is added, so the stored id can be
// seven bytes longer than the usual limit.
Result<void> keep_unsent(Connection& conn, const ChatSyncOutboxEnqueueRequest& request) {
  return guarded([&] {
    const auto [key, payload] = checked_request(request);
    const std::int64_t now = now_ms(conn);
    auto st = conn.cached(R"sql(
INSERT INTO chat_sync_pending_operations (account_id, operation_id, operation_kind, payload_json, status,
                                          attempt_count, next_attempt_at_ms, last_error, created_at_ms, updated_at_ms)
VALUES (?1, ?2, 'send_message', ?3, 'failed', 0, 0, NULL, ?4, ?4)
ON CONFLICT(account_id, operation_id) DO UPDATE SET payload_json = excluded.payload_json, updated_at_ms = ?4)sql");
    st.bind(1, key.account_id).bind(2, unsent_row_id(key.operation_id)).bind(3, payload).bind(4, now).run();
  });
}

Result<void> keep_unsent(const ChatSyncOutboxEnqueueRequest& request) {
  auto checked = guarded([&] { validate_key(request.account_id, request.operation_id); });
  if (!checked) return checked;
  return with_store([&](Connection& conn) { return keep_unsent(conn, request); });
}

// Returns kept messages oldest first, with no limit on their number. Only the ids and the payload
// are filled in; the retry fields keep their defaults. Unlike list_due_outbox it leaves unreadable
// rows untouched.
Result<std::vector<ChatSyncPendingOperation>> list_unsent(std::string_view account_id) {
  auto checked = validate_outbox_id(account_id, "account id");
  if (!checked) return Failure{checked.error()};
  return with_store([&](Connection& conn) {
    return guarded([&] {
      auto st = conn.cached(R"sql(
SELECT operation_id, payload_json FROM chat_sync_pending_operations
WHERE account_id = ?1 AND substr(operation_id, 1, ?2) = ?3 ORDER BY created_at_ms, rowid)sql");
      st.bind(1, *checked).bind(2, static_cast<std::int64_t>(kUnsentPrefix.size())).bind(3, kUnsentPrefix);
      std::vector<ChatSyncPendingOperation> out;
      while (st.step()) {
        json payload;
        try {
          payload = detail::parse_stored(st.text_view(1));
        } catch (const std::exception&) {
          continue;  // a record that does not read is no message to show
        }
        ChatSyncPendingOperation kept;
        kept.account_id = *checked;
        // Strips the prefix so callers see the id they passed in: "unsent:abc" comes back as
        // "abc", which is also what drop_unsent expects.
        kept.operation_id = st.text(0).substr(kUnsentPrefix.size());
        kept.payload = std::move(payload);
        out.push_back(std::move(kept));
      }
      return out;
    });
  });
}

// Takes the id without the prefix and removes only the kept copy. A queued operation with the same
// client id stays, and a missing row is no error.
Result<void> drop_unsent(std::string_view account_id, std::string_view client_message_id) {
  auto checked = guarded([&] { validate_key(account_id, client_message_id); });
  if (!checked) return checked;
  return with_store([&](Connection& conn) {
    return guarded([&] {
      const OutboxKey key = validate_key(account_id, client_message_id);
      auto st = conn.cached("DELETE FROM chat_sync_pending_operations WHERE account_id = ?1 AND operation_id = ?2");
      st.bind(1, key.account_id).bind(2, unsent_row_id(key.operation_id)).run();
    });
  });
}

// Keys keep the order in which they are assigned, and a missing last error is written as null
// rather than left out.
nlohmann::ordered_json to_json(const ChatSyncPendingOperation& operation) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["accountId"] = operation.account_id;
  o["operationId"] = operation.operation_id;
  o["payload"] = operation.payload.get();
  o["attemptCount"] = operation.attempt_count;
  o["nextAttemptAtMs"] = operation.next_attempt_at_ms;
  o["lastError"] = operation.last_error ? nlohmann::ordered_json(*operation.last_error) : nullptr;
  return o;
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
