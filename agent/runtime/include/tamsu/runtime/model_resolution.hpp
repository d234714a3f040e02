#pragma once
// Turning a requested provider id and model id into the model a session runs
// with: a catalogue or settings model when one fits, else a synthesised record
// with the provider's built-in API kind and base URL. Pure functions of their
// arguments; nothing is cached and nothing fails. `settings` is the session's
// view (settings_view.hpp), which keeps an untrusted project's endpoints out.

#include <optional>
#include <string>
#include <string_view>

#include "tamsu/provider/registry.hpp"

namespace tamsu::core::settings {
struct Settings;
struct ProviderOverride;
}  // namespace tamsu::core::settings

namespace tamsu::runtime {

// Where the provider of a model request came from. A provider the user named
// (`--provider`, a "provider/model" text, the settings) is kept: an unknown
// model of it is synthesised for it, never matched against other providers.
// Only a model given with no provider at all (the caller's built-in default
// provider) may be looked up across every provider, as "--model sonnet:high"
// needs.
enum class ProviderChoice { Named, Unspecified };

// The session's model; never fails.
provider::Model resolve_or_synthesize_model_with_settings(const provider::ModelRegistry& registry,
                                                          const core::settings::Settings& settings,
                                                          std::string_view provider, std::string_view model_id,
                                                          ProviderChoice choice = ProviderChoice::Named);

// A record for a model the registry does not know: the first registry model
// of the provider (byte-exact) as template, else the API kind and base URL of
// the providers entry or the provider's built-ins.
provider::Model synthesize_model_candidate_with_settings(const provider::ModelRegistry& registry,
                                                         const core::settings::Settings& settings,
                                                         std::string_view provider, std::string_view model_id);

// The first `providers` entry whose name matches (`provider_names_match`);
// later entries are never consulted, even for a field the first lacks.
const core::settings::ProviderOverride* matching_provider_override(const core::settings::Settings& settings,
                                                                   std::string_view provider);

// The refusal of a provider id that neither the built-in providers nor the
// settings know (a `providers` entry, or a `models` entry with its own
// `base_url`), naming the known ids; none for a known id. Such an id has no
// address of its own: a request would go to a public service the user never
// named, so none is made.
std::optional<std::string> unknown_provider_message(const core::settings::Settings& settings,
                                                    std::string_view provider);

// That entry's `base_url`, else none.
std::optional<std::string> provider_override_base_url(const core::settings::Settings& settings,
                                                      std::string_view provider);

// The built-in base URL of a provider and API kind: the Ollama and LM Studio
// loopback servers, else the Anthropic, Google or OpenAI public API.
std::string fallback_base_url_for_provider(std::string_view provider, provider::ApiKind api);

}  // namespace tamsu::runtime
