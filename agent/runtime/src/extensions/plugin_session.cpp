/*
 * Connects a plugin host to the agent: its tools become agent tools, and session events are sent
 * to it with a snapshot of the session. build_plugin_runtime loads the plugins once and gives the
 * one shared host to the tools and to the command registry. Tool calls and events then queue at
 * the same gate, so the host handles one exchange at a time. For an event the registry first reads
 * the bound session and builds the context, reusing cached JSON of earlier entries, and only then
 * waits for the gate.
 */
#include "tamsu/runtime/extensions/plugin_session.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "logger.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/plugin_host/time_limit.hpp"
#include "tamsu/session/store.hpp"
#include "tamsu/session/tree.hpp"
#include "tamsu/tools/blocking.hpp"
#include "util.hpp"

namespace tamsu::runtime::extensions {

namespace ext = core::agent_session_extensions;
using nlohmann::json;
using plugin_host::EntryJson;
using plugin_host::PluginContext;

namespace {

constexpr const char* kPluginSource = "extension:plugin-host";

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A label entry without a text removes the target's label, so entries must be applied in session
// order.
void apply_label(std::map<std::string, std::string>& labels, const std::string& target,
                 const std::optional<std::string>& label) {
  if (label) {
    labels[target] = *label;
  } else {
    labels.erase(target);
  }
}

}  // namespace

// SharedPluginHost ------------------------------------------------------------

SharedPluginHost::SharedPluginHost(plugin_host::PluginHost host)
    : host_(std::move(host)), gate_(tools::AsyncGate::create()) {}

std::shared_ptr<SharedPluginHost> SharedPluginHost::make(plugin_host::PluginHost host) {
  return std::shared_ptr<SharedPluginHost>(new SharedPluginHost(std::move(host)));
}

// The hold takes the shared pointer along with the gate, so the host outlives whoever holds it.
// `self` comes by value because the coroutine may be suspended at the gate after its caller has
// dropped its own pointer.
asio::awaitable<SharedPluginHost::Hold> SharedPluginHost::lock(std::shared_ptr<SharedPluginHost> self) {
  auto hold = co_await tools::AsyncGate::acquire_exclusive(self->gate_);
  co_return Hold(std::move(self), std::move(hold));
}

// Registrations and results ---------------------------------------------------

ext::RegisteredTool map_plugin_tool_registration(const plugin_host::RegisteredTool& tool) {
  ext::RegisteredTool out;
  out.name = tool.name;
  // A marker in angle brackets stands where a file path would be: a tool "grep" gets
  // "<tool:grep>".
  out.path = "<tool:" + tool.name + ">";
  out.source = kPluginSource;
  return out;
}

ext::RegisteredCommand map_plugin_command_registration(const plugin_host::RegisteredCommand& command) {
  ext::RegisteredCommand out;
  out.name = command.name;
  out.description = command.description;
  out.path = "<command:" + command.name + ">";
  out.source = kPluginSource;
  return out;
}

// Accepts any JSON and returns at least one content block. Elements of "content" that are
// malformed or of another type are dropped without an error; if nothing is left, the fallback
// below supplies a text.
tools::ToolResult map_plugin_tool_result(const json& result) {
  using core::types::ContentBlock;
  tools::ToolResult out;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const auto& element : *content) {
        if (!element.is_object()) continue;
        auto type = text_member(element, "type");
        if (type == "text") {
          if (auto text = text_member(element, "text")) out.content.push_back(ContentBlock::Text{std::move(*text)});
        } else if (type == "image") {
          auto data = text_member(element, "data");
          // "mime_type" decides when present, even when it is not a text.
          auto mime =
              element.contains("mime_type") ? text_member(element, "mime_type") : text_member(element, "mimeType");
          if (data && mime) out.content.push_back(ContentBlock::Image{std::move(*data), std::move(*mime)});
        }
      }
    }
  }
  // The fallback is the "text" member, or else the whole result as indented JSON.
  // {"content":[],"text":"ok"} gives "ok", while {"n":1} is shown as JSON and a bare string keeps
  // its quotes. Bytes that are not UTF-8 are replaced, since dump would throw on them by default.
  if (out.content.empty()) {
    std::optional<std::string> text;
    if (result.is_object()) text = text_member(result, "text");
    if (!text) text = result.dump(2, ' ', false, json::error_handler_t::replace);
    out.content.push_back(ContentBlock::Text{std::move(*text)});
  }
  if (result.is_object()) {
    if (auto details = result.find("details"); details != result.end()) out.details = *details;
    auto flag = result.find("isError");
    // The second spelling is looked at only when the first is absent:
    // {"isError":"yes","is_error":true} is no error, because "isError" is there but is not a
    // boolean.
    if (flag == result.end()) flag = result.find("is_error");
    out.is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
  }
  return out;
}

