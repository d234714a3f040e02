/*
 * Loads one page of a session's messages and adds delivery and read details to cloud group
 * messages sent by the local account. A page is selected newest first, either by sequence number
 * or by timeline position, with one extra row that shows whether older messages exist. It is then
 * cut to the limit and reversed, so callers get it oldest first. The receipt step collects the
 * wire ids found on the page, looks them all up in the cached cloud messages with one query, and
 * writes the results into each message's JSON content.
 */
#include "tamsu/desktop/canonical_sessions/commands/catalog/message_page.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/canonical_sessions/commands/catalog/rows.hpp"
#include "tamsu/desktop/canonical_sessions/database.hpp"
#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::commands::catalog::message_page {

using session::sqlite::Connection;

namespace {

// Fixes the parameter layout for all page statements: ?1 is the session, ?2 to ?4 are the cursor
// and ?5 is the row limit. The condition and order are spliced in as SQL text, so they have to
// stay constants like the ones below and never carry values from a query.
std::string page_sql(std::string_view condition, std::string_view order) {
  return "SELECT " + std::string(rows::kMessageColumns) + " FROM session_messages WHERE session_id = ?1 " +
         std::string(condition) + " ORDER BY " + std::string(order) + " LIMIT ?5";
}

const std::string& sequence_sql() {
  // A null ?2 switches the bound off and the page starts at the newest message; with ?2 = 40 it
  // starts at the highest sequence number below 40.
  static const std::string sql =
      page_sql("AND (?2 IS NULL OR sequence_num < ?2)", "sequence_num DESC, created_at_ms DESC, id DESC");
  return sql;
}
// The row-value cursor walks the timeline index (session, created, sequence, id).
const std::string& timeline_sql(bool with_cursor) {
  // Row values compare from left to right. After the cursor (1000, 7, b) come (1000, 7, a), (1000,
  // 6, z) and (999, 50, z), but not the cursor row itself, so messages sharing a timestamp are
  // neither repeated nor skipped. This holds only while the ORDER BY names the same three columns
  // in the same order.
  static const std::string cursor = page_sql("AND (created_at_ms, sequence_num, id) < (?2, ?3, ?4)",
                                             "created_at_ms DESC, sequence_num DESC, id DESC");
  // Has no ?2 to ?4 in its text, yet naming ?5 makes SQLite allot five parameters, so the caller
  // can still bind nulls to the unused ones.
  static const std::string plain = page_sql("", "created_at_ms DESC, sequence_num DESC, id DESC");
  return with_cursor ? cursor : plain;
}

// Cached messages are keyed by account first; going through the (few)
// accounts keeps each lookup on the primary key.
constexpr std::string_view kReceiptSql = R"sql(
SELECT json_extract(j.value, '$.canonicalMessageId'), m.conversation_sequence, m.snapshot_json, c.snapshot_json
FROM json_each(?1) j
JOIN (SELECT DISTINCT account_id FROM chat_sync_conversations) a
JOIN chat_sync_messages m
  ON m.account_id = a.account_id AND m.message_id = json_extract(j.value, '$.wireMessageId')
JOIN chat_sync_conversations c ON c.account_id = m.account_id AND c.conversation_id = m.conversation_id
ORDER BY CAST(j.key AS INTEGER) ASC, m.account_id ASC
)sql";

constexpr std::string_view kCloudGroupPrefix = "cloud-group:";

std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  // Strings, floats and null end here, so a version stored as text counts as absent.
  return std::nullopt;
}

// What the cached message says about edits. A missing version leaves the content's version key
// alone, while edited_at starts as JSON null and is written even then, which clears an older edit
// time.
struct VersionEntry {
  std::optional<std::int64_t> version;
  nlohmann::json edited_at;
};

}  // namespace

