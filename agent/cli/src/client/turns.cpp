// Turn driving: a prompt is stored and run as a turn in a task of its own;
// its events become UI commands while approvals and submissions are served;
// the task is awaited with a time limit and the turn is finalized.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "store_visit.hpp"
#include "tamsu/cli/client/controller.hpp"
#include "tamsu/core/agent_session/prompting.hpp"
#include "tamsu/core/async/fan_in.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/runtime/request_options.hpp"
#include "tamsu/runtime/session_connections.hpp"
#include "tamsu/runtime/thinking.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"

namespace tamsu::cli::client {
namespace {

namespace cmd = ::tamsu::tui::events::cmd;
namespace sub = ::tamsu::tui::events::sub;
namespace ev = runtime::turn_runner::events;
using runtime::turn_runner::TurnEvent;
using ::tamsu::tui::events::TuiNoteKind;
using ::tamsu::tui::events::TuiSubmission;

using TurnDone = std::variant<TurnJoinCompleted, TurnJoinFailed>;
using DoneReceiver = core::async::UnboundedReceiver<TurnDone>;

// Everything is taken by value, so the detached coroutine holds its own data. Both catches turn an
// exception into a TurnJoinFailed, since asio::detached would drop it and the reason would be
// lost.
asio::awaitable<void> turn_task(runtime::turn_runner::TurnConfig config, runtime::turn_runner::TurnEventSender events,
                                std::string prompt, core::async::UnboundedSender<TurnDone> done) {
  try {
    // run_turn gives the config back with the result, so finalize_completed_turn can return its
    // tool registry to setup.
    auto [back, result] =
        co_await runtime::turn_runner::run_turn(std::move(config), std::move(events), std::move(prompt));
    done.send(TurnJoinCompleted{std::move(back), std::move(result)});
  } catch (const std::exception& e) {
    done.send(TurnJoinFailed{e.what()});
  } catch (...) {
    done.send(TurnJoinFailed{"unknown failure"});
  }
}

// An empty value means the channel closed with nothing sent. Making it a failure lets the waiting
// loops count on a TurnDone.
TurnDone done_or_lost(std::optional<TurnDone> done) {
  if (done) return std::move(*done);
  return TurnJoinFailed{"the turn task ended without a result"};
}

// Every Warning event counts as an overflow: it ends the streaming loop and makes
// finalize_completed_turn add its own warning. A Warning sent for another reason would be treated
// the same way.
bool is_context_overflow(const TurnEvent& event) { return std::holds_alternative<ev::Warning>(event); }

// What the screen shows of a streamed delta: it asks nothing of the store or
// of the controller's state, so it may go out from the stream's thread.
std::optional<::tamsu::tui::events::TuiCommand> delta_command(TurnEvent& event) {
  // The text is moved out only when a command is returned; on nullopt the event is untouched and
  // can still be handled in full.
  if (auto* text = std::get_if<ev::TextDelta>(&event)) return cmd::TextDelta{std::move(text->text)};
  if (auto* thinking = std::get_if<ev::ThinkingDelta>(&event)) return cmd::ThinkingDelta{std::move(thinking->text)};
  return std::nullopt;
}

// Stops the serve of idle sends when the turn's streaming ends.
struct IdleDeltasOff {
  // Held by reference, so the receiver must outlive this object. The destructor also covers the
  // case where an exception leaves the loop.
  runtime::turn_runner::TurnEventReceiver& events;
  ~IdleDeltasOff() { events.serve_idle_sends(nullptr); }
};

}  // namespace

// Turns one turn event into UI commands. The visitor is a plain lambda and cannot await, so it
// only notes in visit what has to be read from the store; the awaits follow after it.
asio::awaitable<void> TuiController::handle_turn_event(TurnEvent event) {
  // What the event asks of the store, visited once the event's commands are out.
  enum class Visit { None, Figures, Compacted } visit = Visit::None;
  if (auto delta = delta_command(event)) {
    send_command(std::move(*delta));
    co_return;
  }
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::RoundStart>) {
          send_command(cmd::TurnStarted{e.round});
        } else if constexpr (std::is_same_v<E, ev::ToolCallStart>) {
          send_command(cmd::ToolCallStarted{std::move(e.id), std::move(e.name)});
        } else if constexpr (std::is_same_v<E, ev::ToolCallArgsDelta>) {
          send_command(cmd::ToolCallArgsDelta{std::move(e.id), std::move(e.delta)});
        } else if constexpr (std::is_same_v<E, ev::ToolRunning>) {
          send_command(cmd::ToolRunning{std::move(e.id)});
        } else if constexpr (std::is_same_v<E, ev::ToolOutput>) {
          send_command(cmd::ToolOutput{std::move(e.id), std::move(e.chunk)});
        } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
          std::optional<nlohmann::json> details;
          if (e.details) details = *e.details;
          send_command(cmd::ToolResult{std::move(e.tool_call_id), std::move(e.content), std::move(e.text),
                                       std::move(details), e.is_error});
        } else if constexpr (std::is_same_v<E, ev::RoundEnd>) {
          status_text.reset();
          send_command(cmd::TurnCompleted{});
          publish_status();
          // The round's answer, with its usage, is stored by now.
          visit = Visit::Figures;
        } else if constexpr (std::is_same_v<E, ev::Warning>) {
          note(TuiNoteKind::Warning, std::move(e.message));
        } else if constexpr (std::is_same_v<E, ev::Retrying>) {
          status_text = retry_status_text(e);
          publish_status();
        } else if constexpr (std::is_same_v<E, ev::RetryCleared>) {
          status_text.reset();
          publish_status();
        } else if constexpr (std::is_same_v<E, ev::CompactionStarted>) {
          // Stays set until a notice tells how the compaction ended, an Error event arrives, or
          // the turn is finalized.
          auto_compacting = true;
          publish_footer();
          publish_status();
        } else if constexpr (std::is_same_v<E, ev::Finished>) {
          // The answer already arrived as text deltas.
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          auto_compacting = false;
          status_text.reset();
          publish_footer();
          publish_status();
          send_command(cmd::TurnFailed{});
          note(TuiNoteKind::Error, std::move(e.message));
        } else if constexpr (std::is_same_v<E, ev::Notice>) {
          const std::string& text = e.message;
          // The end of a compaction is known only by how the notice begins, so these two prefixes
          // must match what the turn runner sends. On success the return skips the status note,
          // and the rebuilt transcript shows the compaction instead.
          if (text.starts_with("Auto-compacted session:")) {
            auto_compacting = false;
            visit = Visit::Compacted;
            return;
          }
          if (text.starts_with("Auto-compaction failed:")) {
            auto_compacting = false;
            publish_footer();
          }
          publish_status();
          note(TuiNoteKind::Status, text);
        }
      },
      event);
  if (visit == Visit::Figures) {
    co_await refresh_footer(false);
  } else if (visit == Visit::Compacted) {
    std::optional<std::string> failure;
    // A failed rebuild becomes an error note and does not end the turn; footer and status are
    // still refreshed.
    try {
      co_await rebuild_current_transcript();
    } catch (const std::exception& err) {
      failure = err.what();
    }
    if (failure) note(TuiNoteKind::Error, fmt::format("Failed to rebuild transcript after compaction: {}", *failure));
    co_await refresh_footer();
    publish_status();
  }
}