// PluginTool -------------------------------------------------------------------

PluginTool::PluginTool(plugin_host::RegisteredTool registration, std::shared_ptr<SharedPluginHost> host)
    : name_(std::move(registration.name)),
      description_(std::move(registration.description)),
      parameters_(std::make_shared<const json>(std::move(registration.parameters))),
      host_(std::move(host)) {}

json PluginTool::parameters_schema() const { return *parameters_; }

namespace {

// The gate's wait and the exchange, as one operation that a cancellation ends.
asio::awaitable<json> call_plugin_tool(std::shared_ptr<SharedPluginHost> host, std::string name, json args) {
  // `hold` lives in this coroutine's frame until the answer has come, which keeps other exchanges
  // off the host meanwhile.
  auto hold = co_await SharedPluginHost::lock(std::move(host));
  // The script hands the call id to the plugin as "toolCallId"; the tool
  // interface carries no id of the model's call, so the tool's name stands in.
  co_return co_await hold.host().execute_tool(name, name, std::move(args));
}

}  // namespace

// Ends in one of three ways: the mapped result, a plugin error when the host fails, or an aborted
// error when the cancellation came first. The wait for the gate can be cancelled too, since it is
// part of the awaited call.
asio::awaitable<tools::ToolResult> PluginTool::execute(json args, const tools::ToolContext& /*ctx*/,
                                                       core::CancellationToken cancel) const {
  std::optional<json> result;
  try {
    // A call given up on leaves its request with node; the late answer is
    // skipped by the next exchange.
    auto call = call_plugin_tool(host_, name_, std::move(args));
    result = co_await plugin_host::unless_cancelled(std::move(call), std::move(cancel));
  } catch (const plugin_host::PluginHostError& e) {
    throw core::TamsuError::plugin(e.what());
  }
  // No value means the call was cancelled; a JSON null from the plugin is a value and is mapped
  // like any other.
  if (!result) throw core::TamsuError::aborted();
  co_return map_plugin_tool_result(*result);
}

// Labels -----------------------------------------------------------------------

std::map<std::string, std::string> build_labels_map(const std::vector<json>& entries) {
  // Later entries override earlier ones: labels "a" and then "b" on one target leave "b", and a
  // following entry without a label leaves none.
  std::map<std::string, std::string> labels;
  for (const auto& value : entries) {
    try {
      auto entry = session::read_session_entry_from_tree(value);
      if (const auto* label = entry.as<session::SessionEntry::Label>()) {
        apply_label(labels, label->target_id.str(), label->label);
      }
    } catch (const core::json::ReadError&) {
      // Not an entry: skipped.
    }
  }
  return labels;
}

// ExtensionCommandRegistry -------------------------------------------------------

ExtensionCommandRegistry::ExtensionCommandRegistry(PluginContext base_context, std::shared_ptr<SharedPluginHost> host,
                                                   std::set<std::string> command_names,
                                                   std::shared_ptr<plugin_host::UiHandler> ui_handler)
    : base_context_(std::move(base_context)),
      host_(std::move(host)),
      command_names_(std::move(command_names)),
      ui_handler_(std::move(ui_handler)) {}

// May be called again to switch sessions. The cache is replaced with the binding because it is
// keyed by row number within the session's data. A context build already under way keeps the pair
// it copied.
void ExtensionCommandRegistry::bind_session_context(session::SessionConnection connection, std::string session_id,
                                                    std::optional<std::string> session_file) {
  auto binding =
      std::make_shared<const Binding>(Binding{std::move(connection), std::move(session_id), std::move(session_file)});
  auto cache = std::make_shared<EntryCache>();
  // Declared after `binding` and `cache`, so the mutex is released before these locals, holding
  // the old values after the swap, are destroyed.
  std::lock_guard lock(binding_mutex_);
  binding_.swap(binding);
  cache_.swap(cache);
  // The earlier binding and cache go when the last reader lets them go.
}

namespace {

// What one context read found under the connection's lock.
struct SessionRead {
  std::optional<std::vector<session::EntryRow>> entries;
  std::optional<std::vector<session::EntryRef>> path;
  std::optional<session::SessionRow> row;
};

}  // namespace

