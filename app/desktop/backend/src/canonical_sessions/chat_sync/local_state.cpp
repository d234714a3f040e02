/*
 * Reads an account's cached chat state back: stream position, conversations, recent messages, pins
 * and visibility, along with coverage figures and message references. load_state runs its queries
 * in one read transaction. Its messages pass through three steps: recent_messages loads a window
 * per conversation and parses what may matter, the compaction merges repeated agent replies, and
 * choose_shown_messages keeps direct conversations whole but cuts others to their newest entries.
 * The steps depend on that order, and all of them need the same set of direct conversation ids.
 */
#include "tamsu/desktop/canonical_sessions/chat_sync/local_state.hpp"

#include <map>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/batch.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/compaction.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/visibility.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync {

using canonical_sessions::detail::guarded;
using canonical_sessions::detail::unwrap;
using detail::member;
using detail::string_member;
using nlohmann::json;
using session::sqlite::Connection;

namespace detail {

// Per conversation (found by skipping along the history index) the rows
// from its 64th newest on, and its newest model change when that lies
// before them; the work is the window's rows, not the account's history.
// Beside each snapshot: whether SQLite reads it as JSON, whether it may
// carry an agent response, and whether it is a model change.
const std::string_view kRecentMessagesSql = R"sql(
WITH RECURSIVE conversations(id) AS (
  SELECT MIN(conversation_id) FROM chat_sync_messages WHERE account_id = ?1
  UNION ALL
  SELECT (SELECT MIN(conversation_id) FROM chat_sync_messages WHERE account_id = ?1 AND conversation_id > id)
  FROM conversations WHERE id IS NOT NULL
), bounds AS (
  SELECT id,
    IFNULL((SELECT conversation_sequence FROM chat_sync_messages
            WHERE account_id = ?1 AND conversation_id = id
            ORDER BY conversation_sequence DESC LIMIT 1 OFFSET ?2 - 1), 0) AS window_start,
    (SELECT MAX(conversation_sequence) FROM chat_sync_messages
     WHERE account_id = ?1 AND message_kind = 'agent-model-change' AND conversation_id = id) AS model_change
  FROM conversations WHERE id IS NOT NULL
)
SELECT snapshot_json, conversation_id, conversation_sequence, json_valid(snapshot_json),
  instr(snapshot_json, 'tamsu-cloud-agent-response:') > 0,
  CASE WHEN json_valid(snapshot_json)
    THEN IFNULL(json_extract(snapshot_json, '$.kind') = 'agent-model-change', 0) ELSE 0 END
FROM (
  SELECT m.snapshot_json, m.conversation_id, m.conversation_sequence FROM bounds b
  JOIN chat_sync_messages m ON m.account_id = ?1 AND m.conversation_id = b.id
    AND m.conversation_sequence >= b.window_start
  UNION ALL
  SELECT m.snapshot_json, m.conversation_id, m.conversation_sequence FROM bounds b
  JOIN chat_sync_messages m ON m.account_id = ?1 AND m.conversation_id = b.id
    AND m.conversation_sequence = b.model_change
  WHERE b.model_change < b.window_start
)
ORDER BY conversation_id, conversation_sequence)sql";

}  // namespace detail

namespace {

// The query above spells this kind out as a literal in two places, so a change here has to be made
// there too.
constexpr std::string_view kModelChangeKind = "agent-model-change";

// Ends a read transaction it began, whatever happened inside.
class ReadTransaction {
 public:
  // Inside a caller's transaction nothing is begun, as SQLite does not nest BEGIN. began_
  // remembers this, so the destructor leaves the caller's transaction open.
  explicit ReadTransaction(Connection& conn) : conn_(conn), began_(!conn.in_transaction()) {
    if (began_) conn_.exec("BEGIN");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    // SQLite can end a transaction by itself after some errors, and a ROLLBACK would then fail, so
    // the state is asked again here.
    if (!began_ || !conn_.in_transaction()) return;
    try {
      conn_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // Nothing was written; the connection closes instead of going idle.
    }
  }

