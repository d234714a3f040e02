/*
 * Holds the member-level JSON of the four session record kinds, along with the block list helpers
 * that other messages share. The write and add functions fill an object that the caller has opened
 * and tagged, so on their own they do not produce a complete document. The readers take their
 * StructOptions from the caller. That lets one custom reader serve both the tagged message union
 * and the standalone entry points at the end.
 */
#include "tamsu/core/types/session_messages.hpp"

#include "types/message_records.hpp"

namespace tamsu::core::types {

namespace detail {

std::vector<ContentBlock> read_blocks(const json::Value& v) { return json::read_seq(v, read_content_block); }

// Writes the array only, so the caller must have written the key. No blocks gives an empty array,
// not a missing value.
void write_blocks(json::Writer& w, const std::vector<ContentBlock>& blocks) {
  w.begin_array();
  for (const auto& b : blocks) write_json(w, b);
  w.end_array();
}

// Begins as an array so that an empty list becomes [] and not null.
nlohmann::json blocks_value(const std::vector<ContentBlock>& blocks) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& b : blocks) a.push_back(to_json_value(b));
  return a;
}

// Member names and the rules for unset values must agree with add_members and read_bash_execution
// for the same record.
void write_members(json::Writer& w, const BashExecutionMessage& m) {
  w.key("command").string(m.command);
  w.key("output").string(m.output);
  w.key("exit_code");
  // Tests whether a code is present, not its value: exit code 0 is written as 0, and only a
  // missing code becomes null. The key is therefore always there, unlike full_output_path below,
  // which is left out when unset.
  if (m.exit_code) {
    w.i64(*m.exit_code);
  } else {
    w.null();
  }
  w.key("cancelled").boolean(m.cancelled);
  w.key("truncated").boolean(m.truncated);
  if (m.full_output_path) w.key("full_output_path").string(*m.full_output_path);
  w.key("timestamp").i64(m.timestamp);
}

void write_members(json::Writer& w, const CustomMessage& m) {
  w.key("custom_type").string(m.custom_type);
  w.key("content");
  write_blocks(w, m.content);
  w.key("display").boolean(m.display);
  // Left out when unset, not written as null the way exit_code is.
  if (m.details) w.key("details").value(*m.details);
  w.key("timestamp").i64(m.timestamp);
}

void write_members(json::Writer& w, const BranchSummaryMessage& m) {
  w.key("summary").string(m.summary);
  w.key("from_id").string(m.from_id);
  w.key("timestamp").i64(m.timestamp);
}

void write_members(json::Writer& w, const CompactionSummaryMessage& m) {
  w.key("summary").string(m.summary);
  // Written as unsigned and read with read_u64, while timestamps are signed on both sides.
  w.key("tokens_before").u64(m.tokens_before);
  w.key("timestamp").i64(m.timestamp);
}

void add_members(nlohmann::json& t, const BashExecutionMessage& m) {
  t["command"] = m.command;
  t["output"] = m.output;
  // Both branches are wrapped in nlohmann::json because an integer and nullptr have no common type
  // for the conditional operator. The result matches the written text: a number or an explicit
  // null.
  t["exit_code"] = m.exit_code ? nlohmann::json(*m.exit_code) : nlohmann::json(nullptr);
  t["cancelled"] = m.cancelled;
  t["truncated"] = m.truncated;
  if (m.full_output_path) t["full_output_path"] = *m.full_output_path;
  t["timestamp"] = m.timestamp;
}

void add_members(nlohmann::json& t, const CustomMessage& m) {
  t["custom_type"] = m.custom_type;
  t["content"] = blocks_value(m.content);
  t["display"] = m.display;
  // Copies the tree held by the optional, so the member keeps its nested structure.
  if (m.details) t["details"] = *m.details;
  t["timestamp"] = m.timestamp;
}

void add_members(nlohmann::json& t, const BranchSummaryMessage& m) {
  t["summary"] = m.summary;
  t["from_id"] = m.from_id;
  t["timestamp"] = m.timestamp;
}

void add_members(nlohmann::json& t, const CompactionSummaryMessage& m) {
  t["summary"] = m.summary;
  t["tokens_before"] = m.tokens_before;
  t["timestamp"] = m.timestamp;
}

// exit_code is Optional although the writers always emit it, so an object without the key is
// accepted too. It is read as 32 bits and written through i64, which can hold every such value.
BashExecutionMessage read_bash_execution(const json::Value& v, const json::StructOptions& o) {
  BashExecutionMessage m;
  json::read_struct(v, "BashExecutionMessage",
                    {
                        {"command", json::Required, [&](const json::Value& x) { m.command = json::read_string(x); }},
                        {"output", json::Required, [&](const json::Value& x) { m.output = json::read_string(x); }},
                        {"exit_code", json::Optional,
                         [&](const json::Value& x) { m.exit_code = json::read_optional(x, json::read_i32); }},
                        {"cancelled", json::Required, [&](const json::Value& x) { m.cancelled = json::read_bool(x); }},
                        {"truncated", json::Required, [&](const json::Value& x) { m.truncated = json::read_bool(x); }},
                        {"full_output_path", json::Optional,
                         [&](const json::Value& x) { m.full_output_path = json::read_optional(x, json::read_string); }},
                        {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
                    },
                    o);
  return m;
}

// Shared by the union reader and read_custom_message, which differ only in the options they pass.
// For that reason it must not assume that a "role" member exists.
CustomMessage read_custom(const json::Value& v, const json::StructOptions& o) {
  CustomMessage m;
  json::read_struct(
      v, "CustomMessage",
      {
          {"custom_type", json::Required, [&](const json::Value& x) { m.custom_type = json::read_string(x); }},
          {"content", json::Required, [&](const json::Value& x) { m.content = read_blocks(x); }},
          {"display", json::Required, [&](const json::Value& x) { m.display = json::read_bool(x); }},
          {"details", json::Optional,
           [&](const json::Value& x) { m.details = json::read_optional(x, json::read_tree); }},
          {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
      },
      o);
  return m;
}

// All three members are required; this record has no optional part.
BranchSummaryMessage read_branch_summary(const json::Value& v, const json::StructOptions& o) {
  BranchSummaryMessage m;
  json::read_struct(v, "BranchSummaryMessage",
                    {
                        {"summary", json::Required, [&](const json::Value& x) { m.summary = json::read_string(x); }},
                        {"from_id", json::Required, [&](const json::Value& x) { m.from_id = json::read_string(x); }},
                        {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
                    },
                    o);
  return m;
}

// Reads tokens_before with the unsigned reader to match the u64 call in write_members.
CompactionSummaryMessage read_compaction_summary(const json::Value& v, const json::StructOptions& o) {
  CompactionSummaryMessage m;
  json::read_struct(
      v, "CompactionSummaryMessage",
      {
          {"summary", json::Required, [&](const json::Value& x) { m.summary = json::read_string(x); }},
          {"tokens_before", json::Required, [&](const json::Value& x) { m.tokens_before = json::read_u64(x); }},
          {"timestamp", json::Required, [&](const json::Value& x) { m.timestamp = json::read_i64(x); }},
      },
      o);
  return m;
}

}  // namespace detail

// Empty options mean that no tag is skipped. This entry point is for a custom record standing
// alone, whereas read_agent_message passes the options that skip "role".
CustomMessage read_custom_message(const json::Value& v) { return detail::read_custom(v, {}); }

// Wraps the tree in a json::Value so that tree input runs through the same field checks as other
// input.
CustomMessage read_custom_message_from_tree(const nlohmann::json& tree) {
  return read_custom_message(json::Value::from_tree(tree));
}

}  // namespace tamsu::core::types
