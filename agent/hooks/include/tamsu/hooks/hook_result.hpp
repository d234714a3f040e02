#pragma once
// What plugin hook handlers answer to one hook event.
//
// The plugin runtime merges the handlers' return values into one JSON object;
// this record holds its known members. Which fields matter depends on the event
// and is decided by whoever sent it. The list and free-form fields keep the JSON
// exactly as received; nothing is converted into message or content records here.
//
// This header includes the full JSON library because the record holds value
// trees by value; it is meant for the plugin host and the turn runner only.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::hooks {

struct HookResult {
  std::optional<bool> block;
  std::optional<std::string> reason;
  std::optional<bool> cancel;
  std::optional<std::vector<nlohmann::json>> messages;
  std::optional<std::string> system_prompt;
  std::optional<nlohmann::json> message;
  std::optional<std::vector<nlohmann::json>> content;
  std::optional<nlohmann::json> details;
  // Read from "is_error", else from "isError".
  std::optional<bool> is_error;
  std::optional<nlohmann::json> input;
  std::optional<std::string> action;
  std::optional<std::string> text;
  std::optional<nlohmann::json> payload;

  bool operator==(const HookResult&) const = default;
};

// Reads the merged handler answer, which must be a JSON object. Unknown keys are
// ignored; a null value leaves its field absent; any wrongly typed value fails
// the whole read with core::json::ReadError.
HookResult read_hook_result(const core::json::Value& value);
HookResult read_hook_result(const nlohmann::json& tree);

}  // namespace tamsu::hooks
