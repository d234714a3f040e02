#pragma once
// Which thinking levels a session model accepts, what a requested level
// becomes, and the `thinking` value its requests carry. The provider id is
// normalised first ("openai-codex" counts as "openai").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/core/thinking_level.hpp"
#include "tamsu/provider/registry.hpp"
#include "tamsu/runtime/credentials/auth_method.hpp"

namespace tamsu::runtime {

// `provider/id/name`, ASCII lower case, spaces and underscores as hyphens.
std::string normalized_model_capability_id(const provider::Model& model);
// Whether the capability id contains any marker (an empty marker always matches).
bool local_model_matches_any(const provider::Model& model, const std::vector<std::string_view>& markers);

// `method`: the method of the session's credential, none without one.
std::vector<core::ThinkingLevel> thinking_levels_for_model(const provider::Model& model,
                                                           std::optional<login::ProviderAuthMethod> method);
core::ThinkingLevel effective_thinking_level_for_model(const provider::Model& model,
                                                       std::optional<login::ProviderAuthMethod> method,
                                                       core::ThinkingLevel requested);
// Applies the effective level first; none leaves `thinking` out of the request.
std::optional<std::string> request_thinking_value(const provider::Model& model,
                                                  std::optional<login::ProviderAuthMethod> method,
                                                  core::ThinkingLevel requested);

}  // namespace tamsu::runtime
