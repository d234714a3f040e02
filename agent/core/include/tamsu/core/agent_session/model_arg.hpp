#pragma once
// The provider, model and thinking level named on the command line or in settings.
//
// A model text may carry its provider ("anthropic/claude-opus-4-6") and a
// thinking level after its last colon ("...:high"); a colon suffix that is not a
// level (":8b") stays part of the model id.

#include <optional>
#include <string>
#include <string_view>

namespace tamsu::core::agent_session {

struct ModelArg {
  std::string provider;
  std::string model;
  // Canonical level name ("off", "default", ..., "max") when the model text carried one.
  std::optional<std::string> thinking;

  bool operator==(const ModelArg&) const = default;
};

// The model used for `provider` when no model text is given ("gpt-5.4" for any
// provider without a default of its own).
std::string_view default_model_for_provider(std::string_view provider);

// No provider means "openai". Never fails.
ModelArg parse_model_arg(std::optional<std::string_view> provider, std::optional<std::string_view> model);

}  // namespace tamsu::core::agent_session
