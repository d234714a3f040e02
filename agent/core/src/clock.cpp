/*
 * Supplies one process-wide clock with a steady reading for measuring intervals and a wall
 * reading, which now_ms turns into Unix milliseconds.
 */
#include "tamsu/core/clock.hpp"

#include "tamsu/core/stamp.hpp"

namespace tamsu::core {
namespace {

class SystemClock final : public Clock {
 public:
  Instant instant() const override { return std::chrono::steady_clock::now(); }
  time::Instant wall() const override { return time::Instant::now(); }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

std::int64_t now_ms(const Clock& clock) { return clock.wall().unix_millis(); }

}  // namespace tamsu::core
