// What the user submits: the pending questions first, then the client's own
// commands, then the shared local slash commands, and otherwise a prompt
// (queued while a turn or a compaction runs).

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "answers.hpp"
#include "not_available.hpp"
#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/local_commands.hpp"
#include "tamsu/cli/client/session_db.hpp"
#include "tamsu/cli/update_check.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/input_files.hpp"
#include "tamsu/runtime/session_info.hpp"
#include "tamsu/runtime/session_texts.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
namespace sub = ::tamsu::tui::events::sub;
using ::tamsu::tui::events::TuiNoteKind;

// The word, alone or followed by white space.
bool is_command_word(std::string_view t, std::string_view word) {
  if (!t.starts_with(word)) return false;
  if (t.size() == word.size()) return true;
  // Decodes the character after the word, so "/skill list" matches (a space follows) while
  // "/skills" does not and can go on to the later handlers.
  std::size_t i = word.size();
  return core::text::is_white_space(core::text::next_char(t, i));
}

std::string rest_after(std::string_view t, std::string_view word) {
  return std::string(core::text::trim(t.substr(word.size())));
}

const char* const kSkillHelp[] = {
    "/skill — manage which skills are loaded this session",
    "",
    "  /skill                  Show this help",
    "  /skill list             Show loaded skills and any disabled ones",
    "  /skill disable <name>   Disable a skill (source file is kept; it just won't load)",
    "  /skill enable  <name>   Re-enable a previously disabled skill",
    "",
    "The disabled list is persisted to global settings and applied on /reload.",
};

}  // namespace

// Returns true when the text was used up as an answer, and the caller must then stop. The first
// open question in this order wins, and the extension prompt gets the text only when the three
// before it are closed.
asio::awaitable<bool> TuiController::answer_pending_question(const std::string& t, SubmissionReceiver& submissions) {
  if (tree_summary_instructions_target) {
    // The target is moved out and the slot reset before the first await, so text submitted during
    // the summary cannot be taken as instructions a second time.
    auto target = std::move(*tree_summary_instructions_target);
    tree_summary_instructions_target.reset();
    send_command(cmd::SetInput{""});
    if (is_cancel_text(t)) {
      set_status("Tree navigation cancelled");
      // Typing a cancel word goes one step back, to the summary menu with the same target. The
      // Cancel submission in handle_cancel drops the navigation altogether.
      open_tree_summary_menu(std::move(target));
      co_return true;
    }
    std::optional<std::string> instructions = t;
    co_await summarize_tree_navigation(std::move(target), std::move(instructions), true, submissions);
    co_return true;
  }
  if (pending_api_key_provider) {
    auto provider = std::move(*pending_api_key_provider);
    pending_api_key_provider.reset();
    answer_api_key(provider, t);
    co_return true;
  }
  if (copilot_host_pending) {
    // The flag stays set here on purpose: after a rejected host the next text must come back to
    // this branch.
    co_await answer_copilot_host(t, submissions);
    co_return true;
  }
  co_return co_await answer_extension_prompt(t);
}

// Covers the same four questions that answer_pending_question can answer. pending_login_provider
// is left out because it waits for a menu choice, not for typed text.
bool TuiController::has_pending_question() const {
  return tree_summary_instructions_target || pending_api_key_provider || copilot_host_pending ||
         extension_commands.pending_prompt;
}

