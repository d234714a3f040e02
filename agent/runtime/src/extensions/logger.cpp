/*
 * Hands out this module's logger, asked for under one fixed name on each call.
 */
#include "logger.hpp"

#include "tamsu/core/log.hpp"

namespace tamsu::runtime::extensions::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_runtime::extensions";
  return core::log::module_logger(kName);
}

}  // namespace tamsu::runtime::extensions::detail
