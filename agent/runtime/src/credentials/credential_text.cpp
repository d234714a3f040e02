#include "credential_text.hpp"

#include "tamsu/core/env.hpp"
#include "tamsu/core/time.hpp"

namespace tamsu::runtime::detail {

std::int64_t now_ms() { return core::time::Instant::now().unix_millis(); }

std::optional<std::string> env_text(const std::string& name) {
  auto value = core::env::get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tamsu::runtime::detail
