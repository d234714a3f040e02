#pragma once
// One account's chat-sync cache in a real canonical database, with builders
// for the snapshots and envelopes of the cloud chat stream.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "canonical_sessions/store_fixture.hpp"
#include "tamsu/core/text/base64.hpp"

namespace tamsu::desktop::canonical_sessions::chat_sync::testing_support {

using nlohmann::json;

inline constexpr const char* kAccount = "acct_me";

inline json conversation(const std::string& id, std::int64_t version, json extra = json::object()) {
  json c = {{"id", id}, {"version", version}};
  c.update(extra);
  return c;
}

inline json message(const std::string& id, const std::string& conversation_id, std::int64_t sequence,
                    std::int64_t version = 1, json extra = json::object()) {
  json m = {
      {"id", id}, {"conversation_id", conversation_id}, {"conversation_sequence", sequence}, {"version", version}};
  m.update(extra);
  return m;
}

inline json event(const std::string& type, json payload, json extra = json::object()) {
  json e = {{"protocol_version", 2}, {"type", type}, {"payload", std::move(payload)}};
  e.update(extra);
  return e;
}

// The text of a content block carrying `value` behind `prefix`.
inline std::string envelope_text(std::string_view prefix, const json& value) {
  return std::string(prefix) + core::text::encode_base64url(value.dump());
}

// A message snapshot whose first block is `text`.
inline json with_text(json snapshot, const std::string& text) {
  snapshot["content"] = {{"blocks", json::array({{{"type", "text"}, {"text", text}}})}};
  return snapshot;
}

class ChatSyncTest : public canonical_sessions::testing_support::StoreTest {
 protected:
  // Rows of `table` for the account matching an SQL condition.
  std::int64_t count(const std::string& table, const std::string& where = "1") {
    return scalar(conn_, "SELECT count(*) FROM " + table + " WHERE account_id = '" + kAccount + "' AND " + where);
  }
  json stored(const std::string& table, const std::string& key_column, const std::string& key) {
    return json::parse(text(conn_, "SELECT snapshot_json FROM " + table + " WHERE account_id = '" + kAccount +
                                       "' AND " + key_column + " = '" + key + "'"));
  }
  json stored_conversation(const std::string& id) { return stored("chat_sync_conversations", "conversation_id", id); }
  json stored_message(const std::string& id) { return stored("chat_sync_messages", "message_id", id); }

  session::sqlite::Connection conn_ = open();
};

}  // namespace tamsu::desktop::canonical_sessions::chat_sync::testing_support
