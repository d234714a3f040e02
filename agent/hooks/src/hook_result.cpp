/*
 * Reads the merged handler answer into a `HookResult`. A table pairs each known key with a setter
 * that writes into the result, and `read_struct` works through it. A wrongly typed value ends the
 * read with an exception, so the caller never gets a half-filled record.
 */
#include "tamsu/hooks/hook_result.hpp"

#include <nlohmann/json.hpp>

namespace tamsu::hooks {
namespace json = core::json;

namespace {

// Every value but null, as a tree.
nlohmann::json read_any(const json::Value& v) { return json::read_tree(v); }

// Also takes null, so a null inside a list stays as an element, while a null in place of the whole
// list leaves the field absent.
json::Tree read_element(const json::Value& v) { return json::read_tree(v); }

std::vector<json::Tree> read_list(const json::Value& v) { return json::read_seq(v, read_element); }

}  // namespace

HookResult read_hook_result(const json::Value& value) {
  if (!value.is_object()) json::fail_invalid_type(value, "struct HookResult");

  HookResult r;
  // The two spellings are collected apart, so the outcome doesn't depend on which comes first in
  // the JSON.
  std::optional<bool> is_error_snake;
  std::optional<bool> is_error_camel;
  // This and the next three lambdas make setters that hold a reference to their target, which must
  // therefore outlive the `read_struct` call.
  auto boolean = [](std::optional<bool>& out) {
    return [&out](const json::Value& x) { out = json::read_optional(x, json::read_bool); };
  };
  auto text = [](std::optional<std::string>& out) {
    return [&out](const json::Value& x) { out = json::read_optional(x, json::read_string); };
  };
  auto list = [](std::optional<std::vector<json::Tree>>& out) {
    return [&out](const json::Value& x) { out = json::read_optional(x, read_list); };
  };
  auto any = [](json::OptionalTree& out) {
    return [&out](const json::Value& x) { out = json::read_optional(x, read_any); };
  };

  json::read_struct(value, "HookResult",
                    {
                        {"block", json::Optional, boolean(r.block)},
                        {"reason", json::Optional, text(r.reason)},
                        {"cancel", json::Optional, boolean(r.cancel)},
                        {"messages", json::Optional, list(r.messages)},
                        {"system_prompt", json::Optional, text(r.system_prompt)},
                        {"message", json::Optional, any(r.message)},
                        {"content", json::Optional, list(r.content)},
                        {"details", json::Optional, any(r.details)},
                        {"is_error", json::Optional, boolean(is_error_snake)},
                        {"isError", json::Optional, boolean(is_error_camel)},
                        {"input", json::Optional, any(r.input)},
                        {"action", json::Optional, text(r.action)},
                        {"text", json::Optional, text(r.text)},
                        {"payload", json::Optional, any(r.payload)},
                    });
  // Tests for presence, not truth: `is_error` false wins over `isError` true, but a null
  // `is_error` lets `isError` through.
  r.is_error = is_error_snake ? is_error_snake : is_error_camel;
  return r;
}

HookResult read_hook_result(const nlohmann::json& tree) { return read_hook_result(json::Value::from_tree(tree)); }

}  // namespace tamsu::hooks
