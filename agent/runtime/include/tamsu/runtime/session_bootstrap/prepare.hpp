#pragma once
// Preparing a session runtime: the one routine through which both programs
// get an open session database, the chosen session, the merged settings, the
// model with its client and credential, the tools and their base context, the
// composed system prompt, the discovered resources with the plugin host, and
// the slash items, before they run turns.
//
// Blocking work (the database, settings and resource files, package installs,
// credential resolution) runs on the blocking pool; the coroutine itself waits
// only for those jobs, for the plugin host to start and for the session_start
// event (at most the plugins' event limit, 5 s). A failure throws SessionPrepareError and releases
// everything built so far, the plugin host included.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/runtime/slash.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::extensions {
class ExtensionCommandRegistry;
}

namespace tamsu::runtime::session_bootstrap {

// 23 lines joined with "\n", 3858 bytes, no final line feed.
extern const std::string_view kDefaultSystemPrompt;

struct SessionBootstrapOptions {
  // The first becomes the UI's initial message, the rest its queue.
  std::vector<std::string> messages;
  std::optional<std::string> provider;
  // "model", "provider/model" or "model:thinking".
  std::optional<std::string> model;
  std::optional<std::string> thinking;
  // Replaces the default system prompt.
  std::optional<std::string> system_prompt;
  // Added after the base prompt in place of the project instructions.
  std::optional<std::string> append_system_prompt;
  // Local paths, "npm:" and git sources.
  std::vector<std::string> extension_sources;
  ToolSelectionPreference tool_preference;
  // Only skills whose lower-cased name equals an entry (as written) stay.
  std::optional<std::vector<std::string>> skill_allowlist;
  std::vector<std::filesystem::path> skill_paths;
  // A session id or a prefix of one.
  std::optional<std::string> session;
  // Carried into the UI options only.
  std::string system_prompt_label;
  // No project settings or instructions, no resources from the settings.
  bool isolated = false;
  bool continue_latest = false;
  bool resume_latest = false;
  // The plugins' limit of one hook event, session_start included; none keeps
  // the registry's own (tests shorten it).
  std::optional<std::chrono::milliseconds> plugin_event_limit;
};

struct SessionAuthChoiceOverride {
  std::string provider;
  std::string choice_id;
  bool operator==(const SessionAuthChoiceOverride&) const = default;
};

struct SessionRuntimeSetup {
  // The connection of the front end's own store access.
  session::sqlite::Connection conn;
  std::string session_id;
  provider::ProviderHandle provider;
  provider::Model model;
  std::optional<login::ResolvedProviderAuth> auth;
  // Set later by the desktop; none after preparation.
  std::optional<SessionAuthChoiceOverride> auth_choice_override;
  // Empty without a credential.
  std::string credential;
  std::string base_url;
  std::map<std::string, std::string> extra_headers;
  ToolRegistry tool_registry;
  ToolSelection tool_selection;
  tools::ToolContext tool_context;
  // The base prompt with the project, skill, tool and lesson sections.
  std::string system_prompt;
  std::string base_system_prompt;
  // "off", "default", "minimal", "low", "medium", "high", "xhigh" or "max".
  std::string thinking_level;
  // The second connection, shared by the plugin context, the reflection and
  // task-operator runtimes and the turns; always set after preparation.
  session::SessionConnection sibling_conn;
  // Holds the plugin host when plugins were loaded; never null.
  std::shared_ptr<extensions::ExtensionCommandRegistry> extensions;
  extensions::ExtensionBootstrap extension_bootstrap;
  std::vector<slash::RuntimeSlashCommandItem> slash_items;
  std::shared_ptr<turn_runner::SharedRequestMetrics> request_metrics;
  std::optional<std::filesystem::path> request_metrics_path;
  // Where the session's stored files live (the global settings' storage).
  core::settings::StorageSettings storage;
  core::settings::CompactionConfig compaction;
  core::settings::RetryConfig retry;
  bool resumed = false;
  // What the command line said about resources, applied again by a reload.
  std::optional<std::vector<std::string>> skill_allowlist;
  bool isolated = false;
};

struct SessionUiOptions {
  std::optional<std::string> initial_message;
  std::vector<std::string> queued_messages;
  std::optional<std::string> session_id;
  // "provider/model" as chosen from the options, session and settings.
  std::optional<std::string> model_label;
  std::string system_prompt_label;
};

struct PreparedSessionRuntime {
  core::agent_session_runtime::AgentSessionRuntimeHost host;
  SessionRuntimeSetup setup;
  SessionUiOptions ui;
};

// Its what() is the text shown to the user: "No session matching '{}'", "{}
// sessions match '{}', be more specific", or the store's, package, discovery,
// plugin-host or I/O error.
class SessionPrepareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `cwd` as the front end knows it (neither made absolute nor canonical).
// Throws SessionPrepareError.
asio::awaitable<PreparedSessionRuntime> prepare_session_runtime_for_cwd(std::string cwd,
                                                                        SessionBootstrapOptions options);

// The policy of a merged execution mode: safety only when it says so.
tools::ToolExecutionPolicy tool_policy_for(const core::settings::Settings& merged);

// Skills whose trimmed, ASCII lower-cased name equals an entry exactly; the
// first of several with one such name. Order kept.
std::vector<core::agent_session_extensions::SkillDefinition> apply_skill_allowlist(
    std::vector<core::agent_session_extensions::SkillDefinition> skills, const std::vector<std::string>& allowlist);

// The settings a session's resources come from: the runtime view of the
// folder's files; for an isolated session the global file alone, without its
// extension, skill, prompt and package lists.
core::settings::Settings resource_settings_view(const core::settings::Settings& global,
                                                const core::settings::Settings& project,
                                                const std::filesystem::path& project_dir, bool isolated);

}  // namespace tamsu::runtime::session_bootstrap
