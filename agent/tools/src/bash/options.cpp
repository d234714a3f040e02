/*
 * Declares the arguments of the bash tool as a JSON schema and turns two of them into values the
 * caller can run with: a working directory and an optional time limit. The readers do not lean on
 * the schema: a workdir that is not a string or a timeout that is not a number counts as absent.
 * Values of the right type that cannot be used end in a tool error.
 */
#include "tamsu/tools/bash/options.hpp"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tamsu/core/error.hpp"
#include "tamsu/core/storage/local_paths.hpp"
#include "tamsu/tools/write.hpp"

namespace tamsu::tools::bash::options {

nlohmann::json schema() {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"command", {{"type", "string"}, {"description", "Bash command to execute"}}},
        {"workdir",
         {{"type", "string"},
          {"description",
           "Optional working directory on this device; supports ~ and paths relative to the session workspace."}}},
        {"timeout", {{"type", "number"}, {"description", "Timeout in seconds (optional, no default timeout)"}}},
        {"raw",
         {{"type", "boolean"},
          {"description", "Bypass optional RTK output optimization and return raw command output (default: false)"}}}}},
      {"required", {"command"}},
  };
}

std::filesystem::path resolve(const nlohmann::json& args, const ToolContext& ctx) {
  if (ctx.execution_policy == ToolExecutionPolicy::Shared) {
    throw core::TamsuError::tool(
        "Tool bash is unavailable for a non-owner shared request. The owner's local files, commands and private "
        "capabilities are not authorized.");
  }
  const nlohmann::json* workdir = nullptr;
  if (args.is_object()) {
    auto it = args.find("workdir");
    if (it != args.end() && it->is_string()) workdir = &*it;
  }
  // The default directory is returned as it stands; the checks below apply only to a workdir given
  // in the arguments.
  if (workdir == nullptr) return std::filesystem::path(ctx.cwd);
  std::filesystem::path resolved =
      core::local_paths::resolve_local_path(ctx.cwd, workdir->get_ref<const std::string&>());
  ensure_write_allowed(ctx, resolved, "Changing command working directory");
  std::error_code ec;
  // canonical() needs an existing path and resolves symlinks; the error_code form lets a failure
  // become the tool error below instead of a filesystem_error.
  std::filesystem::path canonical = std::filesystem::canonical(resolved, ec);
  if (ec) throw core::TamsuError::tool("Command workdir does not exist or cannot be accessed on this device.");
  if (!std::filesystem::is_directory(canonical, ec)) {
    throw core::TamsuError::tool("Command workdir must be a directory.");
  }
  return canonical;
}

std::optional<std::chrono::nanoseconds> timeout(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("timeout");
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double seconds = it->get<double>();
  // 2^64 seconds and beyond cannot be held as a duration at all.
  if (!(seconds > 0) || !std::isfinite(seconds) || seconds >= 18446744073709551616.0) {
    throw core::TamsuError::tool("bash timeout must be > 0");
  }
  // Past what nanoseconds can count (about 292 years) the limit never fires anyway.
  constexpr double kMaxSeconds = 9.0e9;
  // The cap keeps the cast in range: 9.0e9 * 1e9 is 9.0e18, below the int64 maximum of about
  // 9.22e18. So 1.5 gives 1500000000 ns, 1e10 is capped, and 1e20 was refused above.
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace tamsu::tools::bash::options
