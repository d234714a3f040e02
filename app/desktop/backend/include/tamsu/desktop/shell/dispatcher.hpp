#pragma once
// The command dispatcher: owners register the bodies of their commands
// against the fixed table (command_table.hpp), and the bridge hands every
// request of the web interface to `dispatch` on the main thread.
//
// A synchronous body runs at once on the main thread and answers its reply
// then or later from any thread. An asynchronous body is a task on the
// runtime whose value (or escaping exception) answers the request. Either
// reads its arguments first (CommandArgs), so an argument error rejects the
// request before the body does anything; injected values (the app, the
// calling window, shared state) come from the call, never from the page.

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/command_args.hpp"
#include "tamsu/desktop/shell/command_reply.hpp"
#include "tamsu/desktop/shell/command_table.hpp"
#include "tamsu/desktop/shell/shared_state.hpp"

namespace tamsu::desktop::shell {

// One request as a body sees it.
class CommandCall {
 public:
  CommandCall(std::string_view command, core::json::Value args, std::string window_label, App& app,
              const SharedState& state)
      : command_(command),
        args_value_(std::move(args)),
        window_label_(std::move(window_label)),
        app_(&app),
        state_(&state) {}
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  std::string_view command() const { return command_; }
  CommandArgs args() const { return CommandArgs(command_, args_value_); }
  // The label of the window whose page sent the request.
  const std::string& window_label() const { return window_label_; }
  App& app() const { return *app_; }
  template <class T>
  T& state() const {
    return state_->get<T>();
  }

 private:
  std::string_view command_;  // a name of the table
  core::json::Value args_value_;
  std::string window_label_;
  App* app_;
  const SharedState* state_;
};

// The call lives only while a synchronous body runs: a body that answers
// later takes what it needs (arguments, `app()`) into its reply's work.
using SyncBody = std::function<void(const CommandCall& call, CommandReply reply)>;
using AsyncBody = std::function<asio::awaitable<nlohmann::json>(const CommandCall& call)>;
// An asynchronous body whose value is already JSON text (a record in its declared key order).
using AsyncTextBody = std::function<asio::awaitable<std::string>(const CommandCall& call)>;

// A registration that disagrees with the table; start-up stops on it.
class CommandTableError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class CommandRegistry {
 public:
  // Throws CommandTableError for a name outside the table, a mode or owner
  // other than the table's, or a second body for one name.
  void add_sync(CommandOwner owner, std::string_view name, SyncBody body);
  void add_async(CommandOwner owner, std::string_view name, AsyncBody body);
  void add_async_text(CommandOwner owner, std::string_view name, AsyncTextBody body);
  bool has(std::string_view name) const;

 private:
  friend class CommandDispatcher;
  struct Entry {
    SyncBody sync;
    AsyncBody async;
    AsyncTextBody async_text;
    bool empty() const { return !sync && !async && !async_text; }
  };
  void check(CommandOwner owner, std::string_view name, CommandMode mode) const;
  std::array<Entry, kCommandCount> entries_{};
};

class CommandDispatcher {
 public:
  // Asynchronous bodies run on `runtime` (a multi-threaded executor).
  CommandDispatcher(CommandRegistry registry, App& app, const SharedState& state, asio::any_io_executor runtime);

  // Main thread. False for a name outside the table, with `reply` left
  // unanswered (the caller rejects it, see not_found_text). A table name
  // without a body is rejected with "{name} is not available in this build".
  bool dispatch(std::string_view name, core::json::Value args, std::string window_label, CommandReply reply);

  // dispatch, and the not-found rejection for a name outside the table.
  void invoke(std::string_view name, core::json::Value args, std::string window_label, CommandReply reply);

 private:
  CommandRegistry registry_;
  App& app_;
  const SharedState& state_;
  asio::any_io_executor runtime_;
};

// "command {name} not found"
std::string not_found_text(std::string_view name);
// "{name} is not available in this build"
std::string unavailable_text(std::string_view name);

}  // namespace tamsu::desktop::shell
