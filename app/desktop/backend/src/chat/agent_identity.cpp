/*
 * Checks and trims an agent name, then stores it in the global settings.
 */
#include "tamsu/desktop/chat/agent_identity.hpp"

#include <stdexcept>

#include "tamsu/core/settings/update.hpp"
#include "tamsu/core/text/utf8.hpp"

namespace tamsu::desktop::chat::agent_identity {

namespace text = core::text;

std::string normalized_agent_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) throw std::invalid_argument("Agent name is required.");
  // The limit counts characters, not bytes, so 120 two-byte letters pass although they take 240
  // bytes.
  if (text::char_count(trimmed) > kMaxAgentNameChars) {
    throw std::invalid_argument("Agent name must be 120 characters or fewer.");
  }
  for (std::size_t i = 0; i < trimmed.size();) {
    const char32_t c = text::next_char(trimmed, i);
    // Covers U+0000 to U+001F and U+007F to U+009F. next_char moves i forward, so the loop has no
    // step of its own.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) {
      throw std::invalid_argument("Agent name cannot contain control characters.");
    }
  }
  return std::string(trimmed);
}

// Validation comes first, so a bad name throws before the settings are touched. The trimmed form
// is returned.
std::string save_agent_name(std::string_view name) {
  std::string normalized = normalized_agent_name(name);
  core::settings::update_global_settings([&](core::settings::Settings& settings) {
    settings.agent_name = normalized;
    return true;
  });
  return normalized;
}

}  // namespace tamsu::desktop::chat::agent_identity
