#pragma once
// The module's logger, "tamsu_plugin_host"; tests may register their own
// under that name before the first use.

#include <memory>

#include <spdlog/logger.h>

namespace tamsu::plugin_host::detail {

std::shared_ptr<spdlog::logger> logger();

}  // namespace tamsu::plugin_host::detail
