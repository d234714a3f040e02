#pragma once
// The message kinds that record what happened in a session around the model
// conversation: shell runs, program or plugin messages, branch and compaction
// summaries. They are variants of `AgentMessage` (messages.hpp), which holds
// their JSON form; the standalone custom-message reader is here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/tree.hpp"

#include "tamsu/core/types/content.hpp"

namespace tamsu::core::types {

struct BashExecutionMessage {
  std::string command;
  std::string output;
  // Written as null when absent, unlike the other optional fields.
  std::optional<std::int32_t> exit_code;
  bool cancelled = false;
  bool truncated = false;
  std::optional<std::string> full_output_path;
  std::int64_t timestamp = 0;
  bool operator==(const BashExecutionMessage&) const = default;
};

struct CustomMessage {
  // The producer's name for the kind, e.g. "runtime_identity".
  std::string custom_type;
  std::vector<ContentBlock> content;
  // Transcript visibility only; the model receives the blocks either way.
  bool display = false;
  // Producer data kept with the message, never sent to a model. A present
  // null is written as null and reads back as absent.
  json::OptionalTree details;
  std::int64_t timestamp = 0;
  bool operator==(const CustomMessage&) const = default;
};

struct BranchSummaryMessage {
  std::string summary;
  // Id of the session entry the branch was left from.
  std::string from_id;
  std::int64_t timestamp = 0;
  bool operator==(const BranchSummaryMessage&) const = default;
};

struct CompactionSummaryMessage {
  std::string summary;
  std::uint64_t tokens_before = 0;
  std::int64_t timestamp = 0;
  bool operator==(const CompactionSummaryMessage&) const = default;
};

// A custom message as a plugin's hook answer carries it: the five record keys
// with no "role" (one that is there is skipped like any unknown key).
CustomMessage read_custom_message(const json::Value& v);
CustomMessage read_custom_message_from_tree(const nlohmann::json& tree);

}  // namespace tamsu::core::types
