#pragma once
// The terminal client's controller: it owns the agent-session runtime, the
// session-store access, the prompt queue, the approval dialog state and every
// decision about what the agent does. It runs as one task beside the UI
// driver and meets it only through the UI channel messages; each turn runs
// in a task of its own and reports over its own event channel.
//
// Only its run loop holds the controller, so none of its fields is locked.
// Include only where the controller runs: this pulls in Asio.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tamsu/cli/client/approvals.hpp"
#include "tamsu/cli/client/chrome.hpp"
#include "tamsu/cli/client/menus/auth_menus.hpp"
#include "tamsu/cli/client/menus/extension_commands.hpp"
#include "tamsu/cli/client/menus/model_menus.hpp"
#include "tamsu/cli/client/session_db.hpp"
#include "tamsu/cli/client/transcript_rebuild.hpp"
#include "tamsu/cli/local_slash.hpp"
#include "tamsu/core/agent_session_runtime/host.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/core/cancel.hpp"
#include "tamsu/runtime/credentials/device_flow.hpp"
#include "tamsu/runtime/session_bootstrap/prepare.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/tui/content_renderer.hpp"
#include "tamsu/tui/events/messages.hpp"

namespace tamsu::cli::client {

using CommandSender = core::async::UnboundedSender<::tamsu::tui::events::TuiCommand>;
using SubmissionReceiver = core::async::UnboundedReceiver<::tamsu::tui::events::TuiSubmission>;

struct ManualCompactionEvent {
  struct Done {
    std::uint64_t tokens_before = 0;
    std::uint64_t messages_summarized = 0;
    std::uint64_t messages_kept = 0;
  };
  std::uint64_t generation = 0;
  // The failure's text when the compaction failed.
  std::variant<Done, std::string> result;
};

// The outcome of waiting for a turn task.
struct TurnJoinCompleted {
  runtime::turn_runner::TurnConfig config;
  runtime::turn_runner::TurnResult result;
};
struct TurnJoinFailed {
  std::string message;
};
struct TurnJoinTimedOut {};
using TurnJoin = std::variant<TurnJoinCompleted, TurnJoinFailed, TurnJoinTimedOut>;

// The delay of a retry in whole seconds, at least 1: (ms + 500) / 1000.
std::uint64_t retry_delay_seconds(std::uint64_t delay_ms);
// "Retrying ({attempt}/{max}) in {s}s... {message}".
std::string retry_status_text(const runtime::turn_runner::events::Retrying& retry);

// "image/png", "image/jpeg", "image/gif", "image/webp" by the lower-cased
// extension; none for anything else.
std::optional<std::string> image_mime_type(const std::filesystem::path& path);

// Images larger than this are refused without being read.
inline constexpr std::uintmax_t kMaxImageBytes = 20u * 1024u * 1024u;

// An image file's bytes in standard Base64 and its size. Throws with the
// reason when it cannot be read, or is over kMaxImageBytes (never read then).
struct ImageFile {
  std::string base64;
  std::uintmax_t size = 0;
};
ImageFile read_image_file(const std::filesystem::path& file);

// Each text block's text, each image as "[{mime} attachment]", joined by
// line feeds (declared with the transcript rebuild); and the text blocks only.
std::string text_from_blocks(const std::vector<core::types::ContentBlock>& content, std::string_view separator);

// The answer to a move in the session tree while a turn runs.
inline constexpr std::string_view kTreeMoveDuringTurn = "Cannot move in the session tree while a turn is running";
// A manual compaction whose session's leaf moved while the summary was written.
inline constexpr std::string_view kSessionChangedDuringCompaction =
    "Session changed during compaction; nothing was stored";

// Where the request-metrics file was read up to, with the session's latest
// record there; touched only by the footer's store read.
struct FooterCache;
// What the footer shows from the store, the settings and the metrics file,
// as read at the last occasion that changed them.
struct FooterFigures;
// The git branch read in flight, shared with the task that runs it.
struct GitBranchRead;

}  // namespace tamsu::cli::client

namespace tamsu::tools {
class AsyncGate;
}  // namespace tamsu::tools

