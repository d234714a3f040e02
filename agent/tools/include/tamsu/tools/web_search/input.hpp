#pragma once
// The parameters of the web_search tool and their checks.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tamsu::tools::web_search {

struct WebSearchInput {
  std::string query;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<std::string>> blocked_domains;
};

// From the call's arguments: an object (unknown keys ignored, null lists
// absent) or an array of the three values in order. Throws json::ReadError.
WebSearchInput read_web_search_input(const nlohmann::json& args);

// A blank query, or both domain lists holding a usable entry, is refused.
void validate_input(const WebSearchInput& input);

}  // namespace tamsu::tools::web_search
