#pragma once
// One agent turn: rounds of a provider request built from the session's
// context, the streamed answer stored as an assistant message, and the tool
// calls it asks for, whose results are stored before the next round. The
// turn ends when an answer asks for no tools, when it is cancelled, or when
// something fails. Progress goes out as TurnEvents; the user message is
// already in the session.

#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"

namespace tamsu::runtime::turn_runner {

// The turn task. The configuration always comes back with the result; a
// crash anywhere in the turn becomes the Error event and the error "turn
// runner panicked: {}". The sender is dropped at the end, which closes the
// channel once the front end holds no other sender. `prompt` is only used
// for the before_agent_start hook.
asio::awaitable<std::pair<TurnConfig, TurnResult>> run_turn(TurnConfig config, TurnEventSender events,
                                                            std::string prompt);

// The loop itself, on a configuration borrowed for the turn.
asio::awaitable<TurnResult> run_turn_inner(TurnConfig& config, const TurnEventSender& events, std::string prompt);

}  // namespace tamsu::runtime::turn_runner