asio::awaitable<void> TuiController::dispatch_prompt(std::string text, SubmissionReceiver& submissions, bool drawn) {
  // The two flags mean a visible prompt, with a warning if the model does not take images.
  co_await start_turn_for(std::move(text), false, true, submissions, drawn);
}

// Sends only on a change, so it may be called again with the same value, as when queued prompts
// run one after another.
void TuiController::set_turn_running(bool running) {
  if (running == turn_running_shown) return;
  turn_running_shown = running;
  send_command(cmd::SetTurnRunning{running});
}

// Takes a prompt from the screen to the end of its turn: it is shown, checked for credentials,
// stored and run, and the call returns when the turn is finalized. It switches the running mark on
// but not off again.
asio::awaitable<void> TuiController::start_turn_for(std::string text, bool hidden, bool warn_images,
                                                    SubmissionReceiver& submissions, bool drawn) {
  // Taken out at the start, so the images go with this prompt and those attached during its turn
  // are left for a later one.
  auto images = std::move(pending_images);
  pending_images.clear();
  // The UI queues what is typed from now on; the prompt is shown before
  // anything of its turn.
  set_turn_running(true);
  // The attachment lines have the same form as in format_user_text, so the prompt looks alike when
  // the transcript is rebuilt. An image without text gives "[image/png attachment]" with no line
  // feed before it.
  if (!hidden && !drawn) {
    std::string shown = text;
    for (const auto& image : images) {
      if (!shown.empty()) shown += '\n';
      shown += "[" + image.mime_type + " attachment]";
    }
    send_command(cmd::ShowPrompt{std::move(shown)});
  }
  if (warn_images && !images.empty() && !setup.model.accepts_images()) {
    note(TuiNoteKind::Warning,
         fmt::format("Model '{}' does not advertise image input support. Attached images may be ignored. Use /model "
                     "to switch to an image-capable model.",
                     setup.model.id));
  }
  core::agent_session::PromptOptions prompt_options;
  // Copied, because the images are needed once more when the prompt is stored.
  for (const auto& image : images) prompt_options.images.push_back({image.data, image.mime_type});
  prompt_options.expand_prompt_templates = true;
  core::agent_session::prompt(runtime_host.handle.session, text, std::move(prompt_options));
  // A local model server (loopback) and providers that take no key run without one.
  if (core::text::is_blank(setup.credential) &&
      runtime::provider_requires_credentials(setup.model.provider, setup.base_url)) {
    // Leaving here means that the prompt is on screen but no entry is stored and no turn starts.
    note(TuiNoteKind::Error,
         fmt::format("No credentials configured for provider '{}'. Use /login to sign in. After login, Tamsu will "
                     "switch to your authenticated default model automatically, and you can use /model to choose "
                     "another configured model.",
                     setup.model.provider));
    publish_status();
    co_return;
  }
  // Text and images are captured by reference, so this must have been awaited before the text is
  // moved into the turn loop below.
  auto store_prompt = [&text, &images, hidden, id = setup.session_id](session::sqlite::Connection& conn) {
    // A hidden prompt is stored in its own form, without images, and does not name the session.
    if (hidden) {
      append_hidden_user_entry(conn, id, text);
    } else {
      append_user_entry_with_images(conn, id, text, images);
      auto_name_session(conn, id, text);
    }
  };
  co_await with_session_row(std::move(store_prompt));
  co_await refresh_footer();
  publish_status();
  co_await run_streaming_turn_loop(std::move(text), submissions);
}