namespace tamsu::cli::client {

class TuiController final : public LocalSlashCommandHost {
 public:
  TuiController(core::agent_session_runtime::AgentSessionRuntimeHost host,
                runtime::session_bootstrap::SessionUiOptions ui, runtime::session_bootstrap::SessionRuntimeSetup setup,
                CommandSender ui_tx, ApprovalRequestReceiver approval_rx,
                std::shared_ptr<const ::tamsu::tui::ContentRenderer> renderer);
  ~TuiController() override;
  TuiController(const TuiController&) = delete;
  TuiController& operator=(const TuiController&) = delete;

  // The run loop; returns when the submission channel closes or `stop` is
  // set. Throws the error of a failed start-up step (the session row or the
  // transcript cannot be read).
  asio::awaitable<void> run(SubmissionReceiver submissions);
  // The start's store visits (the footer's figures, the session row, the
  // active path), made before the UI takes input, so that the first
  // transcript goes out before any prompt the UI draws itself; `run` makes
  // them when nobody did. A failure is kept for `run` to throw.
  asio::awaitable<void> read_start();

  // Publishing -----------------------------------------------------------
  // Drops the command and sets `stop` when the channel is closed.
  void send_command(::tamsu::tui::events::TuiCommand command);
  void set_status(std::string text);
  void note(::tamsu::tui::events::TuiNoteKind kind, std::string text);
  void publish_status();
  // Composes the footer from the kept figures and `setup`; reads nothing.
  void publish_footer();
  ::tamsu::tui::events::TuiFooterData compose_footer();
  // Reads the footer's figures in one store visit, then publishes the footer
  // (unless `publish` is false). Called where the figures can change: the
  // start, a stored prompt, a round's end, a turn's end, a compaction, a
  // session switch or tree move, a rename, a saved setting and a reload.
  asio::awaitable<void> refresh_footer(bool publish = true);
  // Runs `job(setup.conn)` on the blocking pool under the store permit, which
  // is held for that one visit only; the job's exceptions arrive as thrown.
  // Defined in src/client/store_visit.hpp.
  template <class F>
  auto with_store(F job) -> asio::awaitable<std::invoke_result_t<F&, session::sqlite::Connection&>>;
  // In one such visit: the session's row made when it is not stored yet,
  // then `job(conn)`. A row made before the job failed stays known.
  template <class F>
  asio::awaitable<void> with_session_row(F job);
  // Asks git for the folder's branch on the blocking pool (git may hang) and
  // publishes the footer when the answer differs from `git_branch`. Called
  // where the branch can change (the session's start, a switch of session,
  // a turn's end, a reload), never per footer; a call while a read runs asks
  // for one more read after it. Nothing happens before `run` starts.
  void refresh_git_branch();
  void show_startup_resources();
  void attach_images_from_paths(const std::vector<std::string>& paths);
  // Logs "{context} error: {error}" and shows "Error: {outermost message}".
  void report_error(std::string_view context, const std::exception_ptr& error);
  asio::awaitable<void> rebuild_current_transcript();

  // Turns -------------------------------------------------------------------
  // `drawn`: the UI already shows the prompt (else the turn's start does).
  asio::awaitable<void> dispatch_prompt(std::string text, SubmissionReceiver& submissions, bool drawn = false);
  asio::awaitable<void> drain_queued_prompts(SubmissionReceiver& submissions);
  asio::awaitable<void> run_streaming_turn_loop(std::string prompt, SubmissionReceiver& submissions);
  runtime::turn_runner::TurnConfig build_turn_config();
  asio::awaitable<void> handle_turn_event(runtime::turn_runner::TurnEvent event);
  void interrupt_turn_with_prompt(std::string text);
  // Tells the UI when it changes.
  void set_turn_running(bool running);

