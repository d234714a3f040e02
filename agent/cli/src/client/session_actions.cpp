// The controller's session commands: "/new", "/resume" with the switch to a
// stored session, "/name" and "/copy". Switching sessions waits for no turn:
// while one runs the switch is refused, so the running turn never writes one
// session while the view shows another.

#include <fmt/format.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/menus/local_commands.hpp"
#include "tamsu/cli/client/session_db.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/credentials/sources.hpp"
#include "tamsu/runtime/model_resolution.hpp"
#include "tamsu/runtime/session_bootstrap/session_auth.hpp"
#include "tamsu/runtime/settings_view.hpp"
#include "tamsu/session/context.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::cli::client {

namespace {

namespace cmd = ::tamsu::tui::events::cmd;
using ::tamsu::tui::events::TuiNoteKind;

constexpr std::string_view kTurnRunning = "Cannot change sessions while a turn is running";

}  // namespace

// Drops what belongs to the session being left, so that a queued prompt, an open question or an
// attached image cannot land in the next one. It touches neither setup nor the transcript; the
// callers change those themselves and have already refused while a turn runs.
void TuiController::leave_current_session() {
  core::agent_session::clear_queue(runtime_host.handle.session);
  queued_prompts.clear();
  tree_summary_target.reset();
  tree_summary_instructions_target.reset();
  model_query.reset();
  pending_model.reset();
  pending_login_provider.reset();
  pending_images.clear();
  status_text.reset();
  // A manual compaction still running reports an older generation, which is ignored.
  compacting = false;
  // If the compaction was started as generation 4, the counter now stands at 5 and its late report
  // no longer matches.
  ++compaction_generation;
  // The member is emptied before cancel() runs, so code that reacts to the cancellation finds no
  // operation in progress.
  if (auto token = std::move(operation_token)) {
    operation_token.reset();
    token->cancel();
  }
}

void TuiController::slash_new_session() {
  if (turn_active) {
    set_status(std::string(kTurnRunning));
    return;
  }
  setup.session_id = session::generate_uuid();
  // With the flag down, the row is created only when something is first written. A new session
  // that is left unused therefore adds no row to the store.
  session_row_created = false;
  leave_current_session();
  send_command(cmd::SetBusy{false});
  send_command(cmd::ReplaceTranscript{});
  send_command(cmd::SetInput{""});
  // Nothing of the new session is stored yet: nothing to read.
  forget_footer_figures();
  publish_footer();
  refresh_git_branch();
  note(TuiNoteKind::Status, "New session started");
}

// Asio awaitables are lazy, so this only builds the coroutine. The menu is read and opened once
// slash_followup_ is awaited.
void TuiController::slash_resume() { slash_followup_.emplace(open_resume_menu()); }

asio::awaitable<void> TuiController::open_resume_menu() {
  auto read = [dir = cwd()](session::sqlite::Connection& conn) {
    std::vector<::tamsu::tui::events::SelectItem> items;
    for (const auto& row : session::list_sessions(conn, dir)) {
      // An unnamed session is labelled with the first eight characters of its id. The item's value
      // is the full id, which is what resume_session needs.
      std::string label = row.name ? *row.name : row.session_id.substr(0, 8);
      items.push_back({std::move(label), row.session_id,
                       fmt::format("{} entries • {}", row.entry_count, session_activity_label(conn, row))});
    }
    return items;
  };
  auto items = co_await with_store(std::move(read));
  if (items.empty()) {
    set_status("No sessions found in this directory.");
    co_return;
  }
  send_command(cmd::OpenSelectMenu{"resume-session", "Resume session", std::move(items), std::nullopt});
}