asio::awaitable<void> TuiController::drain_queued_prompts(SubmissionReceiver& submissions) {
  // A queued /compact that started holds the rest back until its end.
  while (!stop && !compacting && !queued_prompts.empty()) {
    // Taken off the queue before it runs. Prompts queued during its turn go to the back and are
    // picked up by this same loop, which looks at stop and compacting again each time.
    auto prompt = std::move(queued_prompts.front());
    queued_prompts.pop_front();
    publish_status();
    // A queued local command is done at this point and starts no turn.
    if (co_await handle_local_submission(prompt.text)) continue;
    co_await start_turn_for(std::move(prompt.text), prompt.hidden, !prompt.hidden, submissions, prompt.drawn);
  }
}

runtime::turn_runner::TurnConfig TuiController::build_turn_config() {
  // The turn gets a connection of its own beside setup.conn. It is opened once and then kept for
  // later turns and tree navigations.
  if (!setup.sibling_conn) setup.sibling_conn = runtime::open_sibling_conn(setup.conn);
  auto c = runtime::session_bootstrap::turn_config_from(setup);
  c.conn = setup.sibling_conn;
  c.system_prompt = setup.system_prompt;
  // A copy: the registry's tools are shared handles, so a turn task that
  // never comes back cannot leave later turns without tools.
  c.tool_registry = setup.tool_registry;
  c.tool_context = setup.tool_context;
  // A level that cannot be parsed counts as Off and does not stop the turn.
  const auto level = core::parse_thinking_level(setup.thinking_level).value_or(core::ThinkingLevel::Off);
  std::optional<runtime::login::ProviderAuthMethod> method;
  if (setup.auth) method = setup.auth->method;
  c.thinking = runtime::request_thinking_value(setup.model, method, level);
  // The token must be a fresh one by now, which run_streaming_turn_loop sees to; one cancelled in
  // an earlier turn would end this turn as well.
  c.cancel = turn_token;
  c.extensions = setup.extensions;
  return c;
}

