// The controller's run loop and the terminal client's entry: the start-up
// order, the four-source wait (submissions, approvals, manual-compaction
// events, the settings watch), and the UI driver and controller run side by
// side until both have ended.

#include <unistd.h>

#include <array>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/cli/client/trust_question.hpp"
#include "tamsu/cli/program/exit_status.hpp"
#include "tamsu/cli/update_check.hpp"
#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/core/settings/settings.hpp"
#include "tamsu/core/storage/config.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/tui/runtime/driver.hpp"
#include "tamsu/tui/terminal/terminal.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
using ::tamsu::tui::events::TuiNoteKind;
using ::tamsu::tui::events::TuiSubmission;
using Clock = std::chrono::steady_clock;

std::optional<std::uint8_t> theme_index(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"pink", "lavender", "ocean", "mint", "sunset", "slate"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> TuiController::on_resource_tick(SubmissionReceiver&) {
  auto now = ResourceWatchState::capture(cwd());
  // The controller's own saves re-read the state right after writing, so any
  // difference here was made outside, however soon after a save it came.
  if (now == resource_watch) co_return;
  // Seen again by a later tick once the turn is over.
  if (turn_active) co_return;
  // The reload stores the state it finds; a failed one is retried on the next change.
  resource_watch = now;
  try {
    co_await reload_runtime_resources();
  } catch (...) {
    report_error("auto reload", std::current_exception());
    co_return;
  }
  set_status("Detected package/settings change and reloaded resources");
}

struct TuiController::StartRead {
  std::optional<session::SessionRow> row;
  std::vector<session::EntryRef> path;
  std::exception_ptr failure;
};

asio::awaitable<void> TuiController::read_start() {
  auto read = std::make_shared<StartRead>();
  try {
    co_await refresh_footer(false);
    auto visit = [id = setup.session_id](session::sqlite::Connection& conn) {
      return std::make_pair(session::get_session(conn, id), session::active_path(conn, id));
    };
    std::tie(read->row, read->path) = co_await with_store(std::move(visit));
  } catch (...) {
    read->failure = std::current_exception();
  }
  start_read_ = std::move(read);
}

asio::awaitable<void> TuiController::run(SubmissionReceiver submissions) {
  if (!start_read_) co_await read_start();
  const auto started = std::exchange(start_read_, nullptr);
  if (started->failure) std::rethrow_exception(started->failure);
  auto executor = co_await asio::this_coro::executor;
  executor_ = executor;
  refresh_git_branch();
  const auto settings = core::settings::Settings::load_global();
  if (settings.color_theme) {
    if (auto index = theme_index(*settings.color_theme)) {
      color_theme = *index;
      send_command(cmd::SetColorTheme{static_cast<::tamsu::tui::ColorTheme>(*index)});
    }
  }
  // Nothing is awaited from here to the first transcript.
  publish_footer();
  const auto& row = started->row;
  session_row_created = session_row_created || row.has_value();
  {
    auto [transcript, states] = build_tui_transcript(started->path, *renderer);
    send_command(cmd::ReplaceTranscriptWithToolStates{std::move(transcript), std::move(states)});
    // The path is read once; a long one is not held for the whole session.
    std::vector<session::EntryRef>().swap(started->path);
  }
  if (!row || row->entry_count == 0) show_startup_resources();

  if (spawn_update_check) {
    update_check::spawn_update_check_notice_task(executor, cwd(), [tx = ui_tx](std::string text) {
      tx.send(cmd::Note{std::move(text), TuiNoteKind::Highlight});
    });
  }

  std::vector<std::string> start_messages;
  if (ui_options.initial_message) start_messages.push_back(std::move(*ui_options.initial_message));
  ui_options.initial_message.reset();
  for (auto& m : ui_options.queued_messages) start_messages.push_back(std::move(m));
  ui_options.queued_messages.clear();
  for (auto& message : start_messages) {
    try {
      co_await handle_submitted_text(std::move(message), submissions);
    } catch (...) {
      report_error("initial message", std::current_exception());
    }
  }

  // The settings watch: first tick at once, missed ticks skipped.
  core::async::Deadline tick{Clock::now()};
  core::async::FanIn sources(submissions, approval_rx, compaction_events_rx, tick);
  while (!stop) {
    // Whatever ran last (a turn and the queue after it) is over.
    if (!turn_active) set_turn_running(false);
    auto picked = co_await sources.next();
    switch (picked.index()) {
      case 0: {
        auto& submission = std::get<0>(picked);
        if (!submission) {
          turn_token.cancel();
          co_return;
        }
        co_await handle_submission(std::move(*submission), submissions);
        break;
      }
      case 1:
        if (auto& request = std::get<1>(picked)) present_approval_request(std::move(*request));
        break;
      case 2:
        if (auto& event = std::get<2>(picked)) {
          co_await handle_manual_compaction_event(std::move(*event));
          if (!queued_prompts.empty() && !compacting && !turn_active) {
            try {
              co_await drain_queued_prompts(submissions);
            } catch (...) {
              report_error("manual compaction", std::current_exception());
            }
          }
        }
        break;
      default: {
        const auto now = Clock::now();
        while (*tick.at <= now) *tick.at += resource_watch_period;
        co_await on_resource_tick(submissions);
      }
    }
  }
}

asio::awaitable<void> run_tui_entry(runtime::session_bootstrap::SessionBootstrapOptions options,
                                    std::shared_ptr<const ::tamsu::tui::ContentRenderer> renderer) {
  const auto cwd = std::filesystem::current_path().string();
  // Before anything of the project is installed or started. Without a
  // terminal to ask on, the project's items stay held back.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) ask_project_trust(cwd, std::cin, std::cout);
  options.cwd = cwd;
  auto prepared = co_await runtime::session_bootstrap::prepare_session_runtime(std::move(options));

  auto slash_items = build_dynamic_slash_items(prepared.host.bootstrap);
  TuiConfigInputs inputs;
  inputs.cwd = prepared.setup.tool_context.cwd.empty() ? cwd : prepared.setup.tool_context.cwd;
  inputs.prompt_label = prepared.ui.system_prompt_label;
  inputs.provider = prepared.setup.model.provider;
  inputs.model_id = prepared.setup.model.id;
  inputs.context_window = prepared.setup.model.context_window;
  inputs.auth = prepared.setup.auth;
  inputs.thinking = prepared.setup.thinking_level;
  inputs.policy = prepared.setup.tool_context.execution_policy;
  auto config = build_tui_config(inputs, std::move(slash_items));

  auto [commands_tx, commands_rx] = core::async::make_unbounded_channel<::tamsu::tui::events::TuiCommand>();
  auto [submissions_tx, submissions_rx] = core::async::make_unbounded_channel<TuiSubmission>();
  auto [approvals_tx, approvals_rx] = core::async::make_unbounded_channel<PendingApprovalRequest>();
  prepared.setup.tool_context.tool_approval = make_tool_approval_callback(std::move(approvals_tx));

  const auto storage = prepared.setup.storage;
  auto controller =
      std::make_unique<TuiController>(std::move(prepared.host), std::move(prepared.ui), std::move(prepared.setup),
                                      commands_tx, std::move(approvals_rx), renderer);
  co_await controller->read_start();
  // Turns run on workers of their own, one strand per client.
  asio::thread_pool workers(2);
  controller->turn_executor = asio::make_strand(workers.get_executor());

  auto executor = co_await asio::this_coro::executor;
  auto controller_task = [](std::unique_ptr<TuiController> c, SubmissionReceiver submissions,
                            CommandSender notes) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await c->run(std::move(submissions));
    } catch (...) {
      failure = std::current_exception();
    }
    c.reset();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        notes.send(cmd::Note{e.what(), TuiNoteKind::Error});
      }
      std::rethrow_exception(failure);
    }
  };
  // Both run to their end; each reports on its own slot.
  auto [ended_tx, ended_rx] = core::async::make_unbounded_channel<std::pair<int, std::exception_ptr>>();
  auto report = [](core::async::UnboundedSender<std::pair<int, std::exception_ptr>> tx, int which) {
    return [tx = std::move(tx), which](std::exception_ptr e) { tx.send({which, e}); };
  };
  asio::co_spawn(
      executor,
      ::tamsu::tui::runtime::run_with_channels(std::move(config), std::move(commands_rx), std::move(submissions_tx),
                                               renderer, core::config::preferred_tui_debug_log_path(storage)),
      report(ended_tx, 0));
  asio::co_spawn(executor, controller_task(std::move(controller), std::move(submissions_rx), commands_tx),
                 report(ended_tx, 1));
  { auto drop = std::move(commands_tx); }
  { auto drop = std::move(ended_tx); }
  std::exception_ptr ui_error, controller_error;
  for (int i = 0; i < 2; ++i) {
    auto ended = co_await ended_rx.receive();
    if (!ended) break;
    (ended->first == 0 ? ui_error : controller_error) = ended->second;
  }
  workers.join();
  // The terminal was restored in the signal's handler and the turn (with its
  // command) has ended by now: the status tells which signal ended the client.
  if (auto signal = ::tamsu::tui::terminal::termination_signal()) throw program::ReportedFailure{128 + *signal};
  if (ui_error) std::rethrow_exception(ui_error);
  if (controller_error) std::rethrow_exception(controller_error);
}

}  // namespace tamsu::cli::client