// Content is changed only after all rows have been read and parsed, so a failure leaves the
// messages as they were.
Result<void> attach_cloud_group_read_receipts(Connection& conn, std::vector<CanonicalSessionMessage>& messages) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.sender_role != "user" || m.source_transport != "cloud-group" || !m.source_event_id) continue;
    std::string_view event = *m.source_event_id;
    if (!event.starts_with(kCloudGroupPrefix)) continue;
    std::string_view wire = event.substr(kCloudGroupPrefix.size());
    // Keeps the part up to the next colon: both cloud-group:abc:2 and cloud-group:abc give abc,
    // since a missing colon makes substr keep the rest. An empty id is skipped below.
    wire = wire.substr(0, wire.find(':'));
    if (wire.empty()) continue;
    items.push_back(nlohmann::json{{"canonicalMessageId", m.id}, {"wireMessageId", std::string(wire)}});
  }
  // With no candidates the database is not touched, and messages without content do not get an
  // empty object either.
  if (items.empty()) return {};

  std::unordered_map<std::string, VersionEntry> versions;
  std::unordered_map<std::string, std::vector<std::string>> readers;
  try {
    auto st = conn.cached(kReceiptSql);
    // Stays inside the try block because dump throws on text that is not valid UTF-8.
    st.bind(1, items.dump());
    while (st.step()) {
      std::string id = st.text(0);
      const std::int64_t sequence = st.integer(1);
      const nlohmann::json message = nlohmann::json::parse(st.text_view(2));
      const nlohmann::json conversation = nlohmann::json::parse(st.text_view(3));
      VersionEntry entry;
      if (message.is_object()) {
        if (auto it = message.find("version"); it != message.end()) entry.version = as_i64(*it);
        if (auto it = message.find("edited_at"); it != message.end()) entry.edited_at = *it;
      }
      // Stored before the sender check, so version and edit time also reach messages that get no
      // reader list. When several accounts cache the same message, rows arrive in account order
      // and the last one wins.
      versions[id] = std::move(entry);

      std::string local;
      const nlohmann::json::json_pointer account_ptr("/preferences/account_id");
      if (conversation.is_object() && conversation.contains(account_ptr) && conversation[account_ptr].is_string()) {
        local = conversation[account_ptr].get<std::string>();
      }
      if (!message.is_object()) continue;
      auto sender = message.find("sender_account_id");
      if (sender == message.end() || !sender->is_string() || sender->get<std::string>() != local) continue;
      std::vector<std::string> kept;
      auto members = conversation.is_object() ? conversation.find("members") : conversation.end();
      if (conversation.is_object() && members != conversation.end() && members->is_array()) {
        for (const auto& member : *members) {
          if (!member.is_object()) continue;
          auto account = member.find("account_id");
          // The local account is left out so that reading one's own message does not count as a
          // receipt; below, members who are not active are left out too.
          if (account == member.end() || !account->is_string() || account->get<std::string>() == local) continue;
          auto state = member.find("membership_state");
          if (state == member.end() || !state->is_string() || state->get<std::string>() != "active") continue;
          std::int64_t last_read = 0;
          if (auto it = member.find("last_read_sequence"); it != member.end()) last_read = as_i64(*it).value_or(0);
          // A member has read the message once their last read position reaches it: for sequence
          // 12, positions 12 and 15 are kept and 11 is dropped. A missing position counts as 0.
          if (last_read < sequence) continue;
          kept.push_back(account->get<std::string>());
        }
      }
      std::stable_sort(kept.begin(), kept.end());
      // An empty list is stored on purpose: having an entry at all is what later marks the message
      // as delivered.
      readers[id] = std::move(kept);
    }
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }

  for (auto& m : messages) {
    // From here each message without content gets an empty object, even one with no receipt.
    // Content that is some other JSON type is left alone, as keys cannot be added to it.
    if (!m.content) m.content = nlohmann::json::object();
    if (!m.content->is_object()) continue;
    nlohmann::json& content = *m.content;
    if (auto it = versions.find(m.id); it != versions.end()) {
      if (it->second.version) content["cloudMessageVersion"] = *it->second.version;
      content["editedAt"] = std::move(it->second.edited_at);
      // The edit time was moved out, so the entry is dropped; if an id occurs twice in the list,
      // only the first message is filled.
      versions.erase(it);
    }
    if (auto it = readers.find(m.id); it != readers.end()) {
      const auto& list = it->second;
      content["deliveryState"] = list.empty() ? "delivered" : "read";
      if (list.empty()) {
        content["readReceiptSummary"] = nullptr;
      } else {
        nlohmann::json participants = nlohmann::json::array();
        for (const auto& account : list) {
          // The time stays null because only a read position is taken from the cached member, not
          // a moment of reading.
          participants.push_back({{"accountId", account}, {"identityId", "human:" + account}, {"readAt", nullptr}});
        }
        content["readReceiptSummary"] = {{"count", list.size()}, {"participants", std::move(participants)}};
      }
      readers.erase(it);
    }
  }
  return {};
}