// The text waits behind prompts already queued, and drain_queued_prompts starts it once the
// cancelled turn has been finalized.
void TuiController::interrupt_turn_with_prompt(std::string text) {
  queued_prompts.push_back(QueuedPrompt{false, std::move(text)});
  turn_token.cancel();
}

asio::awaitable<void> TuiController::drain_pending_turn_events(runtime::turn_runner::TurnEventReceiver& events,
                                                               bool& context_overflow) {
  // Takes only what is already in the channel and does not wait for more, so it is meant for when
  // the task has ended. The overflow flag is set here but not cleared, so an earlier finding
  // stays.
  while (auto event = events.try_receive()) {
    if (is_context_overflow(*event)) context_overflow = true;
    co_await handle_turn_event(std::move(*event));
  }
}

asio::awaitable<void> TuiController::finalize_completed_turn(std::optional<runtime::turn_runner::TurnConfig> config,
                                                             std::optional<std::string> turn_error, bool interrupted,
                                                             bool context_overflow) {
  // Present only when the task came back normally. After a failure setup goes on with the registry
  // it kept, as the turn was given a copy.
  if (config) setup.tool_registry = std::move(config->tool_registry);
  if (context_overflow) {
    note(TuiNoteKind::Warning,
         "Context overflow detected after retry. Auto-compaction could not recover this turn; try reducing context "
         "or switching to a larger-context model.");
  }
  if (turn_error) note(TuiNoteKind::Error, std::move(*turn_error));
  if (interrupted) send_command(cmd::TurnAborted{});
  // Cleared only now that the task is over; until then tree moves are refused.
  turn_active = false;
  status_text.reset();
  auto_compacting = false;
  co_await refresh_footer();
  // The turn's commands may have switched the branch.
  refresh_git_branch();
  publish_status();
}

// Returns true when streaming should end. The flag interrupted is set along with every cancel made
// here, so that finalizing can tell the UI the turn was aborted. The loop that waits for the task
// ignores the return value, as only the task's end counts there.
asio::awaitable<bool> TuiController::handle_submission_during_active_turn(std::optional<TuiSubmission> submission,
                                                                          bool& interrupted,
                                                                          SubmissionReceiver& submissions) {
  auto interrupt = [&] {
    turn_token.cancel();
    interrupted = true;
    return true;
  };
  // The submission channel has closed, so nobody is left to answer and the turn is cancelled.
  if (!submission) co_return interrupt();
  auto* with_images = std::get_if<sub::TextWithImages>(&*submission);
  auto* text = std::get_if<sub::Text>(&*submission);
  if (with_images || text) {
    if (with_images) attach_images_from_paths(with_images->image_paths);
    auto t = std::string(core::text::trim(with_images ? with_images->text : text->text));
    // A pending question takes the text first, exactly as outside a turn.
    if (co_await answer_pending_question(t, submissions)) co_return stop ? interrupt() : false;
    // Empty text still makes a prompt when images are pending, unless it came as TextWithImages
    // naming no path. So an empty line sent with one attached picture is queued, while an empty
    // line alone or a lone "/" is dropped.
    const bool images = !pending_images.empty() && (!with_images || !with_images->image_paths.empty());
    if ((t.empty() && !images) || t == "/") co_return false;
    // Local commands run at once, even in the middle of a turn; anything else waits in the queue.
    // Its images stay in pending_images until start_turn_for takes them.
    if (!(co_await handle_local_submission(t))) {
      queued_prompts.push_back(QueuedPrompt{false, std::move(t), with_images ? with_images->drawn : text->drawn});
      publish_status();
    }
    // A command may have set stop, and then the turn must not run on.
    co_return stop ? interrupt() : false;
  }
  if (auto* selection = std::get_if<sub::MenuSelection>(&*submission)) {
    co_await handle_menu_selection(std::move(selection->menu_id), std::move(selection->value), submissions);
    co_return stop ? interrupt() : false;
  }
  if (std::holds_alternative<sub::ApprovalDecision>(*submission)) {
    auto taken = approvals.handle_submission(*submission, [this](auto c) { send_command(std::move(c)); });
    // A decision that comes with guidance ends the turn, and the guidance becomes a prompt of its
    // own. A plain decision lets the turn go on.
    if (taken && taken->guidance) {
      interrupt_turn_with_prompt(std::move(*taken->guidance));
      interrupted = true;
      co_return true;
    }
    co_return false;
  }
  if (std::holds_alternative<sub::Cancel>(*submission)) {
    // Esc on a question's dialog cancels the question, not the turn.
    if (!approvals.pending() && has_pending_question()) {
      handle_cancel();
      co_return false;
    }
    // Esc goes to the innermost thing that is open: a pending approval first, then a question, and
    // the turn itself only when neither is there.
    if (!approvals.pending()) co_return interrupt();
    approvals.handle_submission(*submission, [this](auto c) { send_command(std::move(c)); });
    co_return false;
  }
  edit_queued();
  co_return false;
}

