/*
 * Decides whether a token estimate calls for compaction, using ninety percent of the window
 * rounded up and the window less the reserve. A window of zero is replaced by a default in both.
 */
#include "tamsu/runtime/turn_runner/auto_compaction.hpp"

namespace tamsu::runtime::turn_runner {

namespace {
std::uint64_t effective_window(std::uint64_t window) { return window == 0 ? kUnknownContextWindow : window; }
}  // namespace

std::uint64_t compaction_threshold(std::uint64_t context_window) {
  const std::uint64_t w = effective_window(context_window);
  // w × 90 / 100 without forming the product: split w into hundreds and the rest.
  const std::uint64_t whole = (w / 100) * 90;
  // For a window of 205, whole is 180 and rest is 450, giving 180 + 4 + 1 = 185.
  const std::uint64_t rest = (w % 100) * 90;
  return whole + rest / 100 + (rest % 100 != 0 ? 1 : 0);
}

bool compaction_due(std::uint64_t estimate, std::uint64_t context_window,
                    const core::settings::CompactionConfig& config) {
  if (!config.enabled) return false;
  const std::uint64_t w = effective_window(context_window);
  // A reserve as large as the window gives 0 instead of wrapping round, so any estimate above zero
  // is then due.
  const std::uint64_t free_limit = w > config.reserve_tokens ? w - config.reserve_tokens : 0;
  return estimate >= compaction_threshold(w) || estimate > free_limit;
}

}  // namespace tamsu::runtime::turn_runner
