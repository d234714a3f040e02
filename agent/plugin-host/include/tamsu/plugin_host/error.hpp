#pragma once
// The error of the plugin host's operations, with its user-facing text.

#include <stdexcept>
#include <string>
#include <variant>

namespace tamsu::plugin_host {

class PluginHostError : public std::runtime_error {
 public:
  struct NoPlugins {};
  struct SpawnFailed { std::string message; };
  struct Io { std::string message; };
  struct ProcessExited {};
  // What was awaited, e.g. "startup notifications".
  struct Timeout { std::string what; };
  // The script answered a tool call or command with an error: its own message.
  struct Remote { std::string message; };

  using Payload = std::variant<NoPlugins, SpawnFailed, Io, ProcessExited, Timeout, Remote>;
  enum class Kind { NoPlugins, SpawnFailed, Io, ProcessExited, Timeout, Remote };

  explicit PluginHostError(Payload payload);

  static PluginHostError no_plugins() { return PluginHostError(NoPlugins{}); }
  static PluginHostError spawn_failed(std::string m) { return PluginHostError(SpawnFailed{std::move(m)}); }
  static PluginHostError io(std::string m) { return PluginHostError(Io{std::move(m)}); }
  static PluginHostError process_exited() { return PluginHostError(ProcessExited{}); }
  static PluginHostError timeout(std::string what) { return PluginHostError(Timeout{std::move(what)}); }
  static PluginHostError remote(std::string m) { return PluginHostError(Remote{std::move(m)}); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

 private:
  Payload payload_;
};

// "no plugins to load", "failed to spawn plugin host: …", "I/O error: …",
// "plugin host process exited unexpectedly", "timeout waiting for …", or the
// script's message as it stands.
std::string display_text(const PluginHostError::Payload& payload);

}  // namespace tamsu::plugin_host