// Runs one turn in phases: stream events until they end or something stops them, wait for the task
// up to the limit, and if it is late keep serving the user until it ends. Then the remaining
// events are handled and the turn is finalized. The task's end is awaited on each of these ways,
// so two turns do not share the connection and the state here.
asio::awaitable<void> TuiController::run_streaming_turn_loop(std::string prompt, SubmissionReceiver& submissions) {
  turn_active = true;
  status_text.reset();
  // A cancelled token stays cancelled, so each turn starts with a new one, set before the config
  // copies it.
  turn_token = core::CancellationToken();
  publish_status();

  runtime::turn_runner::TurnConfig config;
  // finalize_completed_turn is not reached from here, so turn_active is cleared by hand; otherwise
  // tree moves would stay refused.
  try {
    config = build_turn_config();
  } catch (...) {
    turn_active = false;
    throw;
  }

  auto executor = co_await asio::this_coro::executor;
  auto [events_tx, events] = core::async::make_unbounded_channel<TurnEvent>();
  auto [done_tx, done] = core::async::make_unbounded_channel<TurnDone>();
  asio::co_spawn(turn_executor.value_or(executor),
                 turn_task(std::move(config), std::move(events_tx), prompt, std::move(done_tx)), asio::detached);

  bool interrupted = false;
  bool context_overflow = false;
  // An error from a submission is held until the task has ended and the turn is finalized, and is
  // rethrown last.
  std::exception_ptr handler_error;

  // While streaming, a delta that finds every earlier event handled goes to
  // the screen from the stream's own thread, sparing the wake of this one.
  std::optional<IdleDeltasOff> idle_deltas_off;
  // This runs on the stream's thread, so it may use its own copy of the UI sender but nothing of
  // the controller. False sends the event down the normal way to handle_turn_event.
  events.serve_idle_sends([ui = ui_tx](TurnEvent& event) {
    if (!ui.receiver_alive()) return false;  // handled here, which then stops
    auto delta = delta_command(event);
    if (!delta) return false;
    ui.send(std::move(*delta));
    return true;
  });
  idle_deltas_off.emplace(events);

  // Streaming: events, approvals and submissions until the events end.
  core::async::FanIn streaming_sources(events, approval_rx, submissions);
  for (bool streaming = true; streaming;) {
    auto picked = co_await streaming_sources.next();
    switch (picked.index()) {
      case 0: {
        auto& event = std::get<0>(picked);
        // An empty event means that the channel is closed: the runner has nothing more to report.
        if (!event) {
          streaming = false;
          break;
        }
        if (is_context_overflow(*event)) context_overflow = true;
        co_await handle_turn_event(std::move(*event));
        // Handling an event can set stop, for instance when the UI is gone. The runner is told
        // through its token and then awaited as usual.
        if (stop) {
          turn_token.cancel();
          interrupted = true;
          streaming = false;
        } else if (context_overflow) {
          // Only the reading ends here, without a cancel. Events still to come are handled in the
          // waiting loop or in the last drain.
          streaming = false;
        }
        break;
      }
      case 1:
        if (auto& request = std::get<1>(picked)) present_approval_request(std::move(*request));
        break;
      default: {
        auto& submission = std::get<2>(picked);
        try {
          if (co_await handle_submission_during_active_turn(std::move(submission), interrupted, submissions))
            streaming = false;
        } catch (...) {
          handler_error = std::current_exception();
          streaming = false;
        }
      }
    }
  }

  // From here on deltas go through the channel like all other events, to be handled by the waiting
  // loop or the drain.
  idle_deltas_off.reset();

  // Waiting: at most the limit, then a warning and on without one.
  std::optional<TurnDone> finished;
  {
    // The limit counts from the end of streaming, not from the start of the turn, so a long answer
    // does not use it up.
    core::async::Deadline limit{std::chrono::steady_clock::now() + turn_join_limit};
    core::async::FanIn joined(done, limit);
    auto r = co_await joined.next();
    if (r.index() == 0) finished = done_or_lost(std::move(std::get<0>(r)));
  }

  if (!finished) {
    note(TuiNoteKind::Warning,
         "Timed out waiting for the turn runner to finish; keeping the turn active until it completes");
    // Approvals and submissions are served again, because the runner may be held up by a question
    // that only the user can answer.
    core::async::FanIn waiting_sources(done, events, approval_rx, submissions);
    // Closures already seen while streaming are not reported again.
    if (!streaming_sources.watching<1>()) waiting_sources.stop_watching<2>();
    // The places shift by one, as done now comes first: submissions were source 2 while streaming
    // and are source 3 here.
    if (!streaming_sources.watching<2>()) waiting_sources.stop_watching<3>();
    // Only the task's own end leaves this loop. An interrupt cancels the token but still waits for
    // the runner to come back.
    while (!finished) {
      auto picked = co_await waiting_sources.next();
      switch (picked.index()) {
        case 0: finished = done_or_lost(std::move(std::get<0>(picked))); break;
        case 1:
          if (auto& event = std::get<1>(picked)) {
            if (is_context_overflow(*event)) context_overflow = true;
            co_await handle_turn_event(std::move(*event));
          }
          break;
        case 2:
          if (auto& request = std::get<2>(picked)) present_approval_request(std::move(*request));
          break;
        default: {
          auto& submission = std::get<3>(picked);
          try {
            (void)co_await handle_submission_during_active_turn(std::move(submission), interrupted, submissions);
          } catch (...) {
            // The first error is kept, so a later one cannot hide what ended the streaming.
            if (!handler_error) handler_error = std::current_exception();
          }
        }
      }
    }
  }

  if (auto* completed = std::get_if<TurnJoinCompleted>(&*finished)) {
    // Events sent just before the task ended may still be in the channel. They come first, since
    // one of them can set the overflow flag that finalizing reads.
    co_await drain_pending_turn_events(events, context_overflow);
    co_await finalize_completed_turn(std::move(completed->config), std::move(completed->result.error), interrupted,
                                     context_overflow);
  } else {
    co_await drain_pending_turn_events(events, context_overflow);
    note(TuiNoteKind::Error, fmt::format("Turn runner task failed: {}", std::get<TurnJoinFailed>(*finished).message));
    // There is no config to take the tools back from, and the failure has just been noted, so
    // neither is passed on.
    co_await finalize_completed_turn(std::nullopt, std::nullopt, interrupted, context_overflow);
  }
  if (handler_error) std::rethrow_exception(handler_error);
}

}  // namespace tamsu::cli::client
