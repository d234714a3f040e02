#include "log.hpp"

#include <spdlog/spdlog.h>

namespace tamsu::plugin_host::detail {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* kName = "tamsu_plugin_host";
  if (auto existing = spdlog::get(kName)) return existing;
  auto created = spdlog::default_logger()->clone(kName);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(kName)) return existing;
  }
  return created;
}

}  // namespace tamsu::plugin_host::detail