asio::awaitable<void> TuiController::handle_submitted_text(std::string text, SubmissionReceiver& submissions,
                                                           bool drawn) {
  const auto t = std::string(core::text::trim(text));
  // Runs before the checks for "/" and for empty text, so an open question receives even an empty
  // answer.
  if (co_await answer_pending_question(t, submissions)) co_return;

  // Ordinary text.
  if (t == "/") co_return;
  // Empty text still goes on when images are attached, since the images alone can make a prompt.
  if (t.empty() && pending_images.empty()) co_return;
  // Tested before any command is looked at, so during a compaction slash commands are queued too,
  // as the text that was typed.
  if (compacting) {
    queued_prompts.push_back(QueuedPrompt{false, t, drawn});
    publish_status();
    co_return;
  }
  if (co_await handle_local_submission(t)) {
    // A command may have been submitted while older prompts were waiting. If it left nothing
    // running, they are sent now.
    if (!turn_active && !compacting && !queued_prompts.empty()) co_await drain_queued_prompts(submissions);
    co_return;
  }

  auto expanded = runtime::input_files::expand_at_file_references(t, cwd(), setup.tool_context.execution_policy);
  for (auto& warning : expanded.warnings) note(TuiNoteKind::Warning, std::move(warning));
  if (!expanded.image_paths.empty()) {
    std::vector<std::string> paths;
    for (const auto& p : expanded.image_paths) paths.push_back(p.string());
    attach_images_from_paths(paths);
  }
  // By now the file references are expanded and their images attached, so this entry holds the
  // expanded text, unlike one queued during a compaction.
  if (turn_active) {
    queued_prompts.push_back(QueuedPrompt{false, std::move(expanded.text), drawn});
    publish_status();
    co_return;
  }
  try {
    co_await dispatch_prompt(std::move(expanded.text), submissions, drawn);
  } catch (...) {
    // After a failed dispatch turn_active must not stay set, or every later prompt would be queued
    // behind a turn that does not run. The queue is not drained on this path.
    report_error("prompt dispatch", std::current_exception());
    turn_active = false;
    publish_status();
    co_return;
  }
  try {
    co_await drain_queued_prompts(submissions);
  } catch (...) {
    report_error("drain queued", std::current_exception());
    turn_active = false;
    publish_status();
  }
}

