#pragma once
// Turns a stored conversation into the provider-neutral messages of a request.
//
// On the way it enforces what providers insist on and a stored session does
// not always hold: every sent tool call is answered exactly once (missing
// results become synthetic error results, orphan and repeated results are
// left out, a result goes out under the exact id of its call), failed or
// stopped answers are never sent (a short note stands in when one answered a
// user message), and summaries, custom messages and the runtime identity
// become plain user or developer text. The input is never changed and the
// repair cannot fail.
//
// Provider messages are value trees (keys sorted):
//   {"role":"user","content": text | [parts]}
//   {"role":"developer","content": text}
//   {"role":"assistant"[,"content": text][,"tool_calls":[{"id","type":"function",
//        "function":{"name","arguments": compact JSON text}}]]}
//   {"role":"tool","tool_call_id","content": text | [parts][,"is_error":true]}
//   {"role":"tool","tool_call_id","content":"Error: tool execution interrupted before a
//        result was recorded","synthetic":true,"tool_name"}
// Parts: {"type":"text","text"} and
//        {"type":"image","source":{"type":"base64","media_type","data"}}.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::core::types {
struct AgentMessage;
}  // namespace tamsu::core::types

namespace tamsu::core::agent_session {

inline constexpr std::string_view kSyntheticToolResultText =
    "Error: tool execution interrupted before a result was recorded";

struct TranscriptRepair {
  std::vector<nlohmann::json> messages;
  std::size_t synthetic_tool_results = 0;
  std::size_t orphan_tool_results_dropped = 0;
  std::size_t duplicate_tool_results_dropped = 0;
  std::size_t failed_assistant_messages_dropped = 0;
};

// A call of the latest sent assistant message that has no result yet.
struct PendingToolCall {
  std::string id;       // exactly as the assistant message holds it
  std::string base_id;  // base_tool_call_id(id)
  std::string name;
};

TranscriptRepair validate_and_repair_messages_for_provider(std::span<const types::AgentMessage> messages);
// The same over shared messages (a session context's), which are not copied.
using SharedMessage = std::shared_ptr<const types::AgentMessage>;
TranscriptRepair validate_and_repair_messages_for_provider(std::span<const SharedMessage> messages);
// The same, each message handed to `sink` as it is made and none kept (the
// result's list stays empty), so a long conversation is never held whole.
using MessageSink = std::function<void(nlohmann::json)>;
TranscriptRepair each_message_for_provider(std::span<const SharedMessage> messages, const MessageSink& sink);

// The part of a call id before its first '|' (the whole id without one).
std::string base_tool_call_id(std::string_view id);

// Words joined by single spaces; longer than 500 characters: the first 499
// and an ellipsis.
std::string compact_error_detail(std::string_view text);

}  // namespace tamsu::core::agent_session
