/*
 * Applies a batch of conversation snapshots, message snapshots and stream events to an account's
 * chat cache, then reports the new stream position and the heads of the conversations it names.
 * apply opens the account's database and hands the connection to apply_on_connection, which
 * collects the named ids, writes everything in one immediate transaction and reads the results
 * back after the commit. The row in chat_sync_state links one batch to the next: outside a
 * bootstrap, events must continue the sequence stored there. Helpers inside the transaction throw
 * on bad input, so a refused step fails the batch as a whole.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/batch.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "canonical_sessions/guard.hpp"
#include "canonical_sessions/immediate_transaction.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/log.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/reads.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/visibility.hpp"
#include "tamsu/desktop/cloud_account/cloud_account_paths.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {

namespace fs = std::filesystem;
using canonical_sessions::detail::guarded;
using canonical_sessions::detail::Sentence;
using canonical_sessions::detail::unwrap;
using detail::member;
using detail::string_member;
using nlohmann::json;
using session::sqlite::Connection;

namespace {

// The folder holding the storage root, or none for a root without one.
std::optional<fs::path> storage_root_parent(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Trailing slashes had to go first, since the parent of "/data/acct/" would be "/data/acct"
  // itself. "/data/acct" now gives "/data", while "/" has no relative part and a bare "acct" has
  // an empty parent, so both give none.
  const fs::path path(root);
  if (!path.has_relative_path() || path.parent_path().empty()) return std::nullopt;
  return path.parent_path();
}

// A missing, non-string or blank id is passed over without an error. Ids are trimmed before they
// enter the set, so " c1" and "c1" count as one conversation.
void collect(std::set<std::string>& touched, const json* id) {
  if (!id || !id->is_string()) return;
  auto trimmed = core::text::trim(id->get_ref<const std::string&>());
  if (!trimmed.empty()) touched.emplace(trimmed);
}

// Tests for the path first because at() throws on one that does not exist. The result points into
// the given value and lives no longer than it.
const json* pointer(const json& value, const char* path) {
  const json::json_pointer ptr(path);
  return value.contains(ptr) ? &value.at(ptr) : nullptr;
}

// Every conversation the batch names, before anything is written.
std::set<std::string> touched_conversations(const ChatSyncApplyRequest& request) {
  std::set<std::string> touched;
  for (const core::json::Tree& c : request.conversations) collect(touched, member(c, "id"));
  for (const core::json::Tree& m : request.messages) collect(touched, member(m, "conversation_id"));
  // An event can name its conversation in three places, at its top level or inside either payload
  // object. All of them are read, and the set folds repeats together.
  for (const core::json::Tree& e : request.events) {
    collect(touched, member(e, "conversation_id"));
    if (const json* conversation = pointer(e, "/payload/conversation")) collect(touched, member(*conversation, "id"));
    if (const json* message = pointer(e, "/payload/message")) collect(touched, member(*message, "conversation_id"));
  }
  return touched;
}

// unwrap throws when the number cannot be read, so such an event fails the batch instead of
// counting as some default position.
std::int64_t stream_seq(const json& event) { return unwrap(required_i64(event, "stream_seq")); }

// The events continue the stored position: the first at the one after it
// (1 without one), each next at the one after its predecessor.
void check_stream_sequence(const std::vector<core::json::Tree>& events, std::optional<std::int64_t> stored) {
  std::int64_t expected = stored ? *stored + 1 : 1;
  for (const core::json::Tree& event : events) {
    const std::int64_t received = stream_seq(event);
    // With 41 stored, events 42 and 44 stop at the second with "expected 43, received 44". Repeats
    // are refused like gaps: a batch that starts at 41 again is an error, not a silent no-op.
    if (received != expected) {
      throw Sentence(std::string(kStreamSequenceGap) + "expected " + std::to_string(expected) + ", received " +
                     std::to_string(received));
    }
    ++expected;
  }
}

// An account without a row gives no value, from which check_stream_sequence expects 1, the same
// start as a stored 0.
std::optional<std::int64_t> stored_stream_seq(Connection& conn, std::string_view account_id) {
  auto st = conn.cached("SELECT last_stream_seq FROM chat_sync_state WHERE account_id = ?1");
  st.bind(1, account_id);
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

void store_cursor(Connection& conn, std::string_view account_id, const ChatSyncApplyRequest& request,
                  std::string_view cursor) {
  // A cursor without its sequence would leave the next batch's events checked against an outdated
  // position, so the two are written together or not at all.
  if (!request.last_stream_seq) throw Sentence("Chat sync cursor and stream sequence must commit together");
  const std::int64_t seq = *request.last_stream_seq;
  if (seq < 0) throw Sentence("Chat sync stream sequence is invalid");
  // The events are already known to be consecutive here, so comparing the last one with the
  // announced position is enough: events 42 and 43 need a last_stream_seq of 43. A bootstrap did
  // not have its events checked that way, and an empty list has nothing to compare.
  if (!request.bootstrap && !request.events.empty() && stream_seq(request.events.back()) != seq) {
    throw Sentence("Chat sync cursor does not match the applied event batch");
  }
  // One row per account: the first batch inserts it and later ones overwrite the cursor, sequence
  // and time in place.
  auto st = conn.cached(R"sql(
INSERT INTO chat_sync_state (account_id, cursor, last_stream_seq, updated_at_ms) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT(account_id) DO UPDATE SET
  cursor = excluded.cursor, last_stream_seq = excluded.last_stream_seq, updated_at_ms = excluded.updated_at_ms)sql");
  st.bind(1, account_id).bind(2, cursor).bind(3, seq).bind(4, now_ms(conn)).run();
}

// Must run inside a transaction, since a bootstrap deletes rows before their replacements are
// written and any later throw has to bring them back.
void apply_in_transaction(Connection& conn, std::string_view account_id, const ChatSyncApplyRequest& request) {
  const std::optional<std::int64_t> stored = stored_stream_seq(conn, account_id);
  // A bootstrap replaces the account's cached messages and conversations and skips the sequence
  // check, as it does not continue the stored position. Rows of other accounts stay untouched.
  if (request.bootstrap) {
    auto messages = conn.cached("DELETE FROM chat_sync_messages WHERE account_id = ?1");
    messages.bind(1, account_id).run();
    auto conversations = conn.cached("DELETE FROM chat_sync_conversations WHERE account_id = ?1");
    conversations.bind(1, account_id).run();
  } else if (!request.events.empty()) {
    check_stream_sequence(request.events, stored);
  }
  // Snapshots go in before events, so an event is applied on top of the rows that the same batch
  // brought.
  for (const core::json::Tree& c : request.conversations) unwrap(upsert_conversation(conn, account_id, c));
  for (const core::json::Tree& m : request.messages) {
    // One message the cache cannot take is left out, not the page: refusing
    // the page would keep the stream's position before it for good.
    if (auto fault = message_snapshot_fault(m)) {
      // The fault may be the id itself, so the log line must manage without one.
      const std::string* id = string_member(m, "id");
      core::log::module_logger("tamsu_desktop::canonical_sessions")
          ->warn("Chat sync skips message {}: {}", id ? core::json::debug_quote(*id) : "without an id", *fault);
      continue;
    }
    unwrap(upsert_message(conn, account_id, m));
  }
  // Unlike a faulty message snapshot above, an event that fails is not skipped: unwrap throws and
  // the batch is given up.
  for (const core::json::Tree& e : request.events) unwrap(apply_event(conn, account_id, e));
  // Pins and visibility get the whole event list in passes of their own, also when it is empty,
  // together with the bootstrap flag.
  unwrap(apply_pin_events(conn, account_id, request.events, request.bootstrap));
  unwrap(apply_visibility_events(conn, account_id, request.events, request.bootstrap));
  // Without a cursor, or with a blank one, the rows are written but the position stays. After
  // events 42 and 43 without a cursor, the next batch must still start at 42.
  if (request.cursor) {
    auto cursor = core::text::trim(*request.cursor);
    if (!cursor.empty()) store_cursor(conn, account_id, request, cursor);
  }
}

// The read position of the account's own member entry, 0 without one.
std::int64_t last_read_sequence(const json& snapshot, std::string_view account_id) {
  const json* members = member(snapshot, "members");
  if (!members || !members->is_array()) return 0;
  for (const json& entry : *members) {
    const std::string* account = string_member(entry, "account_id");
    // The first entry with this account id decides, even when it has no readable position; that
    // counts as 0, as does an account that is not among the members.
    if (account && *account == account_id) return optional_i64(entry, "last_read_sequence").value_or(0);
  }
  return 0;
}

// A non-blank legacy_session_id wins over the conversation id and is returned trimmed. A missing
// or blank one falls back to the conversation id as it stands.
std::string session_id_of(const json& snapshot, const std::string& conversation_id) {
  if (const std::string* legacy = string_member(snapshot, "legacy_session_id")) {
    auto trimmed = core::text::trim(*legacy);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return conversation_id;
}

}  // namespace

// Expects an account id that is already trimmed, because it is compared exactly below. With no
// signed-in storage the default database is opened, whichever account is asked for.
Result<DatabaseConnection> open_account_db(std::string_view account_id) {
  if (account_id.empty()) return Failure{std::string(kAccountIdRequired)};
  auto signed_in = guarded([] { return cloud_account::cloud_account_storage_current(); });
  if (!signed_in) return Failure{signed_in.error()};
  if (!*signed_in) return open_db();
  // Stops a batch for one account from being written to the database chosen by another account's
  // sign-in.
  if ((*signed_in)->account_id != account_id) return Failure{std::string(kDifferentAccount)};
  auto folder = storage_root_parent((*signed_in)->storage_root);
  if (!folder) return Failure{std::string(kInvalidAccountStorageRoot)};
  // The database lies beside the storage root, not in it: for the root "/data/acct" it is a file
  // directly under "/data".
  return open_db_at_path(*folder / kCanonicalDatabaseFileName);
}

Result<ChatSyncApplyResult> apply(ChatSyncApplyRequest request) {
  const std::string account_id(core::text::trim(request.account_id));
  auto conn = open_account_db(account_id);
  if (!conn) return Failure{conn.error()};
  return apply_on_connection(conn->get(), request);
}

Result<ChatSyncApplyResult> apply_on_connection(Connection& conn, const ChatSyncApplyRequest& request) {
  // Trimmed here too, since this function can be called directly with a connection and the id
  // becomes the key of every row.
  const std::string account_id(core::text::trim(request.account_id));
  if (account_id.empty()) return Failure{std::string(kAccountIdRequired)};
  // May name more than is stored afterwards, for example the conversation of a skipped message.
  // load_conversation_heads leaves out ids that have no row.
  const std::set<std::string> touched = touched_conversations(request);
  auto applied = canonical_sessions::detail::in_immediate_transaction(conn, [&] {
    apply_in_transaction(conn, account_id, request);
    return true;
  });
  if (!applied) return Failure{applied.error()};
  // After the commit: a failure here is reported although the batch stands.
  auto position = load_cursor_state(conn, account_id);
  if (!position) return Failure{position.error()};
  auto heads = load_conversation_heads(conn, account_id, touched);
  if (!heads) return Failure{heads.error()};
  return ChatSyncApplyResult{account_id, std::move(position->cursor), position->last_stream_seq, std::move(*heads)};
}

Result<ChatSyncCursorState> load_cursor_state(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    auto st = conn.cached("SELECT cursor, last_stream_seq FROM chat_sync_state WHERE account_id = ?1");
    st.bind(1, account_id);
    // An account that has never stored a position is no failure: it reads as no cursor and
    // sequence 0.
    ChatSyncCursorState state{std::string(account_id), std::nullopt, 0};
    if (st.step()) {
      state.cursor = st.text(0);
      state.last_stream_seq = st.integer(1);
    }
    return state;
  });
}

Result<std::vector<ChatSyncConversationHead>> load_conversation_heads(Connection& conn, std::string_view account_id,
                                                                      const std::set<std::string>& conversation_ids) {
  return guarded([&] {
    std::vector<ChatSyncConversationHead> heads;
    auto st =
        conn.cached("SELECT snapshot_json FROM chat_sync_conversations WHERE account_id = ?1 AND conversation_id = ?2");
    // One statement serves all ids, so it is reset on both paths before the next bind. Heads come
    // out in the set's sorted order, and there can be fewer of them than ids.
    for (const std::string& id : conversation_ids) {
      st.bind(1, account_id).bind(2, id);
      if (!st.step()) {
        st.reset();
        continue;
      }
      // Parsed before the reset, because the text view points into memory that SQLite may release
      // once the statement is reset.
      const json snapshot = detail::parse_stored(st.text_view(0));
      st.reset();
      ChatSyncConversationHead head;
      head.conversation_id = id;
      head.session_id = session_id_of(snapshot, id);
      head.latest_message_sequence = optional_i64(snapshot, "latest_message_sequence").value_or(0);
      head.last_read_sequence = last_read_sequence(snapshot, account_id);
      // Depends on the read position set just above; an account without a member entry is counted
      // from 0.
      head.unread_count = unwrap(count_unread(conn, account_id, id, head.last_read_sequence));
      heads.push_back(std::move(head));
    }
    return heads;
  });
}

// Gathers every cached conversation id first and then takes the same path as a batch's touched
// ids, so both kinds of head are built alike.
Result<std::vector<ChatSyncConversationHead>> load_all_conversation_heads(Connection& conn,
                                                                          std::string_view account_id) {
  auto ids = guarded([&] {
    auto st = conn.cached("SELECT conversation_id FROM chat_sync_conversations WHERE account_id = ?1");
    st.bind(1, account_id);
    std::set<std::string> out;
    while (st.step()) out.insert(st.text(0));
    return out;
  });
  if (!ids) return Failure{ids.error()};
  return load_conversation_heads(conn, account_id, *ids);
}

nlohmann::ordered_json to_json(const ChatSyncCursorState& state) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["accountId"] = state.account_id;
  // A missing cursor is written as null instead of dropping the key, so the object has the same
  // keys in each case.
  o["cursor"] = state.cursor ? nlohmann::ordered_json(*state.cursor) : nullptr;
  o["lastStreamSeq"] = state.last_stream_seq;
  return o;
}

nlohmann::ordered_json to_json(const ChatSyncConversationHead& head) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["conversationId"] = head.conversation_id;
  o["sessionId"] = head.session_id;
  o["latestMessageSequence"] = head.latest_message_sequence;
  o["lastReadSequence"] = head.last_read_sequence;
  o["unreadCount"] = head.unread_count;
  return o;
}

nlohmann::ordered_json to_json(const ChatSyncApplyResult& result) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["accountId"] = result.account_id;
  o["cursor"] = result.cursor ? nlohmann::ordered_json(*result.cursor) : nullptr;
  o["lastStreamSeq"] = result.last_stream_seq;
  // Set to an array up front, so that a batch touching no stored conversation yields an empty list
  // and not null.
  o["changedConversationHeads"] = nlohmann::ordered_json::array();
  for (const auto& head : result.changed_conversation_heads) o["changedConversationHeads"].push_back(to_json(head));
  return o;
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
