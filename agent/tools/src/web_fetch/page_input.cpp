/*
 * Reads the arguments of a page fetch and turns them into effective limits. read_page_fetch_input
 * deals only with shape and types; page_fetch_settings then rejects meaningless values and clamps
 * the rest, so it must run before the limits are used.
 */
#include "web_fetch/page_input.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::tools::detail {

namespace json = core::json;

PageFetchInput read_page_fetch_input(const nlohmann::json& args, std::string_view record_name) {
  json::Value value = json::Value::from_tree(args);
  PageFetchInput input;
  // With positional reading, the order of these entries is the order of the array's elements.
  json::read_struct(value, record_name,
                    {
                        {"url", json::Required, [&](const json::Value& v) { input.url = json::read_string(v); }},
                        {"max_chars", json::Optional,
                         [&](const json::Value& v) { input.max_chars = json::read_optional(v, json::read_u64); }},
                        {"timeout", json::Optional,
                         [&](const json::Value& v) { input.timeout = json::read_optional(v, json::read_f64); }},
                    },
                    {.positional = true});
  return input;
}

PageFetchSettings page_fetch_settings(const PageFetchInput& input, std::string_view tool, double default_timeout,
                                      double shortest_timeout) {
  // The checks run in the order url, max_chars, timeout, and the first failure decides the
  // message.
  if (core::text::trim(input.url).empty()) throw core::TamsuError::tool(std::string(tool) + " url must be non-empty");
  if (input.max_chars && *input.max_chars == 0) {
    throw core::TamsuError::tool(std::string(tool) + " max_chars must be > 0");
  }
  // isfinite also turns away infinity, which would pass the comparison with 0.
  if (input.timeout && !(std::isfinite(*input.timeout) && *input.timeout > 0)) {
    throw core::TamsuError::tool(std::string(tool) + " timeout must be > 0");
  }
  PageFetchSettings settings;
  // Too large a request is lowered without an error: 250000 becomes 100000.
  settings.max_chars = input.max_chars ? std::min(*input.max_chars, kMaxCharsCeiling) : kDefaultMaxChars;
  // The ceiling is applied last and so wins over shortest_timeout: 600 seconds becomes 120. The
  // default is used as given, without clamping.
  settings.timeout_seconds =
      input.timeout ? std::min(std::max(*input.timeout, shortest_timeout), kTimeoutCeilingSeconds) : default_timeout;
  return settings;
}

}  // namespace tamsu::tools::detail
