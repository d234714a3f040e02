/*
 * Reads an environment variable for the credential code and drops text that is not valid UTF-8,
 * caching nothing here.
 */
#include "credential_text.hpp"

#include "tamsu/core/env.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::runtime::detail {

std::optional<std::string> env_text(const std::string& name) {
  auto value = core::env::get(name);
  if (!value || !core::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tamsu::runtime::detail
