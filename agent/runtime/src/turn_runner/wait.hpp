#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "tamsu/core/cancel.hpp"

namespace tamsu::runtime::turn_runner::detail {

// Waits `delay` or until `cancel` fires, whichever comes first, without
// holding a thread. True when it was cancelled.
asio::awaitable<bool> sleep_unless_cancelled(std::chrono::milliseconds delay, const core::CancellationToken& cancel);

}  // namespace tamsu::runtime::turn_runner::detail
