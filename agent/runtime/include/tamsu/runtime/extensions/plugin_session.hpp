#pragma once
// What a session makes of a started plugin host: plugin tools the model can
// call, the command registry through which hook events reach the plugins with
// a context describing the session, and the listing of loaded extensions,
// tools and commands.
//
// One exclusive AsyncGate guards each host: every event, tool call and
// command holds it for its whole exchange (the plugins' user-interface
// requests are served inside that wait), so exchanges never overlap. The
// event path reads the session under the session connection's lock and gives
// that back before it takes the host's.
//
// An entry's JSON text is made once and kept by the registry: entries never
// change once appended, and every event carries the whole session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/agent_session_extensions/types.hpp"
#include "tamsu/hooks/hook_result.hpp"
#include "tamsu/plugin_host/context.hpp"
#include "tamsu/plugin_host/host.hpp"
#include "tamsu/session/shared_connection.hpp"
#include "tamsu/tools/file_queue.hpp"
#include "tamsu/tools/tool.hpp"

namespace tamsu::hooks {
struct Event;
}

namespace tamsu::runtime::extensions {

// The host behind its one exclusive gate.
class SharedPluginHost {
 public:
  // Holds the gate; the host is used only through a live hold.
  class Hold {
   public:
    plugin_host::PluginHost& host() const { return owner_->host_; }

   private:
    friend class SharedPluginHost;
    Hold(std::shared_ptr<SharedPluginHost> owner, tools::AsyncGate::Hold hold)
        : owner_(std::move(owner)), hold_(std::move(hold)) {}
    std::shared_ptr<SharedPluginHost> owner_;
    tools::AsyncGate::Hold hold_;
  };

  static std::shared_ptr<SharedPluginHost> make(plugin_host::PluginHost host);

  // Waits for the gate, first come, first served.
  static asio::awaitable<Hold> lock(std::shared_ptr<SharedPluginHost> self);

  // True while an exchange holds the gate (for tests and diagnostics).
  bool busy() const { return gate_->held_exclusively(); }

 private:
  explicit SharedPluginHost(plugin_host::PluginHost host);
  plugin_host::PluginHost host_;
  std::shared_ptr<tools::AsyncGate> gate_;
};

// The `ExtensionsResult` of a session: loaded files, plugin tools and commands.
struct ExtensionsResult {
  std::vector<core::agent_session_extensions::LoadedExtension> extensions;
  std::vector<core::agent_session_extensions::RegisteredTool> tools;
  std::vector<core::agent_session_extensions::RegisteredCommand> commands;
  bool operator==(const ExtensionsResult&) const = default;
};

// Name, path "<tool:NAME>", source "extension:plugin-host"; nothing else.
core::agent_session_extensions::RegisteredTool map_plugin_tool_registration(const plugin_host::RegisteredTool& tool);
// Name, description, path "<command:NAME>", source "extension:plugin-host".
core::agent_session_extensions::RegisteredCommand map_plugin_command_registration(
    const plugin_host::RegisteredCommand& command);

// A plugin tool's result value as a ToolResult: the "content" elements that
// are text or image blocks, else "text", else the whole value as indented
// JSON; "details" when present; the error flag only for "isError" (else
// "is_error") being true.
tools::ToolResult map_plugin_tool_result(const nlohmann::json& result);

class PluginTool : public tools::Tool {
 public:
  PluginTool(plugin_host::RegisteredTool registration, std::shared_ptr<SharedPluginHost> host);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json parameters_schema() const override;
  // The call ends by its answer, the host's time limit or `cancel` (Aborted),
  // whichever comes first, the wait for the host's gate included. Throws
  // TamsuError (Plugin) with the host's error text.
  asio::awaitable<tools::ToolResult> execute(nlohmann::json args, const tools::ToolContext& ctx,
                                             core::CancellationToken cancel) const override;

