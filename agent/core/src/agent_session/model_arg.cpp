/*
 * Resolves optional provider and model arguments into one ModelArg, with defaults for what is
 * absent.
 */
#include "tamsu/core/agent_session/model_arg.hpp"

#include "tamsu/core/thinking_level.hpp"

namespace tamsu::core::agent_session {

std::string_view default_model_for_provider(std::string_view provider) {
  if (provider == "openai" || provider == "openai-codex") return "gpt-5.6-sol";
  if (provider == "anthropic") return "claude-opus-4-6";
  if (provider == "google") return "gemini-3.1-pro";
  return "gpt-5.4";
}

ModelArg parse_model_arg(std::optional<std::string_view> provider, std::optional<std::string_view> model) {
  std::string_view chosen_provider = provider.value_or("openai");
  if (!model) {
    return ModelArg{std::string(chosen_provider), std::string(default_model_for_provider(chosen_provider)),
                    std::nullopt};
  }

  std::string_view text = *model;
  std::optional<std::string> thinking;
  // Only a suffix that parses as a thinking level is cut off: "gpt-5.4:HIGH" gives "gpt-5.4" and
  // "high", while "name:7b" keeps its colon as part of the id.
  if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (auto level = parse_thinking_level(text.substr(colon + 1))) {
      thinking = std::string(thinking_level_name(*level));
      text = text.substr(0, colon);
    }
  }

  // A provider prefix overrides the `provider` argument. The first slash splits, so "a/b/c" gives
  // provider "a" and id "b/c".
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    return ModelArg{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)), std::move(thinking)};
  }
  return ModelArg{std::string(chosen_provider), std::string(text), std::move(thinking)};
}

}  // namespace tamsu::core::agent_session