// The refusals come first, so a running turn or a missing row leaves the current session
// untouched. After the switch the order is model, thinking level, then transcript and footer.
asio::awaitable<void> TuiController::resume_session(std::string session_id) {
  if (turn_active) {
    set_status(std::string(kTurnRunning));
    co_return;
  }
  // A row picked from a stale menu may be gone; switching to it would leave
  // the next prompt without a session row.
  auto find = [id = session_id](session::sqlite::Connection& conn) {
    return session::get_session(conn, id).has_value();
  };
  if (!co_await with_store(std::move(find))) {
    set_status(fmt::format("Session not found: {}", session_id));
    co_return;
  }
  setup.session_id = std::move(session_id);
  // The lookup has just found the row, so the first write must not try to create it again.
  session_row_created = true;
  leave_current_session();
  send_command(cmd::SetBusy{false});
  set_status("Resuming session...");
  send_command(cmd::SetBusy{true});
  // Lets the UI draw the status before the session is read.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);

  const auto settings = runtime::load_runtime_settings(cwd());
  // Both values come from a single visit to the store, and each may be missing without the other.
  struct Stored {
    std::optional<session::ModelInfo> model;
    std::optional<core::ThinkingLevel> level;
  };
  auto read = [id = setup.session_id](session::sqlite::Connection& conn) {
    Stored stored;
    try {
      stored.model = session::build_context(conn, id).model;
    } catch (const std::exception&) {
      // Without a readable context the session keeps the current model.
    }
    // This read has its own try block, so a context that cannot be read does not also cost the
    // session its stored thinking level.
    try {
      stored.level = session::active_path_explicit_thinking_level(conn, id);
    } catch (const std::exception&) {
    }
    return stored;
  };
  const auto stored = co_await with_store(std::move(read));
  const auto& stored_model = stored.model;
  if (stored_model) {
    // Custom and cached models are added before the lookup, so that a stored model known only from
    // those sources can be resolved.
    provider::ModelRegistry registry;
    registry.load_custom_models(settings);
    runtime::login::add_cached_github_copilot_models(registry);
    auto model = runtime::resolve_or_synthesize_model_with_settings(registry, settings, stored_model->provider,
                                                                    stored_model->model_id);
    runtime::session_bootstrap::switch_setup_model(setup, settings, model, std::nullopt);
    record_current_model();
  }

  std::optional<core::ThinkingLevel> level = stored.level;
  // The level stored on the session's path wins, then the default from the settings, then Medium.
  // A default that does not parse also ends as Medium. Normalizing takes setup, so it has to come
  // after the model switch.
  if (!level && settings.default_thinking) level = core::parse_thinking_level(*settings.default_thinking);
  const auto effective =
      runtime::session_bootstrap::normalize_setup_thinking(setup, level.value_or(core::ThinkingLevel::Medium));
  core::agent_session::set_thinking_level(runtime_host.handle.session, effective);

  // The exception is held back so that the busy state is cleared on both paths before the error
  // travels on.
  std::exception_ptr failed;
  try {
    co_await rebuild_current_transcript();
    send_command(cmd::SetInput{""});
    co_await refresh_footer();
    refresh_git_branch();
  } catch (...) {
    failed = std::current_exception();
  }
  send_command(cmd::SetBusy{false});
  if (failed) {
    set_status("Resume failed");
    std::rethrow_exception(failed);
  }
  set_status("Resumed session");
}

void TuiController::slash_name(std::optional<std::string> name) {
  if (!name) {
    set_status("Usage: /name <session name>");
    return;
  }
  slash_followup_.emplace(rename_session(std::move(*name)));
}

// The write goes through with_session_row because a session fresh from "/new" may have no row to
// name yet. The name is copied into the job since the status text still needs it.
asio::awaitable<void> TuiController::rename_session(std::string name) {
  auto write = [id = setup.session_id, name](session::sqlite::Connection& conn) {
    session::set_session_name(conn, id, name);
  };
  co_await with_session_row(std::move(write));
  co_await refresh_footer();
  set_status(fmt::format("Session name: {}", name));
}

void TuiController::slash_copy() { slash_followup_.emplace(copy_last_answer()); }

// The answer comes from the stored context of the session, not from what the screen shows. The
// messages are copied out of their pointers because last_assistant_text works on a plain vector of
// values.
asio::awaitable<void> TuiController::copy_last_answer() {
  auto read = [id = setup.session_id](session::sqlite::Connection& conn) {
    const auto context = session::build_context(conn, id);
    std::vector<core::types::AgentMessage> messages;
    messages.reserve(context.messages.size());
    for (const auto& m : context.messages) messages.push_back(*m);
    return menus::last_assistant_text(messages);
  };
  auto text = co_await with_store(std::move(read));
  if (!text) {
    set_status("No assistant messages to copy");
    co_return;
  }
  send_command(cmd::CopyToClipboard{std::move(*text)});
  set_status("Copied last assistant message to clipboard");
}

}  // namespace tamsu::cli::client
