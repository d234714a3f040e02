#pragma once
// How the chat-sync cache writes and reads the JSON it keeps in its rows.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/session/sqlite.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync::detail {

// Compact, with the members of every object in ascending byte order of their
// names (nlohmann's default object keeps them so).
inline std::string stored_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored document; a text that does not parse throws the parser's message.
inline nlohmann::json parse_stored(std::string_view text) { return nlohmann::json::parse(text); }

// The snapshot row reader: the first column of every row of `st` (a
// `snapshot_json` or `event_json`) parsed; a database error or a row that
// does not parse throws, so nothing is returned in part.
inline std::vector<nlohmann::json> read_snapshot_rows(session::sqlite::Statement& st) {
  std::vector<nlohmann::json> out;
  while (st.step()) out.push_back(parse_stored(st.text_view(0)));
  return out;
}

// The member `key` of an object, or null when `value` is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member's string, or none.
inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace tamsu::desktop::canonical_sessions::chat_sync::detail
