#pragma once
// Everything one agent turn needs. The front end moves a TurnConfig into the
// turn task, which hands it back with the turn's result, so the registries
// and the other members serve the next turn too.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tamsu/core/cancel.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/monitor/tracker.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::extensions {
class ExtensionCommandRegistry;
}

namespace tamsu::runtime::turn_runner {

// The session's memory of its previous request. Every holder only copies,
// commits or counts under the mutex and never waits while holding it.
struct SharedRequestMetrics {
  std::mutex mutex;
  monitor::RequestMetricsTracker tracker;
};

struct TurnConfig {
  // Locked briefly to assemble a request context or append an entry; never
  // held across a provider request, a hook or a tool call.
  session::SessionConnection conn;
  std::string session_id;
  // The prompt of every request; the turn works on a copy a hook may replace.
  std::string system_prompt;
  provider::Model model;
  provider::ProviderHandle provider;
  std::optional<login::ResolvedProviderAuth> auth;
  // Sent with requests; blank counts as missing.
  std::string credential;
  // A loopback address marks a local model server.
  std::string base_url;
  std::map<std::string, std::string> extra_headers;
  ToolRegistry tool_registry;
  tools::ToolContext tool_context;
  std::optional<std::string> thinking;
  core::CancellationToken cancel;
  // Every hook event of the turn goes through it; none: a session without plugins.
  std::shared_ptr<const extensions::ExtensionCommandRegistry> extensions;
  std::shared_ptr<SharedRequestMetrics> request_metrics;
  std::optional<std::filesystem::path> request_metrics_path;
  core::settings::CompactionConfig compaction;
  core::settings::RetryConfig retry;
};

// Success covers a turn that ended normally, was cancelled or ended with a
// Warning; `error` is the user-facing text of a failed turn.
struct TurnResult {
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

// A step of a turn that failed: the user-facing text the turn ends with.
struct TurnFailure {
  std::string message;
  bool operator==(const TurnFailure&) const = default;
};

}  // namespace tamsu::runtime::turn_runner
