#pragma once
#include <memory>

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tamsu::cli::extensions::detail {

// The "tamsu_cli" logger of this module.
std::shared_ptr<spdlog::logger> logger();

}  // namespace tamsu::cli::extensions::detail