 private:
  std::string name_;
  std::string description_;
  std::shared_ptr<const nlohmann::json> parameters_;
  std::shared_ptr<SharedPluginHost> host_;
};

// Entry id to label, from the entries in stored order: a later label entry
// replaces an earlier one, a label entry without text removes the key. Values
// that are not entries, and entries of other kinds, are skipped.
std::map<std::string, std::string> build_labels_map(const std::vector<nlohmann::json>& entries);

class ExtensionCommandRegistry {
 public:
  // Limit of one hook event, the reading of the context and both locks included.
  static constexpr std::chrono::seconds kEventTimeLimit{5};

  ExtensionCommandRegistry(plugin_host::PluginContext base_context, std::shared_ptr<SharedPluginHost> host,
                           std::set<std::string> command_names, std::shared_ptr<plugin_host::UiHandler> ui_handler);
  ExtensionCommandRegistry(const ExtensionCommandRegistry&) = delete;
  ExtensionCommandRegistry& operator=(const ExtensionCommandRegistry&) = delete;

  // Replaces (and releases) an earlier binding.
  void bind_session_context(session::SessionConnection connection, std::string session_id,
                            std::optional<std::string> session_file);

  // The context of the next message; read failures give empty lists.
  asio::awaitable<plugin_host::PluginContext> build_context() const;

  // Never fails: no host, the time limit and every host failure give no result.
  asio::awaitable<std::optional<hooks::HookResult>> send_event(hooks::Event event) const;

  // Replaces kEventTimeLimit, before the registry is shared (tests shorten it).
  void set_event_time_limit(std::chrono::milliseconds limit) { event_time_limit_ = limit; }

  const plugin_host::PluginContext& base_context() const { return base_context_; }
  const std::shared_ptr<SharedPluginHost>& host() const { return host_; }
  const std::set<std::string>& command_names() const { return command_names_; }
  const std::shared_ptr<plugin_host::UiHandler>& ui_handler() const { return ui_handler_; }

 private:
  struct Binding {
    session::SessionConnection connection;
    std::string session_id;
    std::optional<std::string> session_file;
  };
  // An entry's JSON text and, for a label entry, what it does to the map.
  struct EntryFacts {
    std::string entry_id;
    std::string timestamp;
    plugin_host::EntryJson json;
    bool is_label = false;
    std::string label_target;
    std::optional<std::string> label;
  };
  // Keyed by the row's seq; a row with another id or time at that seq (the
  // session was deleted and made again) is worked out afresh.
  struct EntryCache {
    std::mutex mutex;
    std::unordered_map<std::int64_t, std::shared_ptr<const EntryFacts>> by_seq;
  };

  asio::awaitable<std::optional<hooks::HookResult>> exchange_event(const hooks::Event& event) const;

  plugin_host::PluginContext base_context_;
  std::chrono::milliseconds event_time_limit_{kEventTimeLimit};
  std::shared_ptr<SharedPluginHost> host_;
  std::set<std::string> command_names_;
  std::shared_ptr<plugin_host::UiHandler> ui_handler_;
  // The binding and its entry cache are swapped together by
  // bind_session_context; readers copy the two handles under the mutex.
  mutable std::mutex binding_mutex_;
  std::shared_ptr<const Binding> binding_;
  std::shared_ptr<EntryCache> cache_;
};

struct PluginRuntime {
  // One per registered tool, in registration order.
  std::vector<std::shared_ptr<tools::Tool>> tools;
  ExtensionsResult extensions;
  std::shared_ptr<ExtensionCommandRegistry> registry;
};

// Without extension files no process is started and the registry has no
// host. Throws the host's PluginHostError when it does not start.
asio::awaitable<PluginRuntime> build_plugin_runtime(std::filesystem::path cwd,
                                                    std::vector<std::filesystem::path> extension_paths, bool has_ui,
                                                    plugin_host::PluginHostLimits limits = {});

}  // namespace tamsu::runtime::extensions
