/*
 * Gives the turn runner its logger by asking the core log module for one fixed module name.
 */
#include "turn_runner/logger.hpp"

#include "tamsu/core/log.hpp"

namespace tamsu::cli::turn_runner::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_cli::turn_runner";
  return core::log::module_logger(kName);
}

}  // namespace tamsu::cli::turn_runner::detail
