#pragma once
// Where the system reads the time: a monotonic instant for durations and
// deadlines, and the wall time for stamps. Code that stamps or measures takes
// a Clock, so tests set the time instead of rewriting stored rows.

#include <chrono>

#include "tamsu/core/time.hpp"

namespace tamsu::core {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Never goes back; for how long something took and when it must end.
  virtual Instant instant() const = 0;
  // The calendar time, as stored and shown.
  virtual time::Instant wall() const = 0;
};

// The machine's clocks (steady_clock and system_clock); one for the process.
const Clock& system_clock();

}  // namespace tamsu::core
