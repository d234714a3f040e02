#pragma once
// The arguments of the shell tool: schema, working directory and time-out.

#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/tools/tool.hpp"

namespace tamsu::tools::bash::options {

nlohmann::json schema();

// The directory the command runs in: the context's cwd as it stands without a
// "workdir", else the canonical, write-policy-checked directory it names.
// Throws core::TamsuError.
std::filesystem::path resolve(const nlohmann::json& args, const ToolContext& ctx);

// The time limit, absent when none is given (or not a number). Throws
// core::TamsuError "bash timeout must be > 0" for zero, negative, infinite,
// not-a-number and unrepresentably large values.
std::optional<std::chrono::nanoseconds> timeout(const nlohmann::json& args);

}  // namespace tamsu::tools::bash::options