// Returns false only when the shared dispatcher does not know the text, and the caller then treats
// it as a prompt. The commands tested first need an await or the controller's own state, and they
// win over extension and shared commands of the same name.
asio::awaitable<bool> TuiController::handle_local_submission(std::string text) {
  const std::string_view t = text;
  if (t == "/compact" || t.starts_with("/compact ")) {
    if (turn_active || compacting) {
      queued_prompts.push_back(QueuedPrompt{false, std::string(t)});
      set_status(compacting ? "Queued /compact to run after the current compaction"
                            : "Queued /compact to run after the current turn");
      publish_status();
      co_return true;
    }
    auto rest = rest_after(t, "/compact");
    std::optional<std::string> instructions;
    if (!rest.empty()) instructions = std::move(rest);
    co_await handle_compact_command(std::move(instructions));
    co_return true;
  }
  if (t == "/reload") {
    // A finished reload replaces its "Reloading ..." status with the composed
    // line; a refused one keeps the status that says why.
    const bool reloads = !turn_active;
    co_await reload_runtime_resources();
    show_startup_resources();
    if (reloads) publish_status();
    co_return true;
  }
  if (t == "/update") {
    if (turn_active) {
      set_status("Cannot check for updates while a turn is running");
      co_return true;
    }
    set_status("Checking for updates...");
    auto outcome = co_await update_check::check_for_updates(cwd(), true);
    switch (outcome.kind) {
      case update_check::UpdateCheckOutcome::Kind::NotConfigured:
        set_status("Update check is not configured yet");
        break;
      case update_check::UpdateCheckOutcome::Kind::UpToDate: set_status("Already up to date (v0.0.18)"); break;
      case update_check::UpdateCheckOutcome::Kind::Available:
        note(TuiNoteKind::Highlight, update_check::build_update_available_note(*outcome.notice));
        set_status("Update available: " + outcome.notice->latest_version);
        break;
    }
    co_return true;
  }
  if (t.starts_with("/install")) {
    auto args = rest_after(t, "/install");
    // "/install --local ./pkg" gives the args "--local ./pkg", so `local` is true and the source
    // becomes "./pkg". Without the flag the args are the source as they stand.
    std::string source = args;
    const bool local = args.starts_with("-l ") || args.starts_with("--local ");
    if (local) source = rest_after(args, args.starts_with("-l ") ? "-l" : "--local");
    // Help comes before the turn check, so it can be read while a turn is running.
    if (source.empty() || source == "-h" || source == "--help") {
      note(TuiNoteKind::Status, install_help_text());
      co_return true;
    }
    if (turn_active) {
      set_status("Cannot install packages while a turn is running");
      co_return true;
    }
    co_await install_and_reload_package(std::move(source), local);
    co_return true;
  }
  if (is_command_word(t, "/skill")) {
    auto args = rest_after(t, "/skill");
    auto named = [&](std::string_view word) {
      return args.starts_with(word) && !core::text::is_blank(args.substr(word.size()));
    };
    if (args == "list" || args == "ls") {
      std::vector<std::string> lines{"Loaded skills:"};
      for (const auto& skill : runtime_host.bootstrap.skills) lines.push_back("  • " + skill.info.name);
      // The heading is the only line so far, so no skill is loaded.
      if (lines.size() == 1) lines.emplace_back("  (none)");
      lines.emplace_back("");
      lines.emplace_back("Disabled skills (source kept on disk):");
      // Read afresh from the merged settings, while the list above comes from the running
      // session's bootstrap. The two have different sources and need not change together.
      const auto disabled = core::settings::Settings::load_merged(cwd()).disabled_skills;
      for (const auto& name : disabled) lines.push_back("  • " + name);
      if (disabled.empty()) lines.emplace_back("  (none)");
      note(TuiNoteKind::Status, fmt::format("{}", fmt::join(lines, "\n")));
    } else if (named("disable ")) {
      // 8 is the length of "disable " and 7 that of "enable ", space included: "disable foo"
      // passes on "foo".
      co_await apply_skill_disable(args.substr(8), true);
    } else if (named("enable ")) {
      co_await apply_skill_disable(args.substr(7), false);
    } else {
      note(TuiNoteKind::Status, fmt::format("{}", fmt::join(kSkillHelp, "\n")));
    }
    co_return true;
  }
  // Extensions come after the commands above and before the shared ones, so a registered name can
  // take the place of a shared command but not of "/compact" or "/skill".
  if (setup.extensions && program::is_registered(*setup.extensions, t)) {
    co_await execute_extension_command_text(std::string(t));
    co_return true;
  }

  // The dispatcher below is a plain call that cannot await, so the model lists have to be fresh
  // before it runs.
  if (t == "/model" || t.starts_with("/model ")) co_await refresh_live_model_lists();
  // Cleared first so that a follow-up found after the dispatch can only come from this command.
  // slash_session_info and slash_export leave their work here for the await below.
  slash_followup_.reset();
  auto result = dispatch_local_slash_command(*this, t);
  if (slash_followup_) {
    // The command's store visit, whose failure is the command's.
    auto followup = std::move(*slash_followup_);
    slash_followup_.reset();
    try {
      co_await std::move(followup);
    } catch (...) {
      // Overwrites the dispatcher's result, so a failed follow-up is logged and shown just like a
      // failure of the command itself.
      result = LocalSlashResult{LocalSlashResult::Kind::Failed, std::current_exception()};
    }
  }
  switch (result.kind) {
    case LocalSlashResult::Kind::NotLocal: co_return false;
    case LocalSlashResult::Kind::Handled: co_return true;
    case LocalSlashResult::Kind::Failed: break;
  }
  std::string message;
  try {
    // Rethrown only to get at the text of the stored exception.
    std::rethrow_exception(result.error);
  } catch (const std::exception& e) {
    message = e.what();
  }
  spdlog::error("local command error: {}", message);
  note(TuiNoteKind::Error, "Command error: " + message);
  co_return true;
}

void TuiController::present_approval_request(PendingApprovalRequest request) {
  approvals.present(std::move(request), [this](auto c) { send_command(std::move(c)); });
}

// Moves the whole queue back into the input as one text: "a" and "b" become "a", a blank line and
// "b". The queue is emptied, so nothing is sent until the user submits the text again.
void TuiController::edit_queued() {
  if (queued_prompts.empty()) {
    set_status("No queued messages to edit");
    return;
  }
  std::string joined;
  for (const auto& prompt : queued_prompts) {
    if (!joined.empty()) joined += "\n\n";
    joined += prompt.text;
  }
  queued_prompts.clear();
  send_command(cmd::SetInput{std::move(joined)});
  publish_status();
}

