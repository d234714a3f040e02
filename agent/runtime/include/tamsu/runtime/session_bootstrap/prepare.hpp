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
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/provider/provider.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/resolve.hpp"
#include "tamsu/runtime/extensions/bootstrap.hpp"
#include "tamsu/runtime/session_prompt.hpp"
#include "tamsu/runtime/slash.hpp"
#include "tamsu/runtime/tool_registry.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/session/sqlite.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::runtime::extensions {
class ExtensionCommandRegistry;
}

namespace tamsu::runtime::session_bootstrap {

// What the session reads besides its folder.
struct SessionEnvironment {
  // The global settings; read from the global file when none.
  std::optional<core::settings::Settings> global_settings;
  // Where the database, the artifacts and the request log live; the global
  // settings' storage section when none.
  std::optional<core::settings::StorageSettings> storage;
};

struct SessionBootstrapOptions {
  // The folder as the front end knows it (neither made absolute nor canonical).
  std::string cwd;
  // The first becomes the UI's initial message, the rest its queue.
  std::vector<std::string> messages;

  // The session: `session` (an id or a prefix of one), else with
  // `continue_latest` or `resume_latest` the folder's newest chat session,
  // else a new one. `no_session` keeps everything in one in-memory store.
  std::optional<std::string> session;
  bool continue_latest = false;
  bool resume_latest = false;
  bool no_session = false;
  // `session` is looked for among the folder's chat sessions only.
  bool session_in_folder_only = false;
  // A new session's row is written now rather than with its first message,
  // so the session is listed even when no turn follows.
  bool store_new_session = false;

  // The model: these, then a resumed session's (unless told otherwise), then
  // the credentials' preference, then the settings' defaults.
  std::optional<std::string> provider;
  // "model", "provider/model" or "model:thinking".
  std::optional<std::string> model;
  std::optional<std::string> thinking;
  bool model_from_resumed_session = true;
  // Takes the place of the resolved credential (and of its sign-in method).
  std::optional<std::string> api_key;

  ToolSelectionPreference tool_preference;

  // Replaces the default system prompt.
  std::optional<std::string> system_prompt;
  // Added after the base prompt in place of the project instructions.
  std::optional<std::string> append_system_prompt;
  // Carried into the UI options only.
  std::string system_prompt_label;
  // The prompt describes the project's shared memory and the available tools.
  bool describe_project_and_tools = true;

  // Local paths, "npm:" and git sources.
  std::vector<std::string> extension_sources;
  // Only skills whose lower-cased name equals an entry (as written) stay.
  std::optional<std::vector<std::string>> skill_allowlist;
  std::vector<std::filesystem::path> skill_paths;
  // No project settings or instructions, no resources from the settings.
  bool isolated = false;

  // Someone is there to answer: plugins get a user interface and tools may
  // ask for consent.
  bool interactive = true;
  SessionEnvironment environment;
  // The plugins' limit of one hook event, session_start included; none keeps
  // the registry's own (tests shorten it).
  std::optional<std::chrono::milliseconds> plugin_event_limit;
};

struct SessionAuthChoiceOverride {
  std::string provider;
  std::string choice_id;
  bool operator==(const SessionAuthChoiceOverride&) const = default;
};

// Every member but the connection has a default, so a setup names only what
// it sets.
struct SessionRuntimeSetup {
  // The connection of the front end's own store access.
  session::sqlite::Connection conn;
  std::string session_id{};
  provider::ProviderHandle provider{};
  provider::Model model{};
  std::optional<login::ResolvedProviderAuth> auth{};
  // Set later by the desktop; none after preparation.
  std::optional<SessionAuthChoiceOverride> auth_choice_override{};
  // Empty without a credential.
  std::string credential{};
  std::string base_url{};
  std::map<std::string, std::string> extra_headers{};
  ToolRegistry tool_registry{};
  ToolSelection tool_selection{};
  tools::ToolContext tool_context{};
  // The base prompt with the project, skill, tool and lesson sections.
  std::string system_prompt{};
  std::string base_system_prompt{};
  // "off", "default", "minimal", "low", "medium", "high", "xhigh" or "max".
  std::string thinking_level{};
  // The second connection, shared by the plugin context, the reflection and
  // task-operator runtimes and the turns; always set after preparation.
  session::SessionConnection sibling_conn{};
  // Holds the plugin host when plugins were loaded; never null.
  std::shared_ptr<extensions::ExtensionCommandRegistry> extensions{};
  extensions::ExtensionBootstrap extension_bootstrap{};
  std::vector<slash::RuntimeSlashCommandItem> slash_items{};
  std::shared_ptr<turn_runner::SharedRequestMetrics> request_metrics{};
  std::optional<std::filesystem::path> request_metrics_path{};
  // Where the session's stored files live (the global settings' storage).
  core::settings::StorageSettings storage{};
  core::settings::CompactionConfig compaction{};
  core::settings::RetryConfig retry{};
  bool resumed = false;
  // What the command line said about resources, applied again by a reload.
  std::optional<std::vector<std::string>> skill_allowlist{};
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
// plugin-host or I/O error without a typed error's kind prefix. `cause()` is
// that step's exception as it was thrown, for a front end that reports it in
// its own words; none for the preparation's own refusals (the session lookup).
class SessionPrepareError : public std::runtime_error {
 public:
  explicit SessionPrepareError(const std::string& text, std::exception_ptr cause = nullptr)
      : std::runtime_error(text), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The one preparation of a session, for every front end. Throws
// SessionPrepareError.
asio::awaitable<PreparedSessionRuntime> prepare_session_runtime(SessionBootstrapOptions options);

// A turn's request side as the setup holds it: the session, model, provider,
// credentials, headers, metrics, compaction and retry. Each front end adds its
// own connection, prompt, tools, thinking, extensions and cancellation.
turn_runner::TurnConfig turn_config_from(const SessionRuntimeSetup& setup);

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
