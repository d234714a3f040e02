#pragma once
// How the chat-sync cache writes and reads the JSON it keeps in its rows.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tamsu::desktop::canonical_sessions::chat_sync::detail {

// Compact, with the members of every object in ascending byte order of their
// names (nlohmann's default object keeps them so).
inline std::string stored_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored document; a text that does not parse throws the parser's message.
inline nlohmann::json parse_stored(std::string_view text) { return nlohmann::json::parse(text); }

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
