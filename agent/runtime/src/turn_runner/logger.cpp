/*
 * Gives the turn runner's sources their logger under one fixed module name.
 */
#include "logger.hpp"

#include "tamsu/core/log.hpp"

namespace tamsu::runtime::turn_runner::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_runtime::turn_runner";
  return core::log::module_logger(kName);
}

}  // namespace tamsu::runtime::turn_runner::detail
