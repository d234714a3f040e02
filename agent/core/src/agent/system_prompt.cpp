/*
 * Joins base and appended text with a blank line, added even when the appended text is empty.
 */
#include "tamsu/core/agent/system_prompt.hpp"

namespace tamsu::core::agent {

std::string build_system_prompt(std::string_view base, std::optional<std::string_view> appended) {
  std::string prompt(base);
  if (appended) {
    prompt += "\n\n";
    prompt += *appended;
  }
  return prompt;
}

}  // namespace tamsu::core::agent
