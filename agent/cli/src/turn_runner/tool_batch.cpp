/*
 * Reads a tool call's argument text into JSON and fills in the details object stored with its
 * result.
 */
#include "tamsu/cli/turn_runner/tool_batch.hpp"

namespace tamsu::cli::turn_runner {

nlohmann::json parse_tool_arguments(std::string_view arguments) {
  auto value = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
  // Malformed text becomes {} instead of an exception; valid JSON that is not an object, such as
  // [1], is returned unchanged.
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

nlohmann::json complete_tool_details(std::optional<nlohmann::json> details, std::uint64_t duration_ms,
                                     const std::optional<tools::ToolMetadata>& metadata,
                                     const std::optional<std::string>& advisory) {
  nlohmann::json out = nlohmann::json::object();
  if (details && details->is_object()) {
    out = std::move(*details);
  } else if (details) {
    // A non-object value is wrapped, so 5 becomes {"value": 5} and the keys below can still be
    // added.
    out["value"] = std::move(*details);
  }
  // Written after the tool's own details, so a durationMs already among them is replaced.
  out["durationMs"] = duration_ms;
  if (metadata) {
    out["toolLayer"] = std::string(tools::layer_name(metadata->layer));
    out["toolRisk"] = std::string(tools::risk_level_name(metadata->risk_level));
    out["supportsParallel"] = metadata->read_only;
  }
  if (advisory) out["reflectionAdvisory"] = *advisory;
  return out;
}

}  // namespace tamsu::cli::turn_runner
