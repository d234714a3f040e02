#pragma once
// Pieces of the tool batch of a round that shape what a call runs with and
// what its stored result carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tamsu/tools/tool.hpp"

namespace tamsu::cli::turn_runner {

// The call's input: the arguments text as one JSON value, kept as it is when
// it parses (also when it is not an object); an empty object otherwise.
nlohmann::json parse_tool_arguments(std::string_view arguments);

// The details a finished call is stored with, always an object: the tool's
// object, or a non-object value under "value"; then "durationMs", and for a
// tool that was found "toolLayer", "toolRisk" and "supportsParallel", and
// "reflectionAdvisory" when there is one. These keys overwrite the tool's own.
nlohmann::json complete_tool_details(std::optional<nlohmann::json> details, std::uint64_t duration_ms,
                                     const std::optional<tools::ToolMetadata>& metadata,
                                     const std::optional<std::string>& advisory);

}  // namespace tamsu::cli::turn_runner
