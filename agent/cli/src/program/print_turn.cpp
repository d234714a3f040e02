/*
 * Runs one prepared prompt as a turn and condenses its events into a PrintTurnResult.
 * run_print_turn stores the user message first, then runs drive and fold side by side over one
 * channel: drive produces events while the turn runs, and fold keeps the text and error worth
 * reporting. Both must end before the stop reason is settled, and fold ends only once the channel
 * closes.
 */
#include "tamsu/cli/program/print_turn.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/runtime/turn_event.hpp"
#include "tamsu/runtime/turn_runner/persistence.hpp"
#include "tamsu/runtime/turn_runner/run_turn.hpp"

namespace tamsu::cli::program {

namespace te = runtime::turn_runner::events;

namespace {

// Runs the turn; the sender goes away as soon as the runner is done, which
// ends the folding below.
asio::awaitable<runtime::turn_runner::TurnResult> drive(runtime::turn_runner::TurnConfig& config,
                                                        runtime::turn_runner::TurnEventSender events,
                                                        std::string text) {
  runtime::turn_runner::TurnResult result;
  {
    // A coroutine's parameters live as long as its frame, so the sender is moved into this inner
    // block to be destroyed before co_return; otherwise fold could wait on a channel that stays
    // open.
    runtime::turn_runner::TurnEventSender sender = std::move(events);
    result = co_await runtime::turn_runner::run_turn_inner(config, sender, std::move(text));
  }
  co_return result;
}

asio::awaitable<void> fold(runtime::turn_runner::TurnEventReceiver& events, PrintTurnResult& out) {
  // A later Finished or Error event overwrites an earlier one, so the last of each kind counts.
  // Other events are read and dropped.
  while (auto event = co_await events.receive()) {
    if (auto* finished = std::get_if<te::Finished>(&*event))
      out.final_text = std::move(finished->text);
    else if (auto* error = std::get_if<te::Error>(&*event))
      out.error_text = std::move(error->message);
  }
}

}  // namespace

std::string PrintTurnStopReason::name() const {
  switch (kind) {
    case Kind::Completed: return "Completed";
    case Kind::Error: return "Error";
    case Kind::Aborted: return "Aborted";
    case Kind::Other: break;
  }
  return fmt::format("Other(\"{}\")", other);
}

asio::awaitable<PrintTurnResult> run_print_turn(PreparedPrintPrompt prompt, runtime::turn_runner::TurnConfig& config) {
  using namespace asio::experimental::awaitable_operators;
  // This only warns: the images are still attached to the message below.
  if (!prompt.images.empty() && !config.model.accepts_images()) {
    std::fputs(fmt::format("Warning: model '{}' does not advertise image input support. Attached images may be "
                           "ignored.\n",
                           config.model.id)
                   .c_str(),
               stderr);
  }
  std::vector<core::types::ContentBlock> images;
  for (auto& image : prompt.images) images.push_back({std::move(image)});
  // The prompt is on the command line: the answer's commit, which follows at
  // once, makes both durable with one sync.
  co_await runtime::turn_runner::append_user_message_with_id(config.conn, config.session_id, prompt.text,
                                                             std::move(images), std::nullopt,
                                                             runtime::turn_runner::AppendSync::WithNextCommit);

  auto [tx, rx] = core::async::make_unbounded_channel<runtime::turn_runner::TurnEvent>();
  PrintTurnResult out;
  auto run = drive(config, std::move(tx), std::move(prompt.text));
  auto collect = fold(rx, out);
  // The && operator waits for both coroutines; if one throws, the other is cancelled and the
  // exception comes out here. fold returns nothing, so the value is drive's alone.
  runtime::turn_runner::TurnResult result = co_await (std::move(run) && std::move(collect));
  // A message that came as an event takes precedence over the one in the turn's result.
  if (result.error && !out.error_text) out.error_text = result.error;
  out.stop_reason.kind = out.error_text ? PrintTurnStopReason::Kind::Error : PrintTurnStopReason::Kind::Completed;
  co_return out;
}

}  // namespace tamsu::cli::program
