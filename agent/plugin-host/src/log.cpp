/*
 * Fetches the module's logger from the core by one name that callers share.
 */
#include "log.hpp"

#include "tamsu/core/log.hpp"

namespace tamsu::plugin_host::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_plugin_host";
  return core::log::module_logger(kName);
}

}  // namespace tamsu::plugin_host::detail
