#include "tamsu/desktop/canonical_sessions/chat_sync/visibility.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "canonical_sessions/chat_sync/snapshot_text.hpp"
#include "canonical_sessions/guard.hpp"
#include "tamsu/desktop/canonical_sessions/chat_sync/projection.hpp"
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

constexpr std::array<std::string_view, 6> kVisibilityLists{
    "hiddenSessionIds", "deletedSessionIds", "pinnedSessionIds",
    "mutedSessionIds",  "unreadSessionIds",  "pinnedGroupSpaceIds",
};

// How one incremental event changes the record: the lists the id joins (at
// the end) and the lists it leaves.
struct VisibilityChange {
  std::string_view type;
  std::string_view add;
  std::array<std::string_view, 4> remove;
};

constexpr std::array<VisibilityChange, 11> kVisibilityChanges{{
    {"session.hidden", "hiddenSessionIds", {"pinnedSessionIds"}},
    {"session.unhidden", {}, {"hiddenSessionIds", "deletedSessionIds"}},
    {"session.deleted",
     "deletedSessionIds",
     {"hiddenSessionIds", "pinnedSessionIds", "mutedSessionIds", "unreadSessionIds"}},
    {"session.pinned", "pinnedSessionIds", {}},
    {"session.unpinned", {}, {"pinnedSessionIds"}},
    {"session.muted", "mutedSessionIds", {}},
    {"session.unmuted", {}, {"mutedSessionIds"}},
    {"session.marked_unread", "unreadSessionIds", {}},
    {"session.unmarked_unread", {}, {"unreadSessionIds"}},
    {"group_space.pinned", "pinnedGroupSpaceIds", {}},
    {"group_space.unpinned", {}, {"pinnedGroupSpaceIds"}},
}};

bool complete_visibility(const json* visibility) {
  if (!visibility || !visibility->is_object()) return false;
  return std::all_of(kVisibilityLists.begin(), kVisibilityLists.end(), [&](std::string_view list) {
    const json* ids = member(*visibility, list);
    return ids && ids->is_array() &&
           std::all_of(ids->begin(), ids->end(), [](const json& id) { return id.is_string(); });
  });
}

void remove_id(json& record, std::string_view list, const std::string& id) {
  auto it = record.find(list);
  if (it == record.end() || !it->is_array()) return;
  auto& ids = *it;
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const json& v) { return v.is_string() && v == id; }), ids.end());
}

void add_id(json& record, std::string_view list, const std::string& id) {
  remove_id(record, list, id);
  json& ids = record[std::string(list)];
  if (!ids.is_array()) ids = json::array();
  ids.push_back(id);
}

void apply_visibility_change(json& record, std::string_view type, const json& payload) {
  auto change = std::find_if(kVisibilityChanges.begin(), kVisibilityChanges.end(),
                             [&](const VisibilityChange& c) { return c.type == type; });
  if (change == kVisibilityChanges.end()) return;
  const std::string* id = string_member(payload, "sessionId");
  if (!id) id = string_member(payload, "groupSpaceId");
  if (!id || id->empty()) return;
  for (std::string_view list : change->remove) {
    if (!list.empty()) remove_id(record, list, *id);
  }
  if (!change->add.empty()) add_id(record, change->add, *id);
}

std::string_view event_type(const json& event) {
  const std::string* type = string_member(event, "type");
  return type ? std::string_view(*type) : std::string_view();
}

}  // namespace

Result<std::optional<json>> load_visibility(Connection& conn, std::string_view account_id) {
  return guarded([&]() -> std::optional<json> {
    auto st = conn.cached("SELECT snapshot_json FROM chat_sync_visibility WHERE account_id = ?1");
    st.bind(1, account_id);
    if (!st.step()) return std::nullopt;
    return detail::parse_stored(st.text_view(0));
  });
}

