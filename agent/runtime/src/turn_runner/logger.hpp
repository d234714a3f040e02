#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace tamsu::runtime::turn_runner::detail {

// The turn runner's module logger.
std::shared_ptr<spdlog::logger> logger();

}  // namespace tamsu::runtime::turn_runner::detail