  // Submissions ---------------------------------------------------------------
  asio::awaitable<void> handle_submitted_text(std::string text, SubmissionReceiver& submissions, bool drawn = false);
  // True when the text was a local command, which then ran.
  asio::awaitable<bool> handle_local_submission(std::string text);
  asio::awaitable<void> handle_submission(::tamsu::tui::events::TuiSubmission submission,
                                          SubmissionReceiver& submissions);
  void present_approval_request(PendingApprovalRequest request);
  // A row picked in one of the controller's menus, by the menu's id. The
  // receiver goes on to the operations that wait for the user.
  asio::awaitable<void> handle_menu_selection(std::string menu_id, std::string value, SubmissionReceiver& submissions);
  asio::awaitable<void> handle_manual_compaction_event(ManualCompactionEvent event);

  // Models and settings ---------------------------------------------------------
  // Applies the model at once, or asks for its credential first when its
  // provider has several ("model-auth").
  void select_model_with_auth(provider::Model model, std::optional<core::ThinkingLevel> requested);
  // Makes the model current with the credential (resolved when none), sets
  // the effective thinking level and shows "Model: ...".
  void apply_model_selection_with_auth(provider::Model model, std::optional<core::ThinkingLevel> requested,
                                       std::optional<runtime::login::ResolvedProviderAuth> auth);
  // After a sign-in to the provider: switches to its preferred usable model
  // and gives its "provider/id"; none when the provider has none.
  std::optional<std::string> maybe_switch_to_preferred_post_login_model(std::string_view provider);
  // Asks every provider with a credential for the models it serves (the
  // lists "/model" offers beside the catalogue's).
  asio::awaitable<void> refresh_live_model_lists();
  void select_model_from_menu(const std::string& value);
  void select_model_provider(const std::string& provider);
  void select_model_auth(const std::string& value);
  void open_setting_values_menu(std::string_view setting_id);
  asio::awaitable<void> apply_setting_value(std::string setting_id, std::string value);

  // Sessions ----------------------------------------------------------------------
  // Switches to the stored session; refused while a turn runs.
  asio::awaitable<void> resume_session(std::string session_id);

  // Pending questions ---------------------------------------------------------
  // A question the controller asked (branch-summary instructions, an API
  // key, a GitHub Enterprise host, an extension's prompt) takes the next
  // submitted text (trimmed) before anything else, during a turn as outside
  // one: true when one took it. The answer is never queued, shown as a
  // prompt, logged or stored in the session.
  asio::awaitable<bool> answer_pending_question(const std::string& text, SubmissionReceiver& submissions);
  // Whether such a question waits for its answer (Esc then cancels it).
  bool has_pending_question() const;

  // Sign-in and sign-out ----------------------------------------------------------
  void open_login_method_menu(const std::string& provider);
  // Opens "login-auth-option" when the provider has credentials of the method.
  bool maybe_open_login_auth_option_menu(const std::string& provider, runtime::login::ProviderAuthMethod method);
  void begin_api_key_login(const std::string& provider);
  void begin_copilot_enterprise_login();
  // Throws when the host cannot be read or stored; nothing is sent then.
  void finish_copilot_host_setup(const std::string& input);
  // Runs until the sign-in ended, failed or was cancelled; only it reads the
  // submissions meanwhile.
  asio::awaitable<void> begin_oauth_login(std::string provider, SubmissionReceiver& submissions);
  // Whether the provider was the current model's (then the session uses the credential).
  bool apply_selected_auth_to_current_session(const std::string& provider, runtime::login::ResolvedProviderAuth auth);
  bool clear_current_auth_for_provider(const std::string& provider);
  void normalize_current_thinking();
  // The rows of the sign-in menus.
  asio::awaitable<void> select_login_method(const std::string& value, SubmissionReceiver& submissions);
  asio::awaitable<void> select_login_auth_option(const std::string& value, SubmissionReceiver& submissions);
  void select_logout_provider(const std::string& provider);

