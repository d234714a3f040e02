#include "extensions/logger.hpp"

#include <spdlog/spdlog.h>

namespace tamsu::cli::extensions::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_cli::extensions";
  if (auto existing = spdlog::get(kName)) return existing;
  auto created = spdlog::default_logger()->clone(kName);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(kName)) return existing;
  }
  return created;
}

}  // namespace tamsu::cli::extensions::detail
