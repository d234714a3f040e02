#pragma once
// One desktop chat's in-process agent session: the prepared session runtime
// and whether the owner's saved persona heads its system prompt (false for a
// session prepared under a runtime profile). The chat engine keeps each one
// behind its own lock; nothing here locks. Failures throw DesktopRuntimeError
// with the sentence the interface shows, or pass the store's error on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/core/thinking_level.hpp"
#include "tamsu/runtime/desktop/models.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"

namespace tamsu::tools {
struct SessionObservationRuntime;
}

namespace tamsu::runtime::task_operator {
class ChildAgentRunner;
}

namespace tamsu::runtime::desktop {

struct DesktopRuntimeProfile;
struct DetailReads;

// Live child agents one desktop session's task operator runs at once.
inline constexpr std::size_t kDesktopMaxLiveChildAgents = 4;

class DesktopRuntimeSession {
 public:
  session_bootstrap::SessionRuntimeSetup setup;
  bool saved_agent_persona = true;
  // The cloud account signed in on this computer, as the chat engine last
  // told it; none: nobody is signed in.
  std::optional<std::string> signed_in_account{};
  // The store's reads of the last detail, for the next one (see `detail`).
  std::shared_ptr<DetailReads> detail_reads{};

  // Applies the persona rule to the setup's system prompt.
  static DesktopRuntimeSession from_setup(session_bootstrap::SessionRuntimeSetup setup, bool saved_agent_persona);

  // Through the shared bootstrap, whose errors (SessionPrepareError) pass on.
  // Ordinary chats carry the persona; profiled sessions do not.
  static asio::awaitable<DesktopRuntimeSession> create_new(std::filesystem::path cwd);
  static asio::awaitable<DesktopRuntimeSession> create_with_id(std::filesystem::path cwd, std::string session_id);
  static asio::awaitable<DesktopRuntimeSession> create_profiled_with_id(std::filesystem::path cwd,
                                                                        DesktopRuntimeProfile profile,
                                                                        std::string session_id);
  // `cwd` is the fallback when the session has no stored folder; a
  // subsession resumes under its saved profile.
  static asio::awaitable<DesktopRuntimeSession> resume(std::filesystem::path cwd, std::string session_id);
  static asio::awaitable<DesktopRuntimeSession> resume_profiled(std::filesystem::path cwd,
                                                                DesktopRuntimeProfile profile, std::string session_id);
  // Discovers resources again; on failure the session keeps its setup.
  static asio::awaitable<void> reload_resources(DesktopRuntimeSession& session);
  // The reply to a "/skill" text, none when the text is no skill command:
  // help, the list of loaded and disabled skills, or a skill disabled or
  // enabled in the global settings (under their lock) and the session's
  // resources reloaded. A failing save or reload throws; a save stays.
  static asio::awaitable<std::optional<std::string>> run_skill_command(DesktopRuntimeSession& session,
                                                                       std::string text);

  DesktopChatSessionSummary summary();
  DesktopChatAgentProfile agent_profile() const;
  std::vector<DesktopChatSlashCommand> slash_commands() const;

  // Without store entries; the effective level is returned and stored.
  core::ThinkingLevel apply_model(std::string_view model_text);
  core::ThinkingLevel apply_thinking(std::string_view thinking_text);
  // With model-change and thinking-level-change entries where they apply.
  void set_model(std::string_view model_text);
  void set_thinking(std::string_view thinking_text);
  void set_explicit_config(const std::optional<std::string>& model_text,
                           const std::optional<std::string>& thinking_text);
  // An empty provider or method clears the override.
  void set_auth_choice(std::string_view provider, std::string_view method);

  void sync_visible_task_records(const std::vector<DesktopVisibleTaskRecord>& records);

  void set_dynamic_system_context(const std::optional<std::string>& context);
  void set_session_prompt_context(const std::optional<std::string>& context);
  void refresh_saved_agent_persona();

  void set_session_observation_runtime(std::shared_ptr<const tools::SessionObservationRuntime> runtime);
  void set_scheduled_tasks_cloud_runtime(std::string api_base, std::string token);
  void set_scheduled_tasks_cloud_runtime_for_session(std::string api_base, std::string token, std::string session_id);
  void set_task_operator_runner(std::shared_ptr<task_operator::ChildAgentRunner> runner);

  // Set before every turn; decides whether an owner's request runs under
  // the session's own policy.
  void set_signed_in_account(std::optional<std::string> account_id);

  // Creates the session's row when it is not there yet.
  void ensure_session_row_created();
  void materialize_session() { ensure_session_row_created(); }
  // A name the user gave ("Session name cannot be empty" when blank).
  void set_name(std::string_view name);
  // An automatic title; a blank one does nothing, a stronger title stays.
  void set_auto_name(std::string_view name);

  // The detail built from the setup, showing the folder the session's turns
  // run in when one is remembered; `store` as in `build_detail_from_setup`.
  DesktopChatSessionDetail detail(const login::AuthStore* store = nullptr);
};

// Settings reloaded; provider handle, credential (the override's when set),
// endpoint, headers and hosted web search rebuilt. Never fails.
void refresh_provider_runtime_fields(DesktopRuntimeSession& session);

// Whether the session's row is in the store: a new chat's row is written by
// its first write. Looked up rather than remembered, so a retargeted setup
// and a row another connection wrote are seen as they are.
bool session_row_exists(session_bootstrap::SessionRuntimeSetup& setup);

// Points the setup at another session and rebinds the task operator to it
// (the id changes even when that fails).
void retarget_runtime_setup_session(session_bootstrap::SessionRuntimeSetup& setup, std::string session_id);

// Entries under the session's current leaf.
void append_model_change_entry(session_bootstrap::SessionRuntimeSetup& setup);
void append_thinking_level_change_entry(session_bootstrap::SessionRuntimeSetup& setup, core::ThinkingLevel level);

// "complete", "completed" and "closed" are "closed"; "failed" stays; anything else is "open".
std::string visible_task_status(std::string_view status);

}  // namespace tamsu::runtime::desktop
