#include "credential_text.hpp"

#include "tamsu/core/env.hpp"

namespace tamsu::runtime::detail {

std::optional<std::string> env_text(const std::string& name) {
  auto value = core::env::get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tamsu::runtime::detail
