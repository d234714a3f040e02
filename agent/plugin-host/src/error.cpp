/*
 * Turns the payload of a plugin host error into its message, which the constructor hands to
 * std::runtime_error before it moves the payload into the object.
 */
#include "tamsu/plugin_host/error.hpp"

namespace tamsu::plugin_host {

std::string display_text(const PluginHostError::Payload& payload) {
  // The case numbers follow the order of the variant's alternatives; after a reordering, std::get
  // would throw std::bad_variant_access.
  switch (payload.index()) {
    case 0: return "no plugins to load";
    case 1: return "failed to spawn plugin host: " + std::get<PluginHostError::SpawnFailed>(payload).message;
    case 2: return "I/O error: " + std::get<PluginHostError::Io>(payload).message;
    case 3: return "plugin host process exited unexpectedly";
    case 4: return "timeout waiting for " + std::get<PluginHostError::Timeout>(payload).what;
    case 5: return std::get<PluginHostError::Remote>(payload).message;
    default: return "plugin protocol error: " + std::get<PluginHostError::Protocol>(payload).message;
  }
}

PluginHostError::PluginHostError(Payload payload)
    : std::runtime_error(display_text(payload)), payload_(std::move(payload)) {}

}  // namespace tamsu::plugin_host
