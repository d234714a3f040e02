#pragma once
// What plugin hook handlers answer to one hook event.
//
// The plugin runtime merges the handlers' return values into one JSON object;
// this record holds its known members. Which fields matter depends on the event
// and is decided by whoever sent it. The list and free-form fields keep the JSON
// exactly as received (as boxed trees, core::json::Tree); nothing is converted
// into message or content records here.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/tree.hpp"

namespace tamsu::hooks {

struct HookResult {
  std::optional<bool> block;
  std::optional<std::string> reason;
  std::optional<bool> cancel;
  std::optional<std::vector<core::json::Tree>> messages;
  std::optional<std::string> system_prompt;
  core::json::OptionalTree message;
  std::optional<std::vector<core::json::Tree>> content;
  core::json::OptionalTree details;
  // Read from "is_error", else from "isError".
  std::optional<bool> is_error;
  core::json::OptionalTree input;
  std::optional<std::string> action;
  std::optional<std::string> text;
  core::json::OptionalTree payload;

  bool operator==(const HookResult&) const = default;
};

// Reads the merged handler answer, which must be a JSON object. Unknown keys are
// ignored; a null value leaves its field absent; any wrongly typed value fails
// the whole read with core::json::ReadError.
HookResult read_hook_result(const core::json::Value& value);
HookResult read_hook_result(const nlohmann::json& tree);

}  // namespace tamsu::hooks
