#pragma once
// When a turn compacts its session on its own: before each round, once the
// context estimate reaches 90 % of the model's window or leaves less than the
// reserve free.

#include <cstdint>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::cli::turn_runner {

// A model that does not know its window is taken to have this one.
inline constexpr std::uint64_t kUnknownContextWindow = 128000;

// ⌈window × 90 / 100⌉ of the effective window, exact for every window.
std::uint64_t compaction_threshold(std::uint64_t context_window);

// Whether an unforced check compacts: enabled, and the estimate at the
// threshold or above the window less the reserve (stopping at 0).
bool compaction_due(std::uint64_t estimate, std::uint64_t context_window,
                    const core::settings::CompactionConfig& config);

}  // namespace tamsu::cli::turn_runner
