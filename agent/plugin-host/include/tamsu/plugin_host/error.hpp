#pragma once
// The error of the plugin host's operations, with its user-facing text.

#include <stdexcept>
#include <string>
#include <variant>

namespace tamsu::plugin_host {

class PluginHostError : public std::runtime_error {
 public:
  struct NoPlugins {};
  struct SpawnFailed {
    std::string message;
  };
  struct Io {
    std::string message;
  };
  struct ProcessExited {};
  // What was awaited, e.g. "startup notifications".
  struct Timeout {
    std::string what;
  };
  // The script answered a tool call or command with an error: its own message.
  struct Remote {
    std::string message;
  };
  // The script sent what the protocol does not allow (an overlong line, a
  // message nested too deeply).
  struct Protocol {
    std::string message;
  };

  using Payload = std::variant<NoPlugins, SpawnFailed, Io, ProcessExited, Timeout, Remote, Protocol>;
  enum class Kind { NoPlugins, SpawnFailed, Io, ProcessExited, Timeout, Remote, Protocol };

  explicit PluginHostError(Payload payload);

  static PluginHostError no_plugins() { return PluginHostError(NoPlugins{}); }
  static PluginHostError spawn_failed(std::string m) { return PluginHostError(SpawnFailed{std::move(m)}); }
  static PluginHostError io(std::string m) { return PluginHostError(Io{std::move(m)}); }
  static PluginHostError process_exited() { return PluginHostError(ProcessExited{}); }
  static PluginHostError timeout(std::string what) { return PluginHostError(Timeout{std::move(what)}); }
  static PluginHostError remote(std::string m) { return PluginHostError(Remote{std::move(m)}); }
  static PluginHostError protocol(std::string m) { return PluginHostError(Protocol{std::move(m)}); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

 private:
  Payload payload_;
};

// "no plugins to load", "failed to spawn plugin host: …", "I/O error: …",
// "plugin host process exited unexpectedly", "timeout waiting for …", the
// script's message as it stands, or "plugin protocol error: …".
std::string display_text(const PluginHostError::Payload& payload);

}  // namespace tamsu::plugin_host