 private:
  Connection& conn_;
  bool began_;
};

std::string text_or_empty(const json& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  return text ? *text : std::string();
}

// A snapshot without a readable sequence counts as 0, so it loses to any with a positive one.
std::int64_t sequence_of(const json& snapshot) { return optional_i64(snapshot, "conversation_sequence").value_or(0); }

// All of a direct conversation's messages; of any other only the newest
// and the newest model change (on equal sequence the later one).
std::vector<json> choose_shown_messages(std::vector<json> messages, const std::unordered_set<std::string>& direct) {
  // Holds indexes into messages, not copies; both stay valid because nothing is moved out until
  // the last loop.
  struct Newest {
    std::optional<std::size_t> any;
    std::optional<std::size_t> model_change;
  };
  std::map<std::string, Newest, std::less<>> newest;
  auto later_or_equal = [&](const std::optional<std::size_t>& best, std::size_t i) {
    return !best || sequence_of(messages[i]) >= sequence_of(messages[*best]);
  };
  std::vector<bool> keep(messages.size(), false);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Snapshots without a conversation id share the empty key and compete as if they were one
    // conversation.
    const std::string conversation = text_or_empty(messages[i], "conversation_id");
    if (direct.contains(conversation)) {
      keep[i] = true;
      continue;
    }
    Newest& best = newest[conversation];
    if (later_or_equal(best.any, i)) best.any = i;
    const std::string* kind = string_member(messages[i], "kind");
    if (kind && *kind == kModelChangeKind && later_or_equal(best.model_change, i)) best.model_change = i;
  }
  for (const auto& [conversation, best] : newest) {
    // Both indexes can be the same message, when the newest one is itself a model change. Marking
    // it twice still yields it once, so such a conversation gives one or two messages.
    if (best.any) keep[*best.any] = true;
    if (best.model_change) keep[*best.model_change] = true;
  }
  std::vector<json> out;
  // Walking the input again, not the map, keeps the messages in the order they came in.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (keep[i]) out.push_back(std::move(messages[i]));
  }
  return out;
}

// The window's snapshots that can be shown or take part in the compaction,
// parsed in order. Of a conversation not shown whole, an ordinary message
// older than its newest ordinary one and its newest ordinary model change is
// never shown and never compacted with, so it is only checked to be JSON.
std::vector<json> recent_messages(Connection& conn, std::string_view account_id,
                                  const std::unordered_set<std::string>& direct) {
  // The text is held unparsed, so that rows dropped below never cost a parse. The sequence comes
  // from the table's column, not from the snapshot.
  struct Row {
    std::string text;
    std::string conversation_id;
    std::int64_t sequence;
    bool whole;  // parsed whatever it is
    bool model_change;
  };
  auto st = conn.cached(detail::kRecentMessagesSql);
  // The query skips one row fewer than the window: with 64 and sequences 1 to 100 it skips 63, and
  // the window starts at 37. A conversation with fewer rows than that starts at 0. A model change
  // at 20 would be added as one extra row.
  st.bind(1, account_id).bind(2, kRecentMessageWindow);
  std::vector<Row> rows;
  while (st.step()) {
    const bool valid = st.integer(3) != 0;
    // Not JSON to SQLite: the parser's own text fails the read.
    if (!valid) detail::parse_stored(st.text_view(0));
    // A row is parsed whole when it contains the agent response marker anywhere in its text. That
    // may include a message that merely quotes it, which costs a parse but changes nothing, since
    // the compaction decodes the block itself. A row SQLite rejects but the parser accepts is kept
    // whole too.
    rows.push_back({st.text(0), st.text(1), st.integer(2), !valid || st.integer(4) != 0, st.integer(5) != 0});
  }
  struct Newest {
    std::optional<std::size_t> any;
    std::optional<std::size_t> model_change;
  };
  // The keys are views into the rows' strings, so rows must not grow or move while this map is in
  // use.
  std::map<std::string_view, Newest> newest;
  auto later_or_equal = [&](const std::optional<std::size_t>& best, std::size_t i) {
    return !best || rows[i].sequence >= rows[*best].sequence;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Possible agent replies do not compete here, because the compaction may still drop them. If
    // an unfinished reply at 12 loses to its final version at 9, an ordinary message at 10 becomes
    // the newest and must have been parsed.
    if (rows[i].whole || direct.contains(rows[i].conversation_id)) continue;
    Newest& best = newest[rows[i].conversation_id];
    if (later_or_equal(best.any, i)) best.any = i;
    if (rows[i].model_change && later_or_equal(best.model_change, i)) best.model_change = i;
  }
  std::vector<json> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Direct conversations were never entered in the map, so the lookup finds nothing and all
    // their rows are parsed.
    auto best = newest.find(rows[i].conversation_id);
    if (best != newest.end() && !rows[i].whole && best->second.any != i && best->second.model_change != i) continue;
    out.push_back(detail::parse_stored(rows[i].text));
  }
  return out;
}

std::vector<core::json::Tree> as_trees(std::vector<json> values) {
  std::vector<core::json::Tree> out;
  out.reserve(values.size());
  for (json& value : values) out.emplace_back(std::move(value));
  return out;
}

nlohmann::ordered_json tree_list(const std::vector<core::json::Tree>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const core::json::Tree& value : values) out.push_back(nlohmann::ordered_json(value.get()));
  return out;
}

}  // namespace

// Returns every cached conversation of the account, hidden or not, as no visibility is applied
// here.
Result<std::vector<json>> load_conversations(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    auto st =
        conn.cached("SELECT snapshot_json FROM chat_sync_conversations WHERE account_id = ?1 ORDER BY conversation_id");
    st.bind(1, account_id);
    return detail::read_snapshot_rows(st);
  });
}

