/*
 * Runs node as a child process that hosts the plugins, and talks to it in JSON-RPC messages, one
 * per line, over its standard input and output. load_plugins spawns node and reads notifications
 * until "plugins_loaded"; after that each request takes a fresh id, is queued for the single write
 * loop, and the caller reads messages until the answer with that id arrives. Notifications met on
 * the way, such as user-interface requests and late registrations, are handled inside that wait.
 * Reading state is shared without a lock, so one exchange must end before the next begins.
 */
#include "tamsu/plugin_host/host.hpp"

#include <signal.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log.hpp"
#include "script_dir.hpp"
#include "tamsu/core/error.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/process/child.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/plugin_host/event_json.hpp"
#include "tamsu/plugin_host/message_lines.hpp"
#include "tamsu/plugin_host/time_limit.hpp"

namespace tamsu::plugin_host {

using detail::logger;
using nlohmann::json;

namespace {

// Gives the error code back as a value instead of throwing it, so the loops below can tell the end
// of output, a cancellation and a real failure apart.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
using DoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, asio::error_code)>;

// A write to a node that has gone must fail as an I/O error, not end the
// agent. The spawner gives every child the default disposition back.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Also works when params is not an object: find then returns end() and the fallback is used.
std::string text_or(const json& params, const char* name, const char* fallback) {
  auto it = params.find(name);
  if (it != params.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// An empty text stands for "no method", as in an answer; the callers' chains of comparisons then
// end in their last branch, which only logs.
std::string method_of(const json& message) {
  if (!message.is_object()) return "";
  auto it = message.find("method");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json params_of(const json& message) {
  if (message.is_object()) {
    auto it = message.find("params");
    if (it != message.end()) return *it;
  }
  return json::object();
}

// "64 MiB", "4 KiB" or "100 bytes".
std::string size_text(std::size_t bytes) {
  // Only exact multiples get the larger unit: 67108864 gives "64 MiB", 1572864 gives "1536 KiB"
  // and 1536 gives "1536 bytes". Zero is a multiple of everything, so it is kept out and gives "0
  // bytes".
  if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// True when the plugins' answer changes nothing, which send_event_with_context reports as no
// result.
bool hook_result_empty(const hooks::HookResult& r, const hooks::Event& event) {
  if (r.block || r.reason || r.cancel || r.messages || r.system_prompt || r.message || r.content || r.details ||
      r.is_error || r.action || r.text || r.payload) {
    return false;
  }
  // An input equal to the tool call's own counts as no change. For any other event there is
  // nothing to compare with, so a returned input always counts as a result.
  if (!r.input) return true;
  const auto* call = event.as<hooks::Event::ToolCall>();
  return call != nullptr && *r.input == call->input;
}

}  // namespace

// Takes the params by name or by position, as in ["grep", "Searches files", {}]. An array must
// have exactly three elements, while an object may have further members, which are ignored. The
// parameters may be any JSON value; on nullopt the callers register nothing.
std::optional<RegisteredTool> read_registered_tool(const json& params) {
  if (params.is_object()) {
    auto name = params.find("name");
    auto description = params.find("description");
    auto parameters = params.find("parameters");
    if (name == params.end() || description == params.end() || parameters == params.end()) return std::nullopt;
    if (!name->is_string() || !description->is_string()) return std::nullopt;
    return RegisteredTool{name->get<std::string>(), description->get<std::string>(), *parameters};
  }
  if (params.is_array() && params.size() == 3 && params[0].is_string() && params[1].is_string()) {
    return RegisteredTool{params[0].get<std::string>(), params[1].get<std::string>(), params[2]};
  }
  return std::nullopt;
}

// Same two forms as for a tool, but without parameters, so the array has exactly two elements.
std::optional<RegisteredCommand> read_registered_command(const json& params) {
  if (params.is_object()) {
    auto name = params.find("name");
    auto description = params.find("description");
    if (name == params.end() || description == params.end()) return std::nullopt;
    if (!name->is_string() || !description->is_string()) return std::nullopt;
    return RegisteredCommand{name->get<std::string>(), description->get<std::string>()};
  }
  if (params.is_array() && params.size() == 2 && params[0].is_string() && params[1].is_string()) {
    return RegisteredCommand{params[0].get<std::string>(), params[1].get<std::string>()};
  }
  return std::nullopt;
}

// The state behind a PluginHost, held by shared pointer because the detached write loop may
// outlive the host object. It also keeps its address when the host is moved, which the reading
// coroutines need, as they work through a plain this.
struct PluginHost::Impl : std::enable_shared_from_this<Impl> {
  struct PendingWrite {
    std::string bytes;
    // Carries the outcome of this write back to the write_line call that queued it.
    std::shared_ptr<DoneChannel> done;
  };

  Impl(asio::any_io_executor ex, core::process::Child c, detail::ScriptDir dir, PluginHostLimits l)
      : executor(ex),
        child(std::move(c)),
        script_folder(dir.dir()),
        script(std::move(dir)),
        input(ex),
        output(ex),
        limits(l),
        lines(l.max_line_bytes) {}

  ~Impl() {
    asio::error_code ignored;
    input.close(ignored);
    output.close(ignored);
  }

  asio::any_io_executor executor;
  core::process::Child child;
  // A copy of the path, since script is emptied during startup while script_dir() must still
  // answer. It is declared before script so that the constructor reads the path before dir is
  // moved from.
  std::filesystem::path script_folder;
  detail::ScriptDir script;               // until node's first line
  asio::posix::stream_descriptor input;   // node's standard input
  asio::posix::stream_descriptor output;  // node's standard output
  PluginHostLimits limits;

  std::vector<RegisteredTool> tools;
  std::vector<RegisteredCommand> commands;
  // Starts at 1 and is never reused, so an answer that comes after its request timed out cannot be
  // taken for the answer to a later one.
  std::atomic<std::uint64_t> next_id{1};
  std::uint64_t plugin_count = 0;
  std::shared_ptr<UiHandler> ui_handler;

  MessageLineReader lines;
  bool at_end = false;
  // Target of the pending read; being a member, it allows only one read at a time.
  std::array<char, 65536> chunk{};

  std::mutex write_mutex;
  std::deque<PendingWrite> writes;
  // True while a write loop runs. It changes only under write_mutex, together with the queue.
  bool writing = false;

  std::uint64_t take_id() { return next_id.fetch_add(1); }

  // Messages are written by one loop, each in full, whether or not the
  // caller is still waiting for it.
  asio::awaitable<void> write_line(std::string line) {
    // Room for one outcome lets the write loop leave it here without waiting, even when the caller
    // has been cancelled and no longer receives.
    auto done = std::make_shared<DoneChannel>(executor, 1);
    bool start = false;
    {
      std::lock_guard lock(write_mutex);
      writes.push_back(PendingWrite{std::move(line), done});
      // Only the caller that finds writing false starts a loop; the others rely on the running one
      // to reach their message.
      start = !std::exchange(writing, true);
    }
    if (start) asio::co_spawn(executor, write_loop(shared_from_this()), asio::detached);
    // The channel's first error code, set when the wait itself fails, is thrown as a system error;
    // the second is the outcome of the write and is returned here.
    auto ec = co_await done->async_receive(asio::use_awaitable);
    if (ec) throw core::IoError::from_error_code(ec);
  }

  // Holds a shared pointer to the state, so the pipe and the queue stay alive during a write even
  // if the host is dropped.
  static asio::awaitable<void> write_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      PendingWrite next;
      {
        std::lock_guard lock(self->write_mutex);
        if (self->writes.empty()) {
          // Cleared under the lock that found the queue empty. Were it cleared later, a message
          // queued in between would start no loop and would stay unwritten.
          self->writing = false;
          co_return;
        }
        next = std::move(self->writes.front());
        self->writes.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(self->input, asio::buffer(next.bytes), kAsTuple);
      (void)n;
      // A failed write is reported to its own caller and the loop goes on, so each queued message
      // gets an outcome.
      next.done->try_send(asio::error_code{}, ec);
    }
  }

  // A line longer than the bound cannot be skipped without reading on
  // without end, so the host ends here.
  [[noreturn]] void fail_overlong_line() {
    stop();
    lines.clear();
    // Later reads must not go back to the pipe, where the rest of the long line would be taken for
    // a new message.
    at_end = true;
    logger()->error("Plugin host sent a line longer than {}; the host was ended", size_text(limits.max_line_bytes));
    throw PluginHostError::protocol("message line longer than " + size_text(limits.max_line_bytes));
  }

  // One line without its line feed; nullopt at the end of output.
  asio::awaitable<std::optional<std::string>> read_line() {
    for (;;) {
      // One piece from the pipe may hold several lines, so the buffered ones are handed out before
      // anything more is read.
      auto line = lines.next_line();
      if (lines.overlong()) fail_overlong_line();
      if (line) co_return line;
      if (at_end) co_return lines.take_rest();
      auto [ec, n] = co_await output.async_read_some(asio::buffer(chunk), kAsTuple);
      if (ec == asio::error::eof) {
        at_end = true;
        // Goes round once more, so that complete lines still held come out before the unterminated
        // rest.
        continue;
      }
      // A cancelled read, as after a time limit, keeps its own exception type; as an IoError it
      // would be reported as a failure of the pipe.
      if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
      if (ec) throw core::IoError::from_error_code(ec);
      lines.append(std::string_view(chunk.data(), n));
    }
  }

  // Skips lines that are not JSON, so stray output of a plugin does not end the conversation.
  // nullopt means that the output has ended.
  asio::awaitable<std::optional<json>> read_message() {
    for (;;) {
      auto line = co_await read_line();
      if (!line) co_return std::nullopt;
      if (auto message = parse_message_line(*line)) co_return message;
    }
  }

  asio::awaitable<void> serve_ui_request(const json& params) {
    UiRequest request;
    try {
      request = read_ui_request(params);
    } catch (const std::exception& e) {
      logger()->warn("Invalid ui_request params: {}", e.what());
      co_return;
    }
    bool fire_and_forget = is_fire_and_forget(request.method);
    UiResponse response;
    // The local copy keeps the handler alive during the wait, even if set_ui_handler replaces it
    // meanwhile.
    if (auto handler = ui_handler) {
      auto answer = handler->handle_request(request);
      response = co_await std::move(answer);
    } else {
      response = default_ui_response(request);
    }
    json message = {{"jsonrpc", "2.0"}, {"method", "ui_response"}, {"params", ui_response_json(response)}};
    std::string line = core::json::to_text(message) + "\n";
    try {
      co_await write_line(std::move(line));
    } catch (const core::IoError& e) {
      // A failed answer is only logged; the caller's wait for its own response goes on.
      logger()->warn("Failed to send ui_response: {}", e.message());
    }
    if (fire_and_forget) {
      logger()->debug("Handled fire-and-forget UI request: {}", request.method);
    } else {
      logger()->debug("Handled dialog UI request: {}", request.method);
    }
  }

  // Reads until the answer with this id and handles what comes before it. Any other answer is
  // dropped: if request 7 timed out and its answer arrives during the wait for 8, it has no method
  // and ends in the last branch. For the same reason two waits at once would lose each other's
  // answers. The end of output is returned as ended, not thrown.
  asio::awaitable<Response> read_response_for_id(std::uint64_t id) {
    for (;;) {
      auto message = co_await read_message();
      if (!message) co_return Response{std::nullopt, std::nullopt, true};
      if (message->is_object()) {
        auto id_member = message->find("id");
        if (id_member != message->end() && id_member->is_number_unsigned() && id_member->get<std::uint64_t>() == id) {
          Response response;
          // An error is looked for first and wins over a result. Its "message" is used when that
          // is a text, otherwise the whole error as JSON.
          if (auto error = message->find("error"); error != message->end()) {
            logger()->warn("Plugin host returned error: {}", core::json::to_text(*error));
            auto text = error->is_object() ? error->find("message") : error->end();
            response.error =
                text != error->end() && text->is_string() ? text->get<std::string>() : core::json::to_text(*error);
          } else if (auto result = message->find("result"); result != message->end()) {
            response.result = *result;
          }
          co_return response;
        }
      }
      std::string method = method_of(*message);
      if (method == "handler_error") {
        json params = params_of(*message);
        logger()->warn("Plugin handler error [{}]: {}", text_or(params, "event_type", "?"),
                       text_or(params, "error", "?"));
      } else if (method == "ui_request") {
        if (message->is_object() && message->contains("params")) {
          const json& params = (*message)["params"];
          // Answered before the next message is read, so the time a handler takes counts against
          // the time limit of the request being waited for.
          co_await serve_ui_request(params);
        }
      } else if (method == "tool_registered") {
        if (auto tool = read_registered_tool(params_of(*message))) {
          logger()->info("Plugin registered tool (late): {}", tool->name);
          tools.push_back(std::move(*tool));
        }
      } else if (method == "command_registered") {
        if (auto command = read_registered_command(params_of(*message))) {
          logger()->info("Plugin registered command (late): {}", command->name);
          commands.push_back(std::move(*command));
        }
      } else {
        logger()->debug("Ignoring notification during response wait: {}", method);
      }
    }
  }

  // Collects the registrations until "plugins_loaded". A plugin that fails to load is only logged,
  // and the others remain usable.
  asio::awaitable<void> read_startup() {
    for (;;) {
      // Two levels: the outer is empty when the time limit passed, the inner when node's output
      // ended.
      std::optional<std::optional<json>> got;
      try {
        auto next = read_message();
        // The limit applies to each message anew, so many plugins may take longer in total as long
        // as node keeps sending.
        got = co_await with_time_limit(std::move(next), limits.startup_message);
      } catch (const core::IoError& e) {
        throw PluginHostError::io("read startup: " + e.message());
      }
      if (!got) throw PluginHostError::timeout("startup notifications");
      if (!*got) throw PluginHostError::process_exited();
      // node has read host.js: the folder goes now, not with the host, which
      // an agent that ends early (killed, std::_Exit) never drops.
      script = detail::ScriptDir();
      const json& message = **got;
      std::string method = method_of(message);
      json params = params_of(message);
      if (method == "plugin_error") {
        logger()->error("Plugin load error [{}]: {}", text_or(params, "path", "?"), text_or(params, "error", "?"));
      } else if (method == "tool_registered") {
        if (auto tool = read_registered_tool(params)) {
          logger()->info("Plugin registered tool: {}", tool->name);
          tools.push_back(std::move(*tool));
        }
      } else if (method == "command_registered") {
        if (auto command = read_registered_command(params)) {
          logger()->info("Plugin registered command: {}", command->name);
          commands.push_back(std::move(*command));
        }
      } else if (method == "plugins_loaded") {
        auto count = params.is_object() ? params.find("count") : params.end();
        // A count that is missing, negative or not a whole number is taken as 0.
        plugin_count = count != params.end() && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
        logger()->info("Plugin host ready: {} plugin(s), {} tool(s), {} command(s)", plugin_count, tools.size(),
                       commands.size());
        co_return;
      } else {
        logger()->debug("Unknown startup notification: {}", method);
      }
    }
  }

  // Writes the request line and reads until its answer. A failed write or
  // read is an I/O error whose text starts with `send_text` or `read_text`.
  asio::awaitable<Response> exchange(std::string line, std::uint64_t id, std::string send_text, std::string read_text) {
    // The write and the read are caught apart, so that the error text tells which half failed. A
    // cancellation is no IoError and passes through both.
    try {
      co_await write_line(std::move(line));
    } catch (const core::IoError& e) {
      throw PluginHostError::io(send_text + e.message());
    }
    try {
      co_return co_await read_response_for_id(id);
    } catch (const core::IoError& e) {
      throw PluginHostError::io(read_text + e.message());
    }
  }

  // The exchange within `limit`, the write included: a node that stops
  // reading cannot hold the caller. nullopt when the limit passed.
  asio::awaitable<std::optional<Response>> exchange_within(std::string line, std::uint64_t id,
                                                           std::chrono::milliseconds limit, std::string send_text,
                                                           std::string read_text) {
    // When the limit passes, only the waiting is cancelled. The queued line is still written in
    // full by the write loop, so the next message starts on a line of its own.
    auto both = exchange(std::move(line), id, std::move(send_text), std::move(read_text));
    co_return co_await with_time_limit(std::move(both), limit);
  }

  // Sends a request and waits for its answer; the texts name the operation.
  asio::awaitable<json> call(json request, std::uint64_t id, std::chrono::milliseconds limit, std::string send_text,
                             std::string read_text, std::string timeout_text) {
    std::string line = core::json::to_text(request) + "\n";
    auto within = exchange_within(std::move(line), id, limit, std::move(send_text), std::move(read_text));
    std::optional<Response> response = co_await std::move(within);
    // The checks go from the outside in: no response in time, node gone, an error from the plugin
    // side, and last an answer with neither error nor result.
    if (!response) throw PluginHostError::timeout(timeout_text);
    if (response->ended) throw PluginHostError::process_exited();
    if (response->error) throw PluginHostError::remote(*response->error);
    if (!response->result) throw PluginHostError::remote("plugin host response carried no result");
    co_return std::move(*response->result);
  }

  // Ends node's group: SIGTERM, the grace (cut short when node exits), then
  // SIGKILL. The reaping Child destructor then finds it gone.
  void stop() noexcept {
    try {
      // Callable more than once; a child that is no longer valid is left alone.
      if (!child.valid()) return;
      child.signal_group(SIGTERM);
      child.wait_for(limits.close_grace);
      child.terminate(std::chrono::milliseconds(0));
    } catch (...) {
    }
  }
};

PluginHost::PluginHost() = default;
PluginHost::PluginHost(PluginHost&&) noexcept = default;
PluginHost& PluginHost::operator=(PluginHost&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its state is replaced, or it could run on for as
    // long as a write loop still holds that state.
    if (impl_) impl_->stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
PluginHost::~PluginHost() {
  // Done here and not left to the state's destructor, because a write loop blocked on a full pipe
  // keeps the state alive. The loop's write can only end once node reads on or is gone.
  if (impl_) impl_->stop();
}

// Checks the paths, spawns node with the script and the plugin paths as arguments, and returns the
// host once startup has been read. Each failure is thrown, and what was made until then is dropped
// with the locals.
asio::awaitable<PluginHost> PluginHost::load_plugins(std::vector<std::filesystem::path> paths,
                                                     PluginHostLimits limits) {
  if (paths.empty()) throw PluginHostError::no_plugins();
  ignore_sigpipe();
  auto dir = detail::ScriptDir::create(host_script());

  core::process::Command command;
  command.program = "node";
  command.args.push_back(dir.script().string());
  for (const auto& p : paths) command.args.push_back(core::json::sanitize_utf8(p.string()));
  command.stdin_mode = core::process::Stdio::Pipe;
  command.stdout_mode = core::process::Stdio::Pipe;
  command.stderr_mode = core::process::Stdio::Inherit;
  // A busy node never sees its input end, so it is tied to this process.
  command.end_with_parent = true;

  core::process::Child child;
  try {
    child = core::process::Child::spawn(command);
  } catch (const core::IoError& e) {
    throw PluginHostError::spawn_failed("node: " + e.message());
  }
  if (!child.stdin_pipe()) throw PluginHostError::spawn_failed("node stdin pipe missing");
  if (!child.stdout_pipe()) throw PluginHostError::spawn_failed("node stdout pipe missing");
  logger()->info("Plugin host spawned (pid: Some({})), loading {} plugin(s)", child.pid(), paths.size());

  auto executor = co_await asio::this_coro::executor;
  // The child gives up both descriptors, and the streams assigned below own them from then on;
  // otherwise each would be closed twice.
  int in_fd = child.stdin_pipe().release();
  int out_fd = child.stdout_pipe().release();
  PluginHost host;
  host.impl_ = std::make_shared<Impl>(executor, std::move(child), std::move(dir), limits);
  host.impl_->input.assign(in_fd);
  host.impl_->output.assign(out_fd);
  // On failure the host is dropped here, which ends the process.
  co_await host.impl_->read_startup();
  co_return host;
}

void PluginHost::set_ui_handler(std::shared_ptr<UiHandler> handler) { impl_->ui_handler = std::move(handler); }

asio::awaitable<void> PluginHost::send_json(const json& message) {
  // The shared writer replaces invalid UTF-8, so turning a value into text cannot fail.
  std::string line = core::json::to_text(message) + "\n";
  co_await impl_->write_line(std::move(line));
}

asio::awaitable<std::optional<json>> PluginHost::read_message() { return impl_->read_message(); }

// The coroutine works on the host's state without holding it, so the host must outlive the wait.
asio::awaitable<Response> PluginHost::read_response_for_id(std::uint64_t id) { return impl_->read_response_for_id(id); }

// Failures of the plugin side do not reach the caller: an I/O or protocol error, a timeout, an
// error answer, the end of output and an unreadable result all give nullopt, the same as a result
// that changes nothing.
asio::awaitable<std::optional<hooks::HookResult>> PluginHost::send_event_with_context(const hooks::Event& event,
                                                                                      const PluginContext& context) {
  std::uint64_t id = impl_->take_id();
  std::string line =
      "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"context\":";
  // The line is put together by hand so that the context's entries are copied as text. They must
  // therefore hold no line feed, which would cut the message in two.
  append_context_json(line, context);
  line += ",\"event\":";
  line += core::json::to_text(serialize_event(event));
  line += "}}\n";
  std::optional<Response> response;
  try {
    auto within = impl_->exchange_within(std::move(line), id, impl_->limits.event_response,
                                         "send event: ", "read event response: ");
    response = co_await std::move(within);
  } catch (const PluginHostError& e) {
    logger()->warn("Event exchange with the plugin host failed: {}", e.what());
    co_return std::nullopt;
  }
  if (!response) {
    logger()->warn("Timeout waiting for event response");
    co_return std::nullopt;
  }
  if (!response->result) co_return std::nullopt;
  hooks::HookResult result;
  try {
    result = hooks::read_hook_result(*response->result);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (hook_result_empty(result, event)) co_return std::nullopt;
  co_return result;
}

asio::awaitable<json> PluginHost::execute_tool(std::string name, std::string call_id, json arguments) {
  std::uint64_t id = impl_->take_id();
  json request = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "execute_tool"},
                  {"params", {{"name", name}, {"toolCallId", std::move(call_id)}, {"params", std::move(arguments)}}}};
  std::string send_text = "send execute_tool: ";
  std::string read_text = "read tool response: ";
  // Made from name after the request has copied it; name must not be moved into the request above.
  std::string timeout_text = "execute_tool " + name;
  auto exchange = impl_->call(std::move(request), id, impl_->limits.tool_response, std::move(send_text),
                              std::move(read_text), std::move(timeout_text));
  co_return co_await std::move(exchange);
}

asio::awaitable<json> PluginHost::execute_command_with_context(std::string name, std::string args,
                                                               const PluginContext& context) {
  std::uint64_t id = impl_->take_id();
  std::string context_text;
  append_context_json(context_text, context);
  // Here the context is parsed back into a value, because call takes the whole request as one. An
  // entry that is not valid JSON throws at this point, before anything is sent.
  json request = {{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "execute_command"},
                  {"params", {{"name", name}, {"args", std::move(args)}, {"context", json::parse(context_text)}}}};
  std::string send_text = "send execute_command: ";
  std::string read_text = "read command response: ";
  std::string timeout_text = "execute_command " + name;
  auto exchange = impl_->call(std::move(request), id, impl_->limits.command_response, std::move(send_text),
                              std::move(read_text), std::move(timeout_text));
  co_return co_await std::move(exchange);
}

// Refers to the live list: a tool registered late, during a wait for an answer, is appended and
// may invalidate iterators and element references. Like the accessors below, it needs a loaded
// host that has not been moved from.
const std::vector<RegisteredTool>& PluginHost::tools() const { return impl_->tools; }
const std::vector<RegisteredCommand>& PluginHost::commands() const { return impl_->commands; }
std::uint64_t PluginHost::plugin_count() const { return impl_->plugin_count; }
int PluginHost::pid() const { return impl_->child.pid(); }
const std::filesystem::path& PluginHost::script_dir() const { return impl_->script_folder; }

}  // namespace tamsu::plugin_host