// Works in two blocking jobs: the first reads the rows while the connection is locked, the second
// turns them into JSON after that lock is released, so the conversion does not hold up other users
// of the connection. Without a bound session the base context is returned unchanged.
asio::awaitable<PluginContext> ExtensionCommandRegistry::build_context() const {
  PluginContext context = base_context_;
  std::shared_ptr<const Binding> binding;
  std::shared_ptr<EntryCache> cache;
  {
    // The two pointers are copied together so that they belong to the same session, and the mutex
    // is let go before the first co_await.
    std::lock_guard lock(binding_mutex_);
    binding = binding_;
    cache = cache_;
  }
  if (!binding) co_return context;

  SessionRead read;
  {
    auto guard = co_await binding->connection->lock();
    // The references stay valid because the job is awaited inside this block, while `guard` and
    // `binding` are alive. All three reads happen under one hold of the connection.
    auto job = [&conn = guard.conn(), &id = binding->session_id] {
      SessionRead r;
      // Each read has its own try, so a failed one leaves its optional empty and the others still
      // fill the context.
      try {
        r.entries = session::get_entries(conn, id);
      } catch (const std::exception&) {
      }
      try {
        r.path = session::active_path(conn, id);
      } catch (const std::exception&) {
      }
      try {
        r.row = session::get_session(conn, id);
      } catch (const std::exception&) {
      }
      return r;
    };
    read = co_await tools::run_blocking(std::move(job));
  }

  // Entries never change once appended, so each row's JSON is made once and
  // kept; an event of a long session only looks its rows up.
  auto assemble = [&read, &cache, &context] {
    // Held for the whole assembly, since `slot` below is a reference into the shared map and
    // builds for two events may overlap.
    std::lock_guard lock(cache->mutex);
    // Null for a row that does not read as an entry.
    // `read_entry` gives the row's entry; it throws ReadError when the row does not read.
    auto facts_with = [&cache](std::int64_t seq, std::string_view entry_id, std::string_view timestamp,
                               const auto& read_entry) -> std::shared_ptr<const EntryFacts> {
      auto& slot = cache->by_seq[seq];
      // The row number alone is not trusted as a key: the entry id and timestamp must match too,
      // or the facts are made anew and replace the slot.
      if (slot && slot->entry_id == entry_id && slot->timestamp == timestamp) return slot;
      // A new object is made instead of changing the old one, which may still be shared with lists
      // built earlier.
      auto facts = std::make_shared<EntryFacts>();
      facts->entry_id = std::string(entry_id);
      facts->timestamp = std::string(timestamp);
      try {
        // Called only on a miss, so a cached row costs no parsing.
        const session::SessionEntry& entry = read_entry();
        facts->json = std::make_shared<const std::string>(
            session::to_json_value(entry).dump(-1, ' ', false, json::error_handler_t::replace));
        if (const auto* label = entry.as<session::SessionEntry::Label>()) {
          facts->is_label = true;
          facts->label_target = label->target_id.str();
          facts->label = label->label;
        }
      } catch (const core::json::ReadError&) {
        // Kept without JSON, so the row is not parsed again.
      }
      slot = std::move(facts);
      return slot;
    };
    auto facts_of = [&facts_with](const session::EntryRow& row) {
      // Lives outside the reader because the reader returns a reference into it, which facts_with
      // uses after the reader has returned.
      std::optional<session::SessionEntry> parsed;
      return facts_with(row.seq, row.entry_id, row.timestamp,
                        [&]() -> const session::SessionEntry& { return parsed.emplace(session::parse_entry(row)); });
    };
    // A list with a row that does not read counts as a failed read: empty.
    auto to_json_list = [](const std::vector<std::shared_ptr<const EntryFacts>>& facts) {
      std::vector<EntryJson> out;
      out.reserve(facts.size());
      for (const auto& f : facts) {
        // A single unreadable row empties the list: of 100 rows with one bad, the plugin gets none
        // instead of a history with a gap.
        if (!f->json) return std::vector<EntryJson>{};
        out.push_back(f->json);
      }
      return out;
    };

    if (read.entries) {
      std::vector<std::shared_ptr<const EntryFacts>> facts;
      facts.reserve(read.entries->size());
      for (const auto& row : *read.entries) facts.push_back(facts_of(row));
      context.session_entries = to_json_list(facts);
      // Labels follow the list: when it came out empty, those of the readable rows are left out as
      // well. They are applied in row order on top of the base context's labels.
      if (!context.session_entries.empty()) {
        for (const auto& f : facts) {
          if (f->is_label) apply_label(context.labels, f->label_target, f->label);
        }
      }
    }
    // The branch goes through the same cache as the full list, so an entry on both is converted
    // once and its JSON is shared.
    if (read.path) {
      std::vector<std::shared_ptr<const EntryFacts>> facts;
      facts.reserve(read.path->size());
      for (const auto& ref : *read.path) {
        // The stored entry's own fields: its whole row is not made for each event.
        const std::string timestamp = ref->timestamp();
        facts.push_back(facts_with(ref->seq(), ref->entry_id(), timestamp,
                                   [&ref]() -> const session::SessionEntry& { return ref->entry(); }));
      }
      context.session_branch = to_json_list(facts);
    }
  };
  // The lambda refers to locals of this coroutine, which is sound because it is awaited here,
  // before they go away.
  co_await tools::run_blocking(std::move(assemble));

  // Without a row, the leaf and the name keep the base context's values; the id and file come from
  // the binding in either case.
  if (read.row) {
    context.leaf_id = read.row->leaf_id;
    context.session_name = read.row->name;
  }
  context.session_file = binding->session_file;
  context.session_id = binding->session_id;
  co_return context;
}

