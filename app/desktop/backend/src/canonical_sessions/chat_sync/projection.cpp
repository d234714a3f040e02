/*
 * Applies chat sync events and snapshots from the cloud to the local SQLite cache of conversations
 * and messages. apply_event checks the envelope, sorts its type into a kind and leads it to a
 * snapshot upsert, a deletion or a merge into a cached conversation. Version checks keep older
 * snapshots from overwriting newer rows, and tombstones keep deleted messages from returning. The
 * code also clears the outbox: a message that arrives from the cloud, or is deleted, removes the
 * pending operation carrying its client message id. Errors are thrown as Sentence within guarded
 * and come back as a Result.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"

#include <array>
#include <limits>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {

using canonical_sessions::detail::guarded;
using canonical_sessions::detail::Sentence;
using canonical_sessions::detail::unwrap;
using detail::member;
using detail::stored_text;
using detail::string_member;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

constexpr std::string_view kInvalidMessageOrder = "Chat sync message sequence or version is invalid";

// Event types whose only effect is the common projection of their payload.
constexpr std::array<std::string_view, 36> kProjectedTypes{
    "task.upsert",
    "call.created",
    "call.updated",
    "device.added",
    "device.renamed",
    "device.revoked",
    "device.confirmed",
    "session.muted",
    "session.unmuted",
    "session.hidden",
    "session.unhidden",
    "session.pinned",
    "session.unpinned",
    "session.marked_unread",
    "session.unmarked_unread",
    "session.pin.updated",
    "session-forked",
    "message.created",
    "message.updated",
    "reaction.updated",
    "artifact.upsert",
    "artifact.archived",
    "generation.updated",
    "generation.completed",
    "generation.failed",
    "membership.updated",
    "conversation.created",
    "conversation.updated",
    "group_space.pinned",
    "group_space.unpinned",
    "provider-auth.updated",
    "account.profile.updated",
    "account.directory.changed",
    "agent.directory.changed",
    "agent.definition.upserted",
    "agent.definition.archived",
};

// Visibility and Unknown are settled in apply_event before its switch, and Projected takes the
// default branch there. A new kind without its own case would therefore be treated as a plain
// projection.
enum class EventKind {
  Visibility,
  Deleted,
  SessionDeleted,
  MembershipRemoved,
  Cursor,
  Preferences,
  Projected,
  Unknown
};

// Matches the exact, case-sensitive type string. A type found neither here nor in kProjectedTypes
// is Unknown, and apply_event refuses it unless the envelope marks it as not critical, so
// supporting a new type starts here. The declared size of kProjectedTypes has to change along with
// its entries.
EventKind classify(std::string_view type) {
  if (type == "session.visibility.snapshot") return EventKind::Visibility;
  if (type == "message.deleted" || type == "message.hidden") return EventKind::Deleted;
  if (type == "session.deleted") return EventKind::SessionDeleted;
  if (type == "membership.removed") return EventKind::MembershipRemoved;
  if (type == "read_cursor.updated" || type == "delivery_cursor.updated") return EventKind::Cursor;
  if (type == "conversation.preferences.updated") return EventKind::Preferences;
  for (std::string_view known : kProjectedTypes) {
    if (type == known) return EventKind::Projected;
  }
  return EventKind::Unknown;
}

// Treats text that is blank after trimming like an absent member, so blank ids are stored as NULL
// instead of as a value that could match other rows.
std::optional<std::string> optional_trimmed(const json& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  if (!text) return std::nullopt;
  auto trimmed = core::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Accepts integers that fit a signed 64-bit value. The unsigned test must come first, because
// is_number_integer is also true for unsigned values and a plain conversion would wrap:
// 9223372036854775808, one above the maximum, gives nullopt here. Floating-point numbers give
// nullopt too, even 3.0.
std::optional<std::int64_t> as_i64(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Clears only the cached conversation and its messages. Tombstones and pending operations of the
// account stay.
void delete_conversation_rows(Connection& conn, std::string_view account_id, std::string_view conversation_id) {
  auto messages = conn.cached("DELETE FROM chat_sync_messages WHERE account_id = ?1 AND conversation_id = ?2");
  messages.bind(1, account_id).bind(2, conversation_id).run();
  auto conversation = conn.cached("DELETE FROM chat_sync_conversations WHERE account_id = ?1 AND conversation_id = ?2");
  conversation.bind(1, account_id).bind(2, conversation_id).run();
}

// The event names a session, not a conversation, so rows are found through client_session_id, the
// column upsert_conversation fills from legacy_session_id.
void delete_session(Connection& conn, std::string_view account_id, const json& payload) {
  const std::string* id = string_member(payload, "sessionId");
  auto session_id = id ? core::text::trim(*id) : std::string_view();
  if (session_id.empty()) throw Sentence("Chat sync session deletion is missing sessionId");
  // Messages go first, because the subquery finds them through the conversation rows that the next
  // statement deletes. In the opposite order the messages would be left behind.
  auto messages = conn.cached(R"sql(
DELETE FROM chat_sync_messages WHERE account_id = ?1 AND conversation_id IN (
  SELECT conversation_id FROM chat_sync_conversations WHERE account_id = ?1 AND client_session_id = ?2))sql");
  messages.bind(1, account_id).bind(2, session_id).run();
  auto conversations =
      conn.cached("DELETE FROM chat_sync_conversations WHERE account_id = ?1 AND client_session_id = ?2");
  conversations.bind(1, account_id).bind(2, session_id).run();
}

// Both members are optional, and a payload with neither changes nothing. The conversation is
// written before the message, and an error in it keeps the message from being applied.
void project_payload(Connection& conn, std::string_view account_id, const json& payload) {
  if (const json* conversation = member(payload, "conversation")) {
    unwrap(upsert_conversation(conn, account_id, *conversation));
  }
  if (const json* message = member(payload, "message")) unwrap(upsert_message(conn, account_id, *message));
}

// False when the account has no cached row of the conversation.
bool merge_into_cached(Connection& conn, std::string_view account_id, std::string_view conversation_id,
                       const ConversationChange& change) {
  auto read =
      conn.cached("SELECT snapshot_json FROM chat_sync_conversations WHERE account_id = ?1 AND conversation_id = ?2");
  read.bind(1, account_id).bind(2, conversation_id);
  if (!read.step()) return false;
  // Edits the stored snapshot in place and leaves the version column alone. A later snapshot with
  // the same or a higher version therefore replaces the merged values.
  json snapshot = detail::parse_stored(read.text_view(0));
  read.reset();
  if (!snapshot.is_object()) throw Sentence("Stored chat sync conversation is invalid");

  if (const auto* cursor = std::get_if<MemberCursor>(&change)) {
    auto members = snapshot.find("members");
    if (members != snapshot.end() && members->is_array()) {
      for (json& m : *members) {
        const std::string* id = string_member(m, "account_id");
        if (!id || *id != cursor->account_id) continue;
        // A sequence missing from the event keeps the member's stored value, so a delivery update
        // does not erase the read position. If no member matches, the snapshot is written back
        // with the same content.
        if (cursor->last_delivered_sequence) m["last_delivered_sequence"] = *cursor->last_delivered_sequence;
        if (cursor->last_read_sequence) m["last_read_sequence"] = *cursor->last_read_sequence;
      }
    }
  } else {
    // Replaces the whole preferences object instead of merging single keys. The change holds only
    // a pointer, so the JSON it points to must outlive this call.
    snapshot["preferences"] = *std::get<PreferencesChange>(change).preferences;
  }

  auto write = conn.cached(
      "UPDATE chat_sync_conversations SET snapshot_json = ?3, updated_at_ms = ?4 "
      "WHERE account_id = ?1 AND conversation_id = ?2");
  write.bind(1, account_id).bind(2, conversation_id).bind(3, stored_text(snapshot)).bind(4, now_ms(conn)).run();
  return true;
}

// A cursor or preferences event may reach the cache before its conversation
// (or after the account left it); skipping it lets the stream cursor advance.
void merge_event(Connection& conn, std::string_view account_id, std::string_view type, std::string_view conversation_id,
                 const ConversationChange& change) {
  if (merge_into_cached(conn, account_id, conversation_id, change)) return;
  core::log::module_logger("tamsu_desktop::canonical_sessions")
      ->warn("Chat sync skips {} for conversation {}, which is not cached", type, conversation_id);
}

// Requires a cursor object but not its sequences: one that is absent or not a usable integer
// becomes nullopt, which the merge reads as "leave unchanged".
MemberCursor read_cursor(const json& payload) {
  const json* cursor = member(payload, "cursor");
  if (!cursor || !cursor->is_object()) throw Sentence("Chat sync cursor event is invalid");
  const std::string* id = string_member(*cursor, "account_id");
  return MemberCursor{
      .account_id = id ? *id : std::string(),
      .last_delivered_sequence = optional_i64(*cursor, "last_delivered_sequence"),
      .last_read_sequence = optional_i64(*cursor, "last_read_sequence"),
  };
}

}  // namespace

std::string missing_field(std::string_view key) { return "Chat sync snapshot is missing " + std::string(key); }

// Returns the trimmed text, so ids taken from snapshots compare equal to stored ones whatever
// whitespace surrounds them. Absent and blank text give the same "missing" error.
Result<std::string> required_text(const json& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  if (text) {
    auto trimmed = core::text::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return Failure{missing_field(key)};
}

// Does not tell a missing member from one of the wrong type or out of range. required_i64 builds
// on this and reports all of these as missing.
std::optional<std::int64_t> optional_i64(const json& value, std::string_view key) {
  const json* m = member(value, key);
  return m ? as_i64(*m) : std::nullopt;
}

Result<std::int64_t> required_i64(const json& value, std::string_view key) {
  if (auto v = optional_i64(value, key)) return *v;
  return Failure{missing_field(key)};
}

// Applies one event for the given account. Success does not mean that something was written:
// visibility snapshots, unknown events marked as not critical, and merges into uncached
// conversations are passed over so the stream can move on.
Result<void> apply_event(Connection& conn, std::string_view account_id, const json& envelope) {
  return guarded([&] {
    if (unwrap(required_i64(envelope, "protocol_version")) != kProtocolVersion) {
      throw Sentence("Unsupported chat sync protocol version");
    }
    const std::string type = unwrap(required_text(envelope, "type"));
    const EventKind kind = classify(type);
    if (kind == EventKind::Visibility) return;
    if (kind == EventKind::Unknown) {
      const json* critical = member(envelope, "critical");
      // Only an explicit boolean false allows skipping. If the flag is absent or has another type,
      // the event counts as critical and fails, so the client does not silently pass over a change
      // it cannot apply.
      if (critical && critical->is_boolean() && !critical->get<bool>()) return;
      throw Sentence("CLIENT_UPDATE_REQUIRED: unknown critical event " + type);
    }
    const json* payload = member(envelope, "payload");
    // Checked after the skips above, so an ignored event may lack a payload. The remaining kinds
    // need an object, even Deleted, which takes its id from the envelope.
    if (!payload || !payload->is_object()) throw Sentence("Chat sync event payload is invalid");

    switch (kind) {
      case EventKind::Deleted:
        unwrap(mark_message_deleted(conn, account_id, unwrap(required_text(envelope, "entity_id"))));
        return;
      case EventKind::SessionDeleted: delete_session(conn, account_id, *payload); return;
      case EventKind::MembershipRemoved: {
        const std::string conversation_id = unwrap(required_text(envelope, "conversation_id"));
        const std::string* removed = string_member(*payload, "account_id");
        // The event may concern any member. Only the removal of this account empties the cache;
        // when somebody else leaves, nothing is changed here.
        if (removed && *removed == account_id) delete_conversation_rows(conn, account_id, conversation_id);
        return;
      }
      case EventKind::Cursor: {
        // Projection comes before the merge: if the payload carries the conversation itself, its
        // row then exists and the cursor is written on top of the fresh snapshot. Merging first
        // would let that snapshot overwrite the cursor.
        project_payload(conn, account_id, *payload);
        const std::string conversation_id = unwrap(required_text(envelope, "conversation_id"));
        merge_event(conn, account_id, type, conversation_id, read_cursor(*payload));
        return;
      }
      case EventKind::Preferences: {
        // Same order as for cursors, so the preferences land on the snapshot that came with them.
        project_payload(conn, account_id, *payload);
        const std::string conversation_id = unwrap(required_text(envelope, "conversation_id"));
        const json* preferences = member(*payload, "preferences");
        if (!preferences) throw Sentence("Chat sync preference event is invalid");
        merge_event(conn, account_id, type, conversation_id, PreferencesChange{preferences});
        return;
      }
      default: project_payload(conn, account_id, *payload); return;
    }
  });
}

// Stores a snapshot unless the cache holds a higher version. With version 5 cached, 4 is ignored
// and reported as success, while 5 is written again, so replaying an event does no harm.
Result<void> upsert_conversation(Connection& conn, std::string_view account_id, const json& snapshot) {
  return guarded([&] {
    const std::string id = unwrap(required_text(snapshot, "id"));
    const std::int64_t version = unwrap(required_i64(snapshot, "version"));
    if (version < 1) throw Sentence("Chat sync conversation version is invalid");
    const std::optional<std::string> session_id = optional_trimmed(snapshot, "legacy_session_id");

    auto cached =
        conn.cached("SELECT version FROM chat_sync_conversations WHERE account_id = ?1 AND conversation_id = ?2");
    cached.bind(1, account_id).bind(2, id);
    if (cached.step() && cached.integer(0) > version) return;
    cached.reset();

    if (session_id) {
      // The newer snapshot holds the session; an older binding elsewhere is stale.
      auto unbind = conn.cached(
          "UPDATE chat_sync_conversations SET client_session_id = NULL "
          "WHERE account_id = ?1 AND client_session_id = ?2 AND conversation_id <> ?3");
      unbind.bind(1, account_id).bind(2, *session_id).bind(3, id).run();
    }
    auto write = conn.cached(R"sql(
INSERT INTO chat_sync_conversations (account_id, conversation_id, client_session_id, version, snapshot_json, updated_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(account_id, conversation_id) DO UPDATE SET
  client_session_id = excluded.client_session_id, version = excluded.version,
  snapshot_json = excluded.snapshot_json, updated_at_ms = excluded.updated_at_ms)sql");
    // A snapshot without a session id binds NULL, and the update then clears any session the row
    // had before.
    write.bind(1, account_id).bind(2, id).bind(3, session_id).bind(4, version).bind(5, stored_text(snapshot));
    write.bind(6, now_ms(conn)).run();
  });
}

// Makes the same checks as upsert_message, in the same order and with the same messages, but
// without touching the database; nullopt means no fault was found. A deleted message needs only
// its id. Keep the two functions in step, or a snapshot that passes here could still be refused
// there.
std::optional<std::string> message_snapshot_fault(const json& snapshot) {
  if (auto id = required_text(snapshot, "id"); !id) return id.error();
  if (const json* deleted = member(snapshot, "deleted_at"); deleted && !deleted->is_null()) return std::nullopt;
  if (auto conversation = required_text(snapshot, "conversation_id"); !conversation) return conversation.error();
  const auto sequence = required_i64(snapshot, "conversation_sequence");
  if (!sequence) return sequence.error();
  const auto version = required_i64(snapshot, "version");
  if (!version) return version.error();
  if (*sequence < 1 || *version < 1) return std::string(kInvalidMessageOrder);
  return std::nullopt;
}

// Stores one message snapshot. Snapshots of deleted messages and of older versions leave the
// cached row as it is or remove it, and still count as success.
Result<void> upsert_message(Connection& conn, std::string_view account_id, const json& snapshot) {
  return guarded([&] {
    const std::string id = unwrap(required_text(snapshot, "id"));
    const std::optional<std::string> client_message_id = optional_trimmed(snapshot, "client_message_id");
    // Done before the tombstone and version checks, so even a snapshot that is then ignored ends
    // the pending send. The id is trimmed here as it is in the outbox, which lets the two match.
    if (client_message_id) {
      // The cloud has the message: its send is done.
      auto sent = conn.cached("DELETE FROM chat_sync_pending_operations WHERE account_id = ?1 AND operation_id = ?2");
      sent.bind(1, account_id).bind(2, *client_message_id).run();
    }
    if (const json* deleted = member(snapshot, "deleted_at"); deleted && !deleted->is_null()) {
      unwrap(mark_message_deleted(conn, account_id, id));
      return;
    }
    // A tombstone wins over any version, so a snapshot that arrives after the deletion cannot
    // bring the message back.
    auto tombstone = conn.cached("SELECT 1 FROM chat_sync_message_deletions WHERE account_id = ?1 AND message_id = ?2");
    tombstone.bind(1, account_id).bind(2, id);
    if (tombstone.step()) return;
    tombstone.reset();

    const std::string conversation_id = unwrap(required_text(snapshot, "conversation_id"));
    const std::int64_t sequence = unwrap(required_i64(snapshot, "conversation_sequence"));
    const std::int64_t version = unwrap(required_i64(snapshot, "version"));
    if (sequence < 1 || version < 1) throw Sentence(std::string(kInvalidMessageOrder));

    auto cached = conn.cached("SELECT version FROM chat_sync_messages WHERE account_id = ?1 AND message_id = ?2");
    cached.bind(1, account_id).bind(2, id);
    // An equal version goes on and rewrites the row; only a lower one is dropped.
    if (cached.step() && cached.integer(0) > version) return;
    cached.reset();

    // The cloud re-sequenced the conversation: whatever was cached at this
    // sequence under another id is out of date, and keeping it would refuse
    // this snapshot and every later batch.
    auto stale = conn.cached(
        "DELETE FROM chat_sync_messages WHERE account_id = ?1 AND conversation_id = ?2 "
        "AND conversation_sequence = ?3 AND message_id <> ?4");
    stale.bind(1, account_id).bind(2, conversation_id).bind(3, sequence).bind(4, id).run();

    auto write = conn.cached(R"sql(
INSERT INTO chat_sync_messages (account_id, message_id, client_message_id, message_kind, conversation_id,
                                conversation_sequence, version, snapshot_json, updated_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(account_id, message_id) DO UPDATE SET
  client_message_id = COALESCE(excluded.client_message_id, client_message_id),
  message_kind = COALESCE(excluded.message_kind, message_kind),
  conversation_id = excluded.conversation_id, conversation_sequence = excluded.conversation_sequence,
  version = excluded.version, snapshot_json = excluded.snapshot_json, updated_at_ms = excluded.updated_at_ms)sql");
    // Client message id and kind may be NULL here, and the COALESCE in the update then keeps the
    // stored values. Losing the client id would matter, because mark_message_deleted uses it to
    // find the outbox operation.
    write.bind(1, account_id).bind(2, id).bind(3, client_message_id).bind(4, optional_trimmed(snapshot, "kind"));
    write.bind(5, conversation_id).bind(6, sequence).bind(7, version).bind(8, stored_text(snapshot));
    write.bind(9, now_ms(conn)).run();
  });
}

// Same merge as for stream events, but a conversation that is not cached is an error here instead
// of a logged skip.
Result<void> merge_conversation_projection(Connection& conn, std::string_view account_id,
                                           std::string_view conversation_id, const ConversationChange& change) {
  return guarded([&] {
    if (!merge_into_cached(conn, account_id, conversation_id, change))
      throw Sentence(std::string(kUnknownConversation));
  });
}

// The tombstone is written even if the message was never cached, which covers a deletion that
// overtakes its message. Repeating the call changes nothing more.
Result<void> mark_message_deleted(Connection& conn, std::string_view account_id, std::string_view message_id) {
  return guarded([&] {
    auto tombstone = conn.cached(
        "INSERT INTO chat_sync_message_deletions (account_id, message_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    tombstone.bind(1, account_id).bind(2, message_id).run();
    // Before the row goes: its client message id names the outbox operation.
    auto outbox = conn.cached(R"sql(
DELETE FROM chat_sync_pending_operations WHERE account_id = ?1 AND operation_id IN (
  SELECT client_message_id FROM chat_sync_messages WHERE account_id = ?1 AND message_id = ?2))sql");
    outbox.bind(1, account_id).bind(2, message_id).run();
    auto row = conn.cached("DELETE FROM chat_sync_messages WHERE account_id = ?1 AND message_id = ?2");
    row.bind(1, account_id).bind(2, message_id).run();
  });
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
