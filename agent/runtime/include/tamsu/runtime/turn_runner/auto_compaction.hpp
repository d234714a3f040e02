#pragma once
// When a turn compacts its session on its own: before each round, once the
// context estimate reaches 90 % of the model's window or leaves less than the
// reserve free.

#include <cstdint>
#include <variant>

#include <asio/awaitable.hpp>

#include "tamsu/core/settings/settings.hpp"
#include "tamsu/runtime/turn_config.hpp"
#include "tamsu/runtime/turn_event.hpp"

namespace tamsu::runtime::turn_runner {

// A model that does not know its window is taken to have this one.
inline constexpr std::uint64_t kUnknownContextWindow = 128000;

// ⌈window × 90 / 100⌉ of the effective window, exact for every window.
std::uint64_t compaction_threshold(std::uint64_t context_window);

// Whether an unforced check compacts: enabled, and the estimate at the
// threshold or above the window less the reserve (stopping at 0).
bool compaction_due(std::uint64_t estimate, std::uint64_t context_window,
                    const core::settings::CompactionConfig& config);

// Whether the session was compacted, or why the turn must end.
using AutoCompactionOutcome = std::variant<bool, TurnFailure>;

// Compacts the session when it is due (or `forced`, after a context
// overflow): the summary request runs under the local model server lock with
// the overload limit, and on a child of the turn's token, so interrupting the
// turn stops a hung summary and writes nothing (false; the turn then ends as
// a cancelled turn). Sends CompactionStarted and the outcome's Notice; a
// failure is also stored as an assistant error message.
asio::awaitable<AutoCompactionOutcome> maybe_execute_auto_compaction(const TurnConfig& config,
                                                                     const TurnEventSender& events, bool forced);

}  // namespace tamsu::runtime::turn_runner
