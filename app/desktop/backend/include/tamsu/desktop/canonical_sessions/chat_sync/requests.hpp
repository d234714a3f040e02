#pragma once
// The requests of the chat-sync commands, read by the same strict reader as
// the canonical requests (`canonical_sessions::read_request`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/core/json/tree.hpp"

namespace tamsu::core::json {
class Value;
}

namespace tamsu::desktop::canonical_sessions::chat_sync {

struct ChatSyncApplyRequest {
  std::string account_id;
  bool bootstrap = false;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> last_stream_seq;
  // Raw snapshots and events; only a missing key gives the empty list.
  std::vector<core::json::Tree> conversations;
  std::vector<core::json::Tree> messages;
  std::vector<core::json::Tree> events;
};

struct ChatSyncOutboxEnqueueRequest {
  std::string account_id;
  std::string operation_id;
  core::json::Tree payload;
};

struct ChatSyncOutboxFailureRequest {
  std::string account_id;
  std::string operation_id;
  std::string error;
  bool retryable = false;
};

// Defined beside the canonical readers, with their rules.
void read_request(const core::json::Value& v, ChatSyncApplyRequest& out);
void read_request(const core::json::Value& v, ChatSyncOutboxEnqueueRequest& out);
void read_request(const core::json::Value& v, ChatSyncOutboxFailureRequest& out);

}  // namespace tamsu::desktop::canonical_sessions::chat_sync