  // Session tree -----------------------------------------------------------------
  void open_tree_summary_menu(std::string entry_id);
  asio::awaitable<void> handle_tree_navigate(std::string entry_id);
  asio::awaitable<void> handle_fork_from_entry(std::string entry_id);
  // A row of the "tree-summary" menu: no summary, a summary, or custom instructions first.
  asio::awaitable<void> handle_tree_summary_selection(std::string value, SubmissionReceiver& submissions);
  // Reads the submissions itself until the navigation ends: Esc cancels it.
  asio::awaitable<void> summarize_tree_navigation(std::string target_id, std::optional<std::string> instructions,
                                                  bool replace, SubmissionReceiver& submissions);
  // Starts a manual compaction in a task of its own, which reports on
  // `compaction_events_tx`; queued while a turn or a compaction runs.
  asio::awaitable<void> handle_compact_command(std::optional<std::string> instructions);
  asio::awaitable<void> on_resource_tick(SubmissionReceiver& submissions);

  // Resources: plugin commands, skills, shaped agents, reload and install --------
  // A text naming a registered plugin command, or a prompt's answer; its
  // failures become the "Extension command error: " note.
  asio::awaitable<void> execute_extension_command_text(std::string text);
  // True when an extension prompt was pending: the text answered or cancelled it.
  asio::awaitable<bool> answer_extension_prompt(std::string_view text);
  asio::awaitable<void> handle_extension_menu_selection(const std::string& menu_id, const std::string& value);
  asio::awaitable<void> apply_skill_disable(std::string name, bool disable);
  void activate_saved_shape_agent(std::string_view agent_id, const std::optional<std::string>& note);
  // Rebuilds the plugin host, tools, skills and prompts in place; a failed
  // rebuild keeps (and wakes again) the previous plugin host.
  asio::awaitable<void> reload_runtime_resources();
  asio::awaitable<void> install_and_reload_package(std::string source, bool local);

  // The shared local slash commands. Those that visit the store leave the
  // visit in `slash_followup_`, which the submission awaits right after.
  void slash_copy() override;
  void slash_fork() override;
  void slash_help() override;
  void slash_name(std::optional<std::string> name) override;
  void slash_tree() override;
  void slash_image(std::string path) override;
  void slash_login() override;
  void slash_export(std::optional<std::string> path) override;
  void slash_import(std::optional<std::string> path) override;
  void slash_logout() override;
  void slash_reload() override;
  void slash_resume() override;
  void slash_compact(std::optional<std::string> instructions) override;
  void slash_hotkeys() override;
  void slash_settings() override;
  void slash_new_session() override;
  void slash_model_select(std::optional<std::string> name) override;
  void slash_session_info() override;
  void request_quit() override;

  // State (owned by the run loop) ------------------------------------------------
  core::agent_session_runtime::AgentSessionRuntimeHost runtime_host;
  runtime::session_bootstrap::SessionRuntimeSetup setup;
  runtime::session_bootstrap::SessionUiOptions ui_options;
  std::shared_ptr<const ::tamsu::tui::ContentRenderer> renderer;

  std::deque<QueuedPrompt> queued_prompts;
  std::vector<PendingImage> pending_images;
  std::optional<std::string> status_text;
  core::CancellationToken turn_token;
  bool turn_active = false;
  // What the UI was last told: a turn runs (set as one starts, cleared once
  // the controller is idle, so queued turns run under one).
  bool turn_running_shown = false;
  bool auto_compacting = false;
  bool compacting = false;
  std::optional<core::CancellationToken> operation_token;
  std::uint64_t compaction_generation = 0;

  ToolApprovals approvals;
  std::optional<std::string> tree_summary_target;
  std::optional<std::string> tree_summary_instructions_target;
  std::optional<std::string> pending_api_key_provider;
  bool copilot_host_pending = false;
  std::optional<menus::PendingLoginProvider> pending_login_provider;
  // The plugin command's prompt waiting for an answer, and its open menus.
  menus::ExtensionCommandState extension_commands;
  // The query of an open "model-provider" menu; the model of an open "model-auth" menu.
  std::optional<std::string> model_query;
  std::optional<menus::PendingModel> pending_model;
  // The lists the providers served at the last "/model", and where the known
  // providers' lists are asked for.
  std::vector<runtime::live_models::ProviderLiveModels> live_model_lists;
  runtime::live_models::LiveModelOrigins model_list_origins;

