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

inline constexpr std::string_view kLmStudioDefaultBaseUrl = "http://127.0.0.1:1234/v1";
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://127.0.0.1:11434/v1";

// The first usable base URL of the provider in the settings' providers, then
// in their models, then the provider's built-in local address, else `fallback`.
std::string local_provider_base_url(const core::settings::Settings& settings, std::string_view provider,
                                    std::string_view fallback);
// The port written in that base URL (a scheme's default port counts as none).
std::optional<std::uint16_t> local_provider_port(const core::settings::Settings& settings, std::string_view provider);

// For "lm-studio" and "ollama": a model is selected and the server answers
// (for LM Studio: with that model loaded; Ollama is started when needed).
// Other providers pass. Throws ChatError with the sentence to show.
asio::awaitable<void> ensure_provider_ready_for_send(std::string provider, std::string model,
                                                     core::settings::Settings settings);

}  // namespace tamsu::desktop::chat