Result<void> apply_visibility_events(Connection& conn, std::string_view account_id,
                                     const std::vector<core::json::Tree>& events, bool reset) {
  return guarded([&] {
    std::optional<json> record;
    if (!reset) record = unwrap(load_visibility(conn, account_id));
    static const json kNull;
    for (const core::json::Tree& tree : events) {
      const json& event = tree.get();
      const std::string_view type = event_type(event);
      const json* payload = member(event, "payload");
      if (!payload) payload = &kNull;
      if (type == "session.visibility.snapshot") {
        const json* visibility = member(*payload, "visibility");
        if (!complete_visibility(visibility)) throw Sentence("Chat visibility snapshot is incomplete");
        record = *visibility;
      } else if (record) {
        apply_visibility_change(*record, type, *payload);
      }
    }
    if (record) {
      auto st = conn.cached(
          "INSERT INTO chat_sync_visibility (account_id, snapshot_json) VALUES (?1, ?2) "
          "ON CONFLICT(account_id) DO UPDATE SET snapshot_json = excluded.snapshot_json");
      st.bind(1, account_id).bind(2, stored_text(*record)).run();
    } else if (reset) {
      auto st = conn.cached("DELETE FROM chat_sync_visibility WHERE account_id = ?1");
      st.bind(1, account_id).run();
    }
  });
}

Result<std::vector<json>> load_pin_events(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    auto st = conn.cached(
        "SELECT event_json FROM chat_sync_pin_events WHERE account_id = ?1 AND event_id <> ?2 "
        "ORDER BY stream_seq, event_id");
    st.bind(1, account_id).bind(2, kPinCacheReadyEventId);
    return detail::read_snapshot_rows(st);
  });
}

Result<bool> pin_cache_ready(Connection& conn, std::string_view account_id) {
  return guarded([&] {
    auto st = conn.cached("SELECT 1 FROM chat_sync_pin_events WHERE account_id = ?1 AND event_id = ?2");
    st.bind(1, account_id).bind(2, kPinCacheReadyEventId);
    return st.step();
  });
}

Result<void> apply_pin_events(Connection& conn, std::string_view account_id,
                              const std::vector<core::json::Tree>& events, bool reset) {
  return guarded([&] {
    if (reset) {
      auto bootstrap_pins = conn.cached(
          "DELETE FROM chat_sync_pin_events WHERE account_id = ?1 AND event_id LIKE 'bootstrap:session-pin:%'");
      bootstrap_pins.bind(1, account_id).run();
      auto orphans = conn.cached(R"sql(
DELETE FROM chat_sync_pin_events WHERE account_id = ?1 AND conversation_id IS NOT NULL
  AND conversation_id NOT IN (SELECT conversation_id FROM chat_sync_conversations WHERE account_id = ?1))sql");
      orphans.bind(1, account_id).run();
      auto marker = conn.cached(
          "INSERT OR REPLACE INTO chat_sync_pin_events (account_id, event_id, conversation_id, stream_seq, event_json) "
          "VALUES (?1, ?2, NULL, 0, '{}')");
      marker.bind(1, account_id).bind(2, kPinCacheReadyEventId).run();
    }
    for (const core::json::Tree& tree : events) {
      const json& event = tree.get();
      const std::string_view type = event_type(event);
      if (type == "membership.removed") {
        const std::string* conversation_id = string_member(event, "conversation_id");
        if (!conversation_id) continue;
        auto st = conn.cached("DELETE FROM chat_sync_pin_events WHERE account_id = ?1 AND conversation_id = ?2");
        st.bind(1, account_id).bind(2, *conversation_id).run();
      } else if (type == "session.deleted") {
        const json* payload = member(event, "payload");
        const std::string* session_id = payload ? string_member(*payload, "sessionId") : nullptr;
        if (!session_id) continue;
        auto st = conn.cached(
            "DELETE FROM chat_sync_pin_events WHERE account_id = ?1 "
            "AND json_extract(event_json, '$.payload.sessionId') = ?2");
        st.bind(1, account_id).bind(2, *session_id).run();
      } else if (type == "session.pin.updated") {
        const std::string event_id = unwrap(required_text(event, "event_id"));
        const std::int64_t stream_seq = unwrap(required_i64(event, "stream_seq"));
        const std::string* conversation_id = string_member(event, "conversation_id");
        auto st = conn.cached(R"sql(
INSERT INTO chat_sync_pin_events (account_id, event_id, conversation_id, stream_seq, event_json)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(account_id, event_id) DO UPDATE SET stream_seq = excluded.stream_seq, event_json = excluded.event_json)sql");
        st.bind(1, account_id).bind(2, event_id);
        st.bind(3, conversation_id ? std::optional<std::string_view>(*conversation_id) : std::nullopt);
        st.bind(4, stream_seq).bind(5, stored_text(event)).run();
      }
    }
  });
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