  CommandSender ui_tx;
  ApprovalRequestReceiver approval_rx;
  core::async::UnboundedSender<ManualCompactionEvent> compaction_events_tx;
  core::async::UnboundedReceiver<ManualCompactionEvent> compaction_events_rx;
  ResourceWatchState resource_watch;
  bool stop = false;
  std::uint8_t color_theme = 5;
  // Whether the session row exists in the store (made on the first prompt).
  bool session_row_created = false;
  // The branch git named last (none outside a checkout, or when git failed).
  std::optional<std::string> git_branch;

  // Limits, shortened by tests.
  std::chrono::milliseconds turn_join_limit{5000};
  std::chrono::milliseconds resource_watch_period{1000};
  std::chrono::milliseconds extension_command_limit{program::kExtensionCommandTimeLimit};
  // Where turn tasks run: the runtime's workers (the controller's own
  // executor when unset).
  std::optional<asio::any_io_executor> turn_executor;
  // The device sign-in's clock and waits between polls.
  runtime::oauth::DevicePollClock sign_in_device_clock = runtime::oauth::DevicePollClock::system();
  // Whether the start-up spawns the update check.
  bool spawn_update_check = true;

 private:
  asio::awaitable<bool> handle_submission_during_active_turn(
      std::optional<::tamsu::tui::events::TuiSubmission> submission, bool& interrupted,
      SubmissionReceiver& submissions);
  asio::awaitable<void> drain_pending_turn_events(runtime::turn_runner::TurnEventReceiver& events,
                                                  bool& context_overflow);
  asio::awaitable<void> finalize_completed_turn(std::optional<runtime::turn_runner::TurnConfig> config,
                                                std::optional<std::string> turn_error, bool interrupted,
                                                bool context_overflow);
  asio::awaitable<void> start_turn_for(std::string text, bool hidden, bool warn_images, SubmissionReceiver& submissions,
                                       bool drawn);
  void edit_queued();
  // The setup's model, recorded in the agent session and its runtime.
  void record_current_model();
  // Nothing queued, pending or running is carried into another session.
  void leave_current_session();
  // Sets the status and says true while a turn runs.
  bool refuse_tree_move_during_turn();
  void handle_cancel();
  void answer_api_key(const std::string& provider, const std::string& text);
  asio::awaitable<void> answer_copilot_host(const std::string& text, SubmissionReceiver& submissions);
  // The name of the model switched to after a sign-in, if any.
  std::optional<std::string> switch_model_after_sign_in(const std::string& provider);
  std::string cwd() const;
  menus::ModelCandidates model_candidates() const;

  static asio::awaitable<void> read_git_branch(std::shared_ptr<GitBranchRead> read, std::string directory);

  // The store visits of the slash commands.
  asio::awaitable<void> copy_last_answer();
  asio::awaitable<void> open_fork_menu();
  asio::awaitable<void> open_tree_menu();
  asio::awaitable<void> rename_session(std::string name);
  asio::awaitable<void> open_resume_menu();
  asio::awaitable<void> export_current_session(std::optional<std::string> path);
  asio::awaitable<void> show_session_info();

  // The figures of a session with nothing stored yet, set without a visit.
  void forget_footer_figures();

  struct StartRead;
  std::shared_ptr<StartRead> start_read_;
  // One visit of `setup.conn` at a time, from whichever task.
  std::shared_ptr<tools::AsyncGate> store_permit_;
  std::optional<asio::awaitable<void>> slash_followup_;
  std::unique_ptr<FooterCache> footer_cache_;
  std::unique_ptr<FooterFigures> footer_figures_;
  // The executor `run` runs on.
  std::optional<asio::any_io_executor> executor_;
  std::shared_ptr<GitBranchRead> git_read_;
};

// The whole terminal client: prepares the session runtime, then runs the UI
// driver and the controller until both have ended. A failure of the UI
// driver is the result; otherwise the controller's is.
asio::awaitable<void> run_tui_entry(runtime::session_bootstrap::SessionBootstrapOptions options,
                                    std::shared_ptr<const ::tamsu::tui::ContentRenderer> renderer);

}  // namespace tamsu::cli::client