// Undoes one thing per call, the first that is open: an unanswered question, then a login menu,
// and only then a running operation. Cancelling a question therefore leaves the operation running.
void TuiController::handle_cancel() {
  if (tree_summary_instructions_target) {
    tree_summary_instructions_target.reset();
    send_command(cmd::SetInput{""});
    set_status("Tree navigation cancelled");
    return;
  }
  if (pending_api_key_provider || copilot_host_pending) {
    if (pending_api_key_provider) {
      pending_api_key_provider.reset();
    } else {
      copilot_host_pending = false;
    }
    send_command(cmd::SetBusy{false});
    send_command(cmd::CloseAuthDialog{});
    send_command(cmd::SetInput{""});
    set_status("Authentication cancelled");
    return;
  }
  // Only a menu was open here, so there is no dialog to close and no busy state to lift.
  if (pending_login_provider) {
    pending_login_provider.reset();
    set_status("Authentication selection cancelled");
    return;
  }
  if (extension_commands.pending_prompt) {
    // Moved out before the reset, which destroys the prompt holding it.
    const auto title = std::move(extension_commands.pending_prompt->title);
    extension_commands.pending_prompt.reset();
    send_command(cmd::SetBusy{false});
    send_command(cmd::CloseAuthDialog{});
    send_command(cmd::SetInput{""});
    set_status("Cancelled " + title);
    return;
  }
  if (operation_token) {
    // The slot is emptied before the token is cancelled, so another cancel finds no operation and
    // falls through to the Ctrl+C hint.
    auto token = std::move(*operation_token);
    operation_token.reset();
    token.cancel();
    return;
  }
  set_status("press Ctrl+C to exit");
}

asio::awaitable<void> TuiController::handle_submission(::tamsu::tui::events::TuiSubmission submission,
                                                       SubmissionReceiver& submissions) {
  // An open approval takes every submission, text and Cancel included. Nothing else sees them
  // until it is decided.
  if (approvals.pending()) {
    approvals.handle_submission(submission, [this](auto c) { send_command(std::move(c)); });
    co_return;
  }
  try {
    if (auto* text = std::get_if<sub::Text>(&submission)) {
      co_await handle_submitted_text(std::move(text->text), submissions, text->drawn);
    } else if (auto* with_images = std::get_if<sub::TextWithImages>(&submission)) {
      // Attached before the text is handled, because handle_submitted_text drops empty text when
      // no images are pending.
      attach_images_from_paths(with_images->image_paths);
      co_await handle_submitted_text(std::move(with_images->text), submissions, with_images->drawn);
    } else if (auto* selection = std::get_if<sub::MenuSelection>(&submission)) {
      // Has its own handler so that a failed selection is reported and the queued prompts below
      // still get their turn.
      try {
        co_await handle_menu_selection(std::move(selection->menu_id), std::move(selection->value), submissions);
      } catch (...) {
        report_error("menu selection", std::current_exception());
      }
      if (!turn_active && !compacting && !queued_prompts.empty()) {
        try {
          co_await drain_queued_prompts(submissions);
        } catch (...) {
          report_error("drain queued", std::current_exception());
        }
      }
    } else if (std::holds_alternative<sub::Cancel>(submission)) {
      handle_cancel();
    } else if (std::holds_alternative<sub::EditQueued>(submission)) {
      edit_queued();
    }
    // A decision with no approval pending is ignored.
  } catch (...) {
    report_error("submission", std::current_exception());
  }
}

