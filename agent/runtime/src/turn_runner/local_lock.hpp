#pragma once

#include <optional>
#include <string>

#include "tamsu/runtime/local_inference_lock.hpp"

namespace tamsu::runtime::turn_runner::detail {

// The turn's local model server lock (none for a remote server); `failure`
// gets the text when the server is busy or the lock cannot be made.
inline std::optional<LocalInferenceLock> take_local_lock(const TurnConfig& config,
                                                         std::optional<std::string>& failure) {
  try {
    return acquire_local_inference_lock(config);
  } catch (const LocalInferenceLockError& e) {
    failure = e.what();
  }
  return std::nullopt;
}

}  // namespace tamsu::runtime::turn_runner::detail