// The context is built before the gate is taken, so reading the session does not block tool calls.
// It is therefore a snapshot that can be older than the exchange that held the gate just before.
asio::awaitable<std::optional<hooks::HookResult>> ExtensionCommandRegistry::exchange_event(
    const hooks::Event& event) const {
  auto context = co_await build_context();
  auto hold = co_await SharedPluginHost::lock(host_);
  co_return co_await hold.host().send_event_with_context(event, context);
}

// An event does not fail its sender on a standard exception or a timeout: both are logged and
// answered with no result, the same as when there is no host.
asio::awaitable<std::optional<hooks::HookResult>> ExtensionCommandRegistry::send_event(hooks::Event event) const {
  if (!host_) co_return std::nullopt;
  // The outer optional is empty on a timeout, the inner one when the plugins gave no result.
  std::optional<std::optional<hooks::HookResult>> outcome;
  try {
    auto exchange = exchange_event(event);
    // The limit covers the context build, the wait at the gate and the exchange, so a long tool
    // call ahead of the event uses up its time. `event` is passed by reference and stays alive in
    // this frame.
    outcome = co_await plugin_host::with_time_limit(std::move(exchange), event_time_limit_);
  } catch (const std::exception& e) {
    detail::logger()->warn("extension event failed: {}", e.what());
    co_return std::nullopt;
  }
  if (!outcome) {
    detail::logger()->warn("extension event timed out after {}s: {}",
                           std::chrono::duration<double>(event_time_limit_).count(), hooks::describe_event(event));
    co_return std::nullopt;
  }
  co_return std::move(*outcome);
}

// build_plugin_runtime -----------------------------------------------------------

asio::awaitable<PluginRuntime> build_plugin_runtime(std::filesystem::path cwd,
                                                    std::vector<std::filesystem::path> extension_paths, bool has_ui,
                                                    plugin_host::PluginHostLimits limits) {
  PluginContext base;
  base.cwd = detail::display(cwd);
  base.has_ui = has_ui;

  PluginRuntime runtime;
  // Without plugins the registry still exists but has a null host, so callers can send events
  // without a check of their own and get no result.
  if (extension_paths.empty()) {
    runtime.registry =
        std::make_shared<ExtensionCommandRegistry>(std::move(base), nullptr, std::set<std::string>{}, nullptr);
    co_return runtime;
  }

  auto handler = plugin_host::make_ui_handler(has_ui);
  auto host = co_await plugin_host::PluginHost::load_plugins(extension_paths, limits);
  // The handler is set while the host is still owned here; the registry later receives the same
  // one.
  host.set_ui_handler(handler);
  // Fixed at start-up: later registrations stay on the host only.
  auto registered_tools = host.tools();
  auto registered_commands = host.commands();
  // The host is moved away here, so its tools and commands have to be read before this line.
  auto shared = SharedPluginHost::make(std::move(host));

  std::set<std::string> command_names;
  for (const auto& command : registered_commands) command_names.insert(command.name);

  for (const auto& path : extension_paths) runtime.extensions.extensions.push_back({detail::display(path)});
  for (const auto& tool : registered_tools) {
    runtime.extensions.tools.push_back(map_plugin_tool_registration(tool));
    // The tools hold the same shared host as the registry, so it lives until the last of them is
    // gone.
    runtime.tools.push_back(std::make_shared<PluginTool>(tool, shared));
  }
  for (const auto& command : registered_commands) {
    runtime.extensions.commands.push_back(map_plugin_command_registration(command));
  }
  runtime.registry = std::make_shared<ExtensionCommandRegistry>(std::move(base), std::move(shared),
                                                                std::move(command_names), std::move(handler));
  co_return runtime;
}

}  // namespace tamsu::runtime::extensions
