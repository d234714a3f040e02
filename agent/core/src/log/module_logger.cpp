#include "tamsu/core/log.hpp"

#include <spdlog/spdlog.h>

namespace tamsu::core::log {

std::shared_ptr<spdlog::logger> module_logger(const char* name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  try {
    // Takes the level the program's filter names for this target (else the
    // filter's global level) and registers the logger.
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

}  // namespace tamsu::core::log
