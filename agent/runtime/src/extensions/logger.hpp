#pragma once
#include <memory>

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tamsu::runtime::extensions::detail {

// The "tamsu_runtime" logger of this module.
std::shared_ptr<spdlog::logger> logger();

}  // namespace tamsu::runtime::extensions::detail
