#pragma once
// Module loggers: one spdlog logger per module target, so the level filter and
// sinks the program sets on the default logger apply to every module.

#include <memory>

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tamsu::core::log {

// The logger registered under `name`; made once as a clone of the default
// logger. A logger a test registered under that name first is the one used.
std::shared_ptr<spdlog::logger> module_logger(const char* name);

}  // namespace tamsu::core::log
