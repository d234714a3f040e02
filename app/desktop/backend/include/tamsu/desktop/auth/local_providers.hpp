#pragma once
// The ports of the local model servers (LM Studio, Ollama): a port becomes
// the provider's base URL in the global settings, where the sign-in state
// and the chat engine read it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/desktop/auth/options.hpp"
#include "tamsu/desktop/auth/state.hpp"

namespace tamsu::desktop::auth::local_providers {

using auth::desktop_provider_base_url;
using auth::has_explicit_settings;

// "http://localhost:{port}/v1"; AuthError for a port outside 1–65535 or a
// provider that is not a local OpenAI-compatible one.
std::string base_url_for_port(std::string_view provider, std::uint32_t port);

// Writes the base URL into the provider's first override (creating one) and,
// given a model, the default provider and model, all under the settings
// lock; the credential file is checked before anything is written.
DesktopAuthState desktop_set_local_provider_port(std::string_view provider, std::uint32_t port,
                                                 std::optional<std::string_view> model);

}  // namespace tamsu::desktop::auth::local_providers
