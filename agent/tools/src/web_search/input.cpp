/*
 * Reads the tool's JSON arguments into a WebSearchInput and checks the rules that span fields.
 * Reading deals with the shape of the arguments, while validate_input judges their meaning, so it
 * must run on the result before a search starts.
 */
#include "tamsu/tools/web_search/input.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/tools/web_search/ddg.hpp"

namespace tamsu::tools::web_search {

namespace json = core::json;

WebSearchInput read_web_search_input(const nlohmann::json& args) {
  json::Value value = json::Value::from_tree(args);
  WebSearchInput input;
  // Both domain lists share this reader. They stay optional in the struct, so later code must test
  // them before use.
  auto list = [](const json::Value& v) { return json::read_optional(v, json::read_string_list); };
  json::read_struct(
      value, "WebSearchInput",
      {
          {"query", json::Required, [&](const json::Value& v) { input.query = json::read_string(v); }},
          {"allowed_domains", json::Optional, [&](const json::Value& v) { input.allowed_domains = list(v); }},
          {"blocked_domains", json::Optional, [&](const json::Value& v) { input.blocked_domains = list(v); }},
      },
      {.positional = true});
  return input;
}

namespace {
bool has_usable_entry(const std::optional<std::vector<std::string>>& list) {
  if (!list) return false;
  for (const auto& entry : *list) {
    if (!ddg::normalize_domain(entry).empty()) return true;
  }
  return false;
}
}  // namespace

void validate_input(const WebSearchInput& input) {
  if (core::text::trim(input.query).empty()) throw core::TamsuError::tool("web_search query must be non-empty");
  // Only lists that would really filter conflict: allowed {"a.com"} with blocked {""} passes,
  // while allowed {"a.com"} with blocked {"b.com"} is refused.
  if (has_usable_entry(input.allowed_domains) && has_usable_entry(input.blocked_domains)) {
    throw core::TamsuError::tool("web_search cannot use both allowed_domains and blocked_domains");
  }
}

}  // namespace tamsu::tools::web_search
