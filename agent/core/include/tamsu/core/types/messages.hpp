#pragma once
// One message of a conversation, as every part of the agent core passes it
// around and as the session store keeps it.
//
// JSON form: an object tagged by "role" ("user", "assistant", "toolResult",
// "bashExecution", "custom", "branchSummary", "compactionSummary"), tag first,
// then the record's fields in declaration order; absent optional fields are
// left out, except a bash execution's exit code, written as null. Reading is
// strict: unknown keys are skipped, repeated keys and missing required fields
// fail, integers must be JSON integers in range. Messages are plain values; a
// copy is deep and shares nothing with its source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"

#include "tamsu/core/types/content.hpp"
#include "tamsu/core/types/session_messages.hpp"
#include "tamsu/core/types/usage.hpp"

namespace tamsu::core::types {

struct UserMessage {
  std::vector<ContentBlock> content;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  bool operator==(const UserMessage&) const = default;
};

struct AssistantMessage {
  std::vector<AssistantContent> content;
  std::string provider;
  std::string model;
  Usage usage;
  StopReason stop_reason = StopReason::Stop;
  std::optional<std::string> error_message;
  std::int64_t timestamp = 0;
  bool operator==(const AssistantMessage&) const = default;
};

struct ToolResultMessage {
  std::string tool_call_id;
  std::string tool_name;
  std::vector<ContentBlock> content;
  // Any JSON value; a present null is written as null and reads back as absent.
  json::OptionalTree details;
  bool is_error = false;
  std::int64_t timestamp = 0;
  bool operator==(const ToolResultMessage&) const = default;
};

struct AgentMessage {
  std::variant<UserMessage, AssistantMessage, ToolResultMessage, BashExecutionMessage, CustomMessage,
               BranchSummaryMessage, CompactionSummaryMessage>
      value;

  AgentMessage() = default;
  AgentMessage(UserMessage m) : value(std::move(m)) {}
  AgentMessage(AssistantMessage m) : value(std::move(m)) {}
  AgentMessage(ToolResultMessage m) : value(std::move(m)) {}
  AgentMessage(BashExecutionMessage m) : value(std::move(m)) {}
  AgentMessage(CustomMessage m) : value(std::move(m)) {}
  AgentMessage(BranchSummaryMessage m) : value(std::move(m)) {}
  AgentMessage(CompactionSummaryMessage m) : value(std::move(m)) {}

  bool operator==(const AgentMessage&) const = default;
};

// The value of "role" for the message's kind.
std::string_view role_tag(const AgentMessage& m);

void write_json(json::Writer& w, const AgentMessage& m);
std::string to_json_text(const AgentMessage& m);
// Tree form for handing whole entries to plugins; its keys print sorted.
nlohmann::json to_json_value(const AgentMessage& m);

// Strict readers; throw json::ReadError. The session store reads an entry's
// "message" member with `read_agent_message`.
AgentMessage read_agent_message(const json::Value& v);
AgentMessage read_agent_message_from_tree(const nlohmann::json& tree);

// Reads each value of a list that a plugin handed back and keeps, in order,
// the ones that read as messages; the others are left out silently.
std::vector<AgentMessage> read_agent_messages_lenient(const std::vector<json::Tree>& values);

}  // namespace tamsu::core::types
