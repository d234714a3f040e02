#pragma once
// Where the local model servers (LM Studio, Ollama) are reached, and the
// check that a selected local server can answer before a message is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/core/settings/settings.hpp"

namespace tamsu::desktop::chat {

// The first usable base URL of the provider in the settings' providers, then
// in their models, then the provider's built-in local address; empty for a
// provider that has none of these.
std::string local_provider_base_url(const core::settings::Settings& settings, std::string_view provider);
// The port written in that base URL (a scheme's default port counts as none);
// a provider without one takes LM Studio's default address.
std::optional<std::uint16_t> local_provider_port(const core::settings::Settings& settings, std::string_view provider);

// For "lm-studio" and "ollama": a model is selected and the server answers
// (for LM Studio: with that model loaded; Ollama is started when needed).
// Other providers pass. Throws ChatError with the sentence to show.
asio::awaitable<void> ensure_provider_ready_for_send(std::string provider, std::string model,
                                                     core::settings::Settings settings);

}  // namespace tamsu::desktop::chat