asio::awaitable<void> TuiController::handle_manual_compaction_event(ManualCompactionEvent event) {
  // The generation ties an event to the compaction that is current. A late event from an earlier
  // one must not clear the flags and token of its successor.
  if (event.generation != compaction_generation) co_return;
  // The running state is cleared before the first await and for each outcome, so a failure further
  // down cannot leave the client stuck in compacting.
  operation_token.reset();
  compacting = false;
  send_command(cmd::SetBusy{false});
  if (auto* done = std::get_if<ManualCompactionEvent::Done>(&event.result)) {
    std::exception_ptr failed;
    try {
      co_await rebuild_current_transcript();
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      report_error("manual compaction", failed);
      // The rebuild failed, so the completion status is not shown; `compacting` is already off.
      co_return;
    }
    co_await refresh_footer();
    set_status(fmt::format("Compaction complete • {} messages summarized • {} kept • {} tokens before",
                           done->messages_summarized, done->messages_kept, done->tokens_before));
    co_return;
  }
  const auto& error = std::get<std::string>(event.result);
  if (error == "Nothing to compact") {
    // The job runs on the blocking pool, so it carries its own copy of the session id instead of
    // reading `setup` from another thread.
    auto count_entries = [id = setup.session_id](session::sqlite::Connection& conn) {
      std::pair<std::uint64_t, std::size_t> counted{0, 0};
      auto entries = session::get_entries(conn, id);
      // Estimates one token per four units of payload size, rounded up for each entry: 10 gives
      // (10 + 3) / 4 = 3, 8 gives 2 and 0 gives 0.
      for (const auto& e : entries) counted.first += (e.payload.size() + 3) / 4;
      counted.second = entries.size();
      return counted;
    };
    std::pair<std::uint64_t, std::size_t> counted{0, 0};
    std::exception_ptr failed;
    try {
      counted = co_await with_store(std::move(count_entries));
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      report_error("manual compaction", failed);
      co_return;
    }
    const auto [estimate, count] = counted;
    publish_footer();
    note(TuiNoteKind::Status, fmt::format("Nothing to compact ({} estimated tokens, {} entries)", estimate, count));
    set_status("Nothing to compact");
    co_return;
  }
  std::string lower;
  // Lowers ASCII letters only and keeps other bytes as they are, so "Cancelled" and "CANCELED"
  // both contain "cancel" and end as a cancellation, not as an error note.
  for (char c : error) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  publish_footer();
  if (lower.find("cancel") != std::string::npos) {
    set_status("Compaction cancelled");
    co_return;
  }
  note(TuiNoteKind::Error, "Compaction failed: " + error);
  set_status("Compaction failed");
}

// Shared local slash commands ------------------------------------------------

void TuiController::slash_help() {
  auto lines = shared_slash_command_help_lines();
  note(TuiNoteKind::Status, fmt::format("{}", fmt::join(lines, "\n")));
}

// An asio awaitable does not start until it is awaited, so this returns at once.
// handle_local_submission runs the read when the dispatcher is done.
void TuiController::slash_session_info() { slash_followup_.emplace(show_session_info()); }

asio::awaitable<void> TuiController::show_session_info() {
  // Everything the summary needs is copied in, because the job runs off the loop thread while
  // `setup` may change there.
  auto read = [id = setup.session_id, provider = setup.model.provider, model = setup.model.id,
               thinking = setup.thinking_level, policy = setup.tool_context.execution_policy,
               auth = setup.auth](session::sqlite::Connection& conn) {
    return runtime::session_info::collect_session_info_summary(conn, id, provider, model, thinking, policy, auth);
  };
  const auto summary = co_await with_store(std::move(read));
  note(TuiNoteKind::Status, runtime::render_session_info_text(summary));
}

// Sets the flag and cancels the turn's token, but does not wait for the turn to end.
void TuiController::request_quit() {
  stop = true;
  turn_token.cancel();
}

void TuiController::slash_export(std::optional<std::string> path) {
  slash_followup_.emplace(export_current_session(std::move(path)));
}

asio::awaitable<void> TuiController::export_current_session(std::optional<std::string> path) {
  // Without a path the export goes to "session-export.jsonl".
  auto write = [id = setup.session_id, file = path.value_or("session-export.jsonl")](
                   session::sqlite::Connection& conn) { return export_session(conn, id, file); };
  std::string written;
  std::optional<std::string> failure;
  try {
    written = co_await with_store(std::move(write));
  } catch (const std::exception& e) {
    // Caught here so that the user reads "Export failed" and not the general "Command error" of
    // handle_local_submission; exceptions of other types still end up there.
    failure = e.what();
  }
  if (failure) {
    note(TuiNoteKind::Error, fmt::format("Export failed: {}", *failure));
    co_return;
  }
  set_status("Exported to: " + written);
}
// Only shows a status text; no session is read in.
void TuiController::slash_import(std::optional<std::string> path) { set_status(menus::import_status_text(path)); }
// handle_local_submission takes the exact text "/reload" before the shared dispatcher runs, and
// the real reload happens there.
void TuiController::slash_reload() { set_status(std::string(menus::kReloadNotSupported)); }
void TuiController::slash_hotkeys() {
  note(TuiNoteKind::Status, fmt::format("{}", fmt::join(menus::hotkey_lines(), "\n")));
}

}  // namespace tamsu::cli::client