Result<CanonicalMessagePage> message_page_in_db(Connection& conn, const MessagePageQuery& query) {
  const std::string session_id(core::text::trim(query.session_id));
  if (session_id.empty()) return Failure{"Session id is required"};
  // An absent limit takes the default and any other is forced into the allowed range, so an odd
  // value does not fail the call.
  const std::int64_t limit = std::clamp(query.limit.value_or(kDefaultPageLimit), kMinPageLimit, kMaxPageLimit);
  const bool timeline = query.timeline_order.value_or(false);
  CanonicalMessagePage page;
  page.session_id = session_id;
  try {
    // The timeline cursor counts only in timeline order. Without that order it is ignored, and in
    // timeline order the sequence bound is ignored.
    const bool cursor = timeline && query.before_timeline.has_value();
    auto st = conn.cached(timeline ? timeline_sql(cursor) : sequence_sql());
    st.bind(1, session_id);
    if (cursor) {
      st.bind(2, query.before_timeline->created_at_ms);
      st.bind(3, query.before_timeline->sequence_num);
      st.bind(4, query.before_timeline->id);
    } else {
      if (!timeline && query.before_sequence_num) {
        st.bind(2, *query.before_sequence_num);
      } else {
        // All five parameters are bound on each path. SQLite keeps bindings across a reset, so a
        // slot left unset in a reused statement could carry an earlier cursor.
        st.bind(2, std::nullopt);
      }
      st.bind(3, std::nullopt);
      st.bind(4, std::nullopt);
    }
    st.bind(5, limit + 1);
    while (st.step()) page.messages.push_back(rows::canonical_message_from_row(st));
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  // With a limit of 50 up to 51 rows are read, and a 51st only proves that older messages exist.
  // The cut has to come before the reversal: while the list is newest first, the extra row at the
  // end is the oldest.
  if (static_cast<std::int64_t>(page.messages.size()) > limit) {
    page.has_older = true;
    page.messages.resize(static_cast<std::size_t>(limit));
  }
  std::reverse(page.messages.begin(), page.messages.end());
  if (auto attached = attach_cloud_group_read_receipts(conn, page.messages); !attached.ok()) {
    return Failure{attached.error()};
  }
  // These are the numbers of the first and last message on the page. In timeline order that means
  // earliest and latest by time, which need not be the lowest and highest sequence.
  if (!page.messages.empty()) {
    page.oldest_sequence_num = page.messages.front().sequence_num;
    page.newest_sequence_num = page.messages.back().sequence_num;
  }
  return page;
}

Result<CanonicalMessagePage> desktop_canonical_session_messages(MessagePageQuery query) {
  auto conn = open_db();
  if (!conn.ok()) return Failure{conn.error()};
  return message_page_in_db(conn->get(), query);
}

}  // namespace tamsu::desktop::canonical_sessions::commands::catalog::message_page
