#pragma once
// The millisecond stamps message records carry, read from a Clock.

#include <cstdint>

#include "tamsu/core/clock.hpp"

namespace tamsu::core {

// The wall time of `clock` in milliseconds since the epoch.
std::int64_t now_ms(const Clock& clock = system_clock());

}  // namespace tamsu::core
