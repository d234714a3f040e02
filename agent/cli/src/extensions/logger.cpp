/*
 * Fetches the logger of the extensions code from the core logging module by a fixed name.
 */
#include "extensions/logger.hpp"

#include "tamsu/core/log.hpp"

namespace tamsu::cli::extensions::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_cli::extensions";
  return core::log::module_logger(kName);
}

}  // namespace tamsu::cli::extensions::detail
