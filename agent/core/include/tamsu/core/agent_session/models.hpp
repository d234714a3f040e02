#pragma once
// Model references an agent session carries.

#include <cstdint>
#include <optional>
#include <string>

#include "tamsu/core/thinking_level.hpp"

namespace tamsu::core::agent_session {

// A selected model: provider name, model id and one flag byte carried with
// the selection unchanged.
struct ModelRef {
  std::string provider;
  std::string id;
  std::uint8_t flag = 0;
  bool operator==(const ModelRef&) const = default;
};

// A model the user put in scope for cycling, with the thinking level it was
// named with, when one was.
struct ScopedModel {
  ModelRef model;
  std::optional<ThinkingLevel> thinking_level;
  bool operator==(const ScopedModel&) const = default;
};

}  // namespace tamsu::core::agent_session
