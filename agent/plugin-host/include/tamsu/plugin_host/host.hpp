#pragma once
// The agent's side of one running plugin process.
//
// `load_plugins` writes the runtime script into a private temporary folder,
// starts `node` on it with the plugin files, and collects the registrations
// until the script reports that every plugin was tried. Afterwards the host
// sends events, tool calls and commands and matches their responses; while
// it waits it serves the plugins' user-interface requests and records late
// registrations.
//
// The host is not shared: its owners hold one asynchronous lock around each
// whole exchange, so only one request is outstanding. Pipe reads and writes
// run on the event loop without blocking it; time limits race timers. A
// caller that gives up mid-exchange leaves the protocol intact: a message
// being written is still written whole, and an unread response is skipped by
// the next exchange. The script's folder is removed as soon as node has
// sent its first line (node has read the script by then), so an agent that
// ends without dropping the host leaves none; a failed start removes it too.
// Dropping the host ends node's process group (SIGTERM, then SIGKILL after a
// short grace) and reaps it. node also gets SIGKILL from the kernel when this
// process ends without dropping the host (killed, or exiting on a path that
// skips it), so a plugin that keeps node's event loop busy cannot outlive the
// agent.
//
// What node sends is bounded: a line longer than `max_line_bytes` ends the
// host, and a message nested as deep as the core JSON reader's limit fails
// the exchange; both as a Protocol error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamsu/hooks/hook_result.hpp"
#include "tamsu/plugin_host/context.hpp"
#include "tamsu/plugin_host/error.hpp"
#include "tamsu/plugin_host/ui.hpp"

namespace tamsu::hooks {
struct Event;
}

namespace tamsu::plugin_host {

struct RegisteredTool {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  bool operator==(const RegisteredTool&) const = default;
};

struct RegisteredCommand {
  std::string name;
  std::string description;
  bool operator==(const RegisteredCommand&) const = default;
};

// From the notification's params: an object with every member, or an array
// of the members in order (name, description, parameters); else none.
std::optional<RegisteredTool> read_registered_tool(const nlohmann::json& params);
std::optional<RegisteredCommand> read_registered_command(const nlohmann::json& params);

struct PluginHostLimits {
  // Per start-up message.
  std::chrono::milliseconds startup_message{10'000};
  // Each exchange's whole time: writing the request, waiting for its answer.
  std::chrono::milliseconds event_response{30'000};
  std::chrono::milliseconds tool_response{60'000};
  std::chrono::milliseconds command_response{60'000};
  // The longest message line node may send; a longer one ends the host.
  std::size_t max_line_bytes = std::size_t{64} << 20;
  // What node is given between SIGTERM and SIGKILL when the host is closed.
  std::chrono::milliseconds close_grace{200};
};

// What the wait for one response found.
struct Response {
  // The "result" member, when the response had one.
  std::optional<nlohmann::json> result;
  // The error message (else the error member's JSON text) of an error response.
  std::optional<std::string> error;
  // The child's output ended before the response came.
  bool ended = false;
};

// The runtime script carried by the program.
std::string_view host_script();

class PluginHost {
 public:
  // Throws PluginHostError.
  static asio::awaitable<PluginHost> load_plugins(std::vector<std::filesystem::path> paths,
                                                  PluginHostLimits limits = {});

  PluginHost();
  PluginHost(PluginHost&&) noexcept;
  PluginHost& operator=(PluginHost&&) noexcept;
  ~PluginHost();

  void set_ui_handler(std::shared_ptr<UiHandler> handler);

  // Throws core::IoError.
  asio::awaitable<void> send_json(const nlohmann::json& message);
  // The next parsed message; nullopt at the end of output. Lines that are not
  // JSON are skipped with a warning. Throws core::IoError, and
  // PluginHostError (Protocol) for an overlong line or a message nested too
  // deeply.
  asio::awaitable<std::optional<nlohmann::json>> read_message();
  // Serves what arrives meanwhile. Throws as read_message.
  asio::awaitable<Response> read_response_for_id(std::uint64_t id);

  // Never fails: every failure is logged and gives no result.
  asio::awaitable<std::optional<hooks::HookResult>> send_event_with_context(const hooks::Event& event,
                                                                            const PluginContext& context);
  // The tool's result value. Throws PluginHostError.
  asio::awaitable<nlohmann::json> execute_tool(std::string name, std::string call_id, nlohmann::json arguments);
  // The command's result value. Throws PluginHostError.
  asio::awaitable<nlohmann::json> execute_command_with_context(std::string name, std::string args,
                                                               const PluginContext& context);

  const std::vector<RegisteredTool>& tools() const;
  const std::vector<RegisteredCommand>& commands() const;
  std::uint64_t plugin_count() const;
  // node's process id (its process group).
  int pid() const;
  // The folder that held host.js, gone once node has started on it.
  const std::filesystem::path& script_dir() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tamsu::plugin_host
