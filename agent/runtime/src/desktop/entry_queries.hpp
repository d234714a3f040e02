#pragma once
// The desktop's per-session state lives in custom entries of the session
// store; these find a value in the newest (or oldest) entry of one custom
// type with SQLite's JSON functions, and append such entries under the
// session's current leaf.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tamsu/core/types/content.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::runtime::desktop::detail {

enum class Pick { Newest, Oldest };

// The value at `path` of the entry's payload ("$.data", "$.details.requestId"
// …); none without such an entry or without a value there. `entry_type` is
// "custom" or "custom_message".
inline std::optional<nlohmann::json> custom_entry_value(session::sqlite::Connection& conn, std::string_view session_id,
                                                        std::string_view entry_type, std::string_view custom_type,
                                                        std::string_view path, Pick pick = Pick::Newest) {
  static constexpr const char* kNewest =
      "SELECT json_quote(json_extract(payload, ?4)), json_type(payload, ?4) FROM entries "
      "WHERE session_id = ?1 AND type = ?2 AND json_extract(payload, '$.custom_type') = ?3 "
      "ORDER BY seq DESC LIMIT 1";
  static constexpr const char* kOldest =
      "SELECT json_quote(json_extract(payload, ?4)), json_type(payload, ?4) FROM entries "
      "WHERE session_id = ?1 AND type = ?2 AND json_extract(payload, '$.custom_type') = ?3 "
      "ORDER BY seq ASC LIMIT 1";
  auto stmt = conn.cached(pick == Pick::Newest ? kNewest : kOldest);
  stmt.bind(1, session_id).bind(2, entry_type).bind(3, custom_type).bind(4, path);
  if (!stmt.step() || stmt.is_null(1)) return std::nullopt;
  return nlohmann::json::parse(stmt.text_view(0));
}

inline bool has_custom_entry(session::sqlite::Connection& conn, std::string_view session_id,
                             std::string_view entry_type, std::string_view custom_type) {
  auto stmt = conn.cached(
      "SELECT EXISTS (SELECT 1 FROM entries WHERE session_id = ?1 AND type = ?2 "
      "AND json_extract(payload, '$.custom_type') = ?3)");
  stmt.bind(1, session_id).bind(2, entry_type).bind(3, custom_type);
  return stmt.step() && stmt.integer(0) != 0;
}

// A custom entry under the current leaf, time stamped now.
inline void append_custom_entry(session::sqlite::Connection& conn, std::string_view session_id,
                                std::string_view custom_type, std::optional<nlohmann::json> data) {
  session::append_entry_at_leaf(conn, session_id, [&](std::optional<session::EntryId> parent) {
    session::SessionEntry::Custom entry;
    entry.base = {session::EntryId::generate(), std::move(parent), core::time::Instant::now()};
    entry.custom_type = std::string(custom_type);
    entry.data = std::move(data);
    return session::SessionEntry(std::move(entry));
  });
}

// A hidden custom message of one text block under the current leaf.
inline void append_custom_message(session::sqlite::Connection& conn, std::string_view session_id,
                                  std::string_view custom_type, std::string text, std::optional<nlohmann::json> details,
                                  std::optional<core::time::Instant> timestamp = std::nullopt) {
  session::append_entry_at_leaf(conn, session_id, [&](std::optional<session::EntryId> parent) {
    session::SessionEntry::CustomMessage entry;
    entry.base = {session::EntryId::generate(), std::move(parent), timestamp.value_or(core::time::Instant::now())};
    entry.custom_type = std::string(custom_type);
    entry.content.push_back(core::types::ContentBlock::Text{std::move(text)});
    entry.display = false;
    entry.details = std::move(details);
    return session::SessionEntry(std::move(entry));
  });
}

}  // namespace tamsu::runtime::desktop::detail