Result<ChatSyncLocalState> load_state(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    // Holds the reads below to one state of the database. Without it, a batch committed by another
    // connection in between could pair an old position with newer messages.
    ReadTransaction read(conn);
    ChatSyncCursorState position = unwrap(load_cursor_state(conn, account_id));
    std::vector<json> conversations = unwrap(load_conversations(conn, account_id));
    // Built from the snapshots' own kind and id; a conversation lacking either string is treated
    // as not direct and is cut down to its newest messages.
    std::unordered_set<std::string> direct;
    for (const json& conversation : conversations) {
      const std::string* kind = string_member(conversation, "kind");
      const std::string* id = string_member(conversation, "id");
      if (kind && id && *kind == "direct") direct.insert(*id);
    }
    // Compacting has to come before choosing. The other way round, an unfinished reply with the
    // highest sequence could be kept as the newest while its final version, at a lower sequence,
    // was already dropped.
    std::vector<json> messages =
        choose_shown_messages(compact_agent_response_snapshots(recent_messages(conn, account_id, direct)), direct);

    ChatSyncLocalState state;
    state.pin_events = as_trees(unwrap(load_pin_events(conn, account_id)));
    state.pin_cache_ready = unwrap(pin_cache_ready(conn, account_id));
    state.visibility = unwrap(load_visibility(conn, account_id));
    state.account_id = std::move(position.account_id);
    state.cursor = std::move(position.cursor);
    state.last_stream_seq = position.last_stream_seq;
    // Moved out only now, after the direct ids were taken from these snapshots.
    state.conversations = as_trees(std::move(conversations));
    state.messages = as_trees(std::move(messages));
    return state;
  });
}

Result<std::vector<ChatSyncConversationCoverage>> load_coverage(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    // Rows at 5, 6 and 9 give earliest 5, latest 9 and count 3; a count below the span of five
    // shows that sequences are missing. A conversation with no cached message has no entry at all.
    auto st = conn.cached(R"sql(
SELECT conversation_id, MIN(conversation_sequence), MAX(conversation_sequence), COUNT(*)
FROM chat_sync_messages WHERE account_id = ?1
GROUP BY conversation_id ORDER BY conversation_id)sql");
    st.bind(1, account_id);
    std::vector<ChatSyncConversationCoverage> out;
    while (st.step()) out.push_back({st.text(0), st.integer(1), st.integer(2), st.integer(3)});
    return out;
  });
}

Result<std::vector<ChatSyncMessageRef>> load_message_refs(Connection& conn, std::string_view account_id,
                                                          const std::vector<std::string>& conversation_ids) {
  return guarded([&] {
    // The set drops blank and repeated ids, so no reference is listed twice. It also means that
    // results follow the sorted ids, not the order the caller gave.
    std::set<std::string> ids;
    for (const std::string& id : conversation_ids) {
      auto trimmed = core::text::trim(id);
      if (!trimmed.empty()) ids.emplace(trimmed);
    }
    std::vector<ChatSyncMessageRef> out;
    if (ids.empty()) return out;
    // Messages stored without a client id are left out, as there is nothing to match them by.
    auto st = conn.cached(R"sql(
SELECT message_id, client_message_id, conversation_id FROM chat_sync_messages
WHERE account_id = ?1 AND conversation_id = ?2 AND client_message_id IS NOT NULL
ORDER BY conversation_sequence)sql");
    for (const std::string& id : ids) {
      st.bind(1, account_id).bind(2, id);
      while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
      // SQLite takes no new bindings on a statement that has been stepped until it is reset, so
      // this must precede the next id.
      st.reset();
    }
    return out;
  });
}

nlohmann::ordered_json to_json(const ChatSyncLocalState& state) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["pinEvents"] = tree_list(state.pin_events);
  o["pinCacheReady"] = state.pin_cache_ready;
  // Visibility and cursor are both written as null when absent, so a reader can rely on the keys
  // being there.
  o["visibility"] = state.visibility ? nlohmann::ordered_json(*state.visibility) : nullptr;
  o["accountId"] = state.account_id;
  o["cursor"] = state.cursor ? nlohmann::ordered_json(*state.cursor) : nullptr;
  o["lastStreamSeq"] = state.last_stream_seq;
  o["conversations"] = tree_list(state.conversations);
  o["messages"] = tree_list(state.messages);
  return o;
}

nlohmann::ordered_json to_json(const ChatSyncConversationCoverage& coverage) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["conversationId"] = coverage.conversation_id;
  o["earliestSequence"] = coverage.earliest_sequence;
  o["latestSequence"] = coverage.latest_sequence;
  o["messageCount"] = coverage.message_count;
  return o;
}

// These keys are in snake case, unlike the camel case of the other objects here, so they cannot be
// renamed to match without changing the output.
nlohmann::ordered_json to_json(const ChatSyncMessageRef& ref) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = ref.id;
  o["client_message_id"] = ref.client_message_id;
  o["conversation_id"] = ref.conversation_id;
  return o;
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
