/*
 * Converts the AgentMessage variant to JSON tagged with "role" and back. When writing, the variant
 * index selects the role and the type of the held record selects the overload that adds its
 * members. When reading, the role gives the index back and the switch calls the matching record
 * reader. User, assistant and tool result records are handled here, while the four session kinds
 * come from the detail namespace.
 */
#include "tamsu/core/types/messages.hpp"

#include <array>

#include "types/message_records.hpp"

namespace tamsu::core::types {

namespace {

using namespace detail;

// Variant order of `AgentMessage::value`.
constexpr std::array<std::string_view, 7> kRoles = {"user",   "assistant",     "toolResult",       "bashExecution",
                                                    "custom", "branchSummary", "compactionSummary"};
constexpr std::string_view kExpecting = "internally tagged enum AgentMessage";

// Also handed to the session record readers, which have no fixed tag of their own.
const json::StructOptions kTagged{.skip_key = "role"};

// Expects an object that is already open and has its role written. It adds members only, and
// write_json for AgentMessage closes the object.
void write_members(json::Writer& w, const UserMessage& m) {
  w.key("content");
  write_blocks(w, m.content);
  w.key("timestamp").i64(m.timestamp);
}

void write_members(json::Writer& w, const AssistantMessage& m) {
  w.key("content").begin_array();
  // Assistant content has its own element type with thinking and tool calls, so write_blocks,
  // which takes ContentBlock, cannot be used.
  for (const auto& b : m.content) write_json(w, b);
  w.end_array();
  w.key("provider").string(m.provider);
  w.key("model").string(m.model);
  // The write_json overloads for usage and stop reason emit a bare value, so the key has to be
  // written just before each call.
  w.key("usage");
  write_json(w, m.usage);
  w.key("stop_reason");
  write_json(w, m.stop_reason);
  // Left out when unset, in step with the Optional entry in read_assistant. An empty message that
  // is set is still written.
  if (m.error_message) w.key("error_message").string(*m.error_message);
  w.key("timestamp").i64(m.timestamp);
}

void write_members(json::Writer& w, const ToolResultMessage& m) {
  w.key("tool_call_id").string(m.tool_call_id);
  w.key("tool_name").string(m.tool_name);
  w.key("content");
  write_blocks(w, m.content);
  // The star unwraps the optional only; the tree inside is written as it stands.
  if (m.details) w.key("details").value(*m.details);
  w.key("is_error").boolean(m.is_error);
  w.key("timestamp").i64(m.timestamp);
}

void add_members(nlohmann::json& t, const UserMessage& m) {
  t["content"] = blocks_value(m.content);
  t["timestamp"] = m.timestamp;
}

void add_members(nlohmann::json& t, const AssistantMessage& m) {
  // Starts as an explicit array because a default nlohmann::json is null. A message without
  // content therefore stores [] and still reads back as a sequence.
  nlohmann::json content = nlohmann::json::array();
  for (const auto& b : m.content) content.push_back(to_json_value(b));
  t["content"] = std::move(content);
  t["provider"] = m.provider;
  t["model"] = m.model;
  t["usage"] = to_json_value(m.usage);
  t["stop_reason"] = to_json_value(m.stop_reason);
  if (m.error_message) t["error_message"] = *m.error_message;
  t["timestamp"] = m.timestamp;
}

// Mirrors the write_members overload for the same record, with the same rule for leaving out
// details.
void add_members(nlohmann::json& t, const ToolResultMessage& m) {
  t["tool_call_id"] = m.tool_call_id;
  t["tool_name"] = m.tool_name;
  t["content"] = blocks_value(m.content);
  if (m.details) t["details"] = *m.details;
  t["is_error"] = m.is_error;
  t["timestamp"] = m.timestamp;
}

UserMessage read_user(const json::Value& v) {
  UserMessage m;
  json::read_struct(v, "UserMessage",
                    {
                        {"content", json::Required, [&](const json::Value& x) { m.content = read_blocks(x); }},
                        {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
                    },
                    kTagged);
  return m;
}

// Elements go through read_assistant_content, so "thinking" and "toolCall" are known tags here but
// "image" is not. User and tool result content goes through read_blocks, where it is the other way
// round.
AssistantMessage read_assistant(const json::Value& v) {
  AssistantMessage m;
  json::read_struct(
      v, "AssistantMessage",
      {
          {"content", json::Required,
           [&](const json::Value& x) { m.content = json::read_seq(x, read_assistant_content); }},
          {"provider", json::Required, [&](const json::Value& x) { m.provider = json::read_string(x); }},
          {"model", json::Required, [&](const json::Value& x) { m.model = json::read_string(x); }},
          {"usage", json::Required, [&](const json::Value& x) { m.usage = read_usage(x); }},
          {"stop_reason", json::Required, [&](const json::Value& x) { m.stop_reason = read_stop_reason(x); }},
          {"error_message", json::Optional,
           [&](const json::Value& x) { m.error_message = json::read_optional(x, json::read_string); }},
          {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
      },
      kTagged);
  return m;
}

// Only details may be missing. It is kept as a tree, so its inner layout is not checked here.
ToolResultMessage read_tool_result(const json::Value& v) {
  ToolResultMessage m;
  json::read_struct(
      v, "ToolResultMessage",
      {
          {"tool_call_id", json::Required, [&](const json::Value& x) { m.tool_call_id = json::read_string(x); }},
          {"tool_name", json::Required, [&](const json::Value& x) { m.tool_name = json::read_string(x); }},
          {"content", json::Required, [&](const json::Value& x) { m.content = read_blocks(x); }},
          {"details", json::Optional,
           [&](const json::Value& x) { m.details = json::read_optional(x, json::read_tree); }},
          {"is_error", json::Required, [&](const json::Value& x) { m.is_error = json::read_bool(x); }},
          {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
      },
      kTagged);
  return m;
}

}  // namespace

// Relies on kRoles following the order of the variant's alternatives: a ToolResultMessage has
// index 2 and so gets "toolResult". Reordering the variant without the table would silently store
// the wrong role.
std::string_view role_tag(const AgentMessage& m) { return kRoles[m.value.index()]; }

void write_json(json::Writer& w, const AgentMessage& m) {
  w.begin_object();
  w.key("role").string(role_tag(m));
  // record has the concrete type of the held alternative, so overload resolution chooses between
  // the functions above and those in detail. A new alternative without a write_members overload
  // stops the build here.
  std::visit([&](const auto& record) { write_members(w, record); }, m.value);
  w.end_object();
}

std::string to_json_text(const AgentMessage& m) {
  std::string out;
  json::Writer w(out);
  write_json(w, m);
  return out;
}

nlohmann::json to_json_value(const AgentMessage& m) {
  nlohmann::json t = nlohmann::json::object();
  // The role goes in first, but the tree sorts its keys, so it does not come first when the tree
  // is printed.
  t["role"] = std::string(role_tag(m));
  std::visit([&](const auto& record) { add_members(t, record); }, m.value);
  return t;
}

AgentMessage read_agent_message(const json::Value& v) {
  // Only objects carry a tag; the array shape is not one any writer produces.
  if (!v.is_object()) json::fail_invalid_type(v, kExpecting);
  // The index counts as in kRoles, so the cases have to stay in that order too. Each record reader
  // gets the whole object again and skips the role through kTagged.
  switch (json::read_tag(v, "role", kRoles, kExpecting)) {
    case 0: return read_user(v);
    case 1: return read_assistant(v);
    case 2: return read_tool_result(v);
    case 3: return read_bash_execution(v, kTagged);
    case 4: return read_custom(v, kTagged);
    case 5: return read_branch_summary(v, kTagged);
    // Index 6, "compactionSummary".
    default: return read_compaction_summary(v, kTagged);
  }
}

AgentMessage read_agent_message_from_tree(const nlohmann::json& tree) {
  return read_agent_message(json::Value::from_tree(tree));
}

// A message is kept or dropped as a whole: push_back runs only after the read has returned, so a
// failure never leaves a half-filled message in out. The result can be shorter than the input.
std::vector<AgentMessage> read_agent_messages_lenient(const std::vector<json::Tree>& values) {
  std::vector<AgentMessage> out;
  for (const auto& v : values) {
    try {
      out.push_back(read_agent_message_from_tree(*v));
    } catch (const json::ReadError&) {
      // Values that are not messages are dropped by design.
    }
  }
  return out;
}

}  // namespace tamsu::core::types
