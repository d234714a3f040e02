/*
 * Registers command bodies against the command table and runs them for incoming requests.
 * Registration goes through check, which throws on a mismatch with the table, and stores the body
 * at the command's table position. dispatch finds the same position again, runs a synchronous body
 * in place and spawns an asynchronous one on the runtime executor. Exceptions from bodies become
 * rejections, so the request gets an answer either way.
 */
#include "tamsu/desktop/shell/dispatcher.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

namespace tamsu::desktop::shell {

namespace {

std::string_view mode_name(CommandMode mode) { return mode == CommandMode::Sync ? "synchronous" : "asynchronous"; }

std::string failure_text(std::string_view command) { return fmt::format("command {} failed", command); }

// The task of one asynchronous request. Parameters by value: the task owns
// the call and the reply until it has answered. A text body's value is JSON already.
template <class Body>
asio::awaitable<void> run_async(const Body& body, std::unique_ptr<CommandCall> call, CommandReply reply) {
  try {
    auto value = co_await body(*call);
    if constexpr (std::is_same_v<decltype(value), std::string>) {
      reply.resolve_json_text(std::move(value));
    } else {
      reply.resolve(value);
    }
  } catch (const std::exception& e) {
    // The body has no access to the reply, so a failure it throws has to be turned into the answer
    // here.
    reply.reject(e.what());
  } catch (...) {
    reply.reject(failure_text(call->command()));
  }
}

}  // namespace

std::string not_found_text(std::string_view name) { return fmt::format("command {} not found", name); }

std::string unavailable_text(std::string_view name) { return fmt::format("{} is not available in this build", name); }

// Throws unless the name is in the table, its mode and owner agree with the registration, and its
// slot is still free. The add methods call it before they store anything, so a refused
// registration leaves the entries unchanged.
void CommandRegistry::check(CommandOwner owner, std::string_view name, CommandMode mode) const {
  const auto index = command_index(name);
  if (!index) throw CommandTableError(fmt::format("command {} is not in the command table", name));
  const CommandSpec& spec = kCommandTable[*index];
  if (spec.mode != mode) {
    throw CommandTableError(fmt::format("command {} is {} in the command table, registered as {}", name,
                                        mode_name(spec.mode), mode_name(mode)));
  }
  if (spec.owner != owner) {
    throw CommandTableError(fmt::format("command {} belongs to {} in the command table, registered by {}", name,
                                        owner_name(spec.owner), owner_name(owner)));
  }
  const Entry& entry = entries_[*index];
  if (!entry.empty()) throw CommandTableError(fmt::format("command {} is registered twice", name));
}

void CommandRegistry::add_sync(CommandOwner owner, std::string_view name, SyncBody body) {
  check(owner, name, CommandMode::Sync);
  // An empty body would leave the slot looking unregistered, and requests would be told that the
  // command is unavailable.
  if (!body) throw CommandTableError(fmt::format("command {} is registered without a body", name));
  // check has already found the name, so the index holds a value here.
  entries_[*command_index(name)].sync = std::move(body);
}

void CommandRegistry::add_async(CommandOwner owner, std::string_view name, AsyncBody body) {
  check(owner, name, CommandMode::Async);
  if (!body) throw CommandTableError(fmt::format("command {} is registered without a body", name));
  entries_[*command_index(name)].async = std::move(body);
}

void CommandRegistry::add_async_text(CommandOwner owner, std::string_view name, AsyncTextBody body) {
  check(owner, name, CommandMode::Async);
  if (!body) throw CommandTableError(fmt::format("command {} is registered without a body", name));
  entries_[*command_index(name)].async_text = std::move(body);
}

bool CommandRegistry::has(std::string_view name) const {
  const auto index = command_index(name);
  // False both for a name outside the table and for a listed command that has no body yet.
  return index && !entries_[*index].empty();
}

CommandDispatcher::CommandDispatcher(CommandRegistry registry, App& app, const SharedState& state,
                                     asio::any_io_executor runtime)
    : registry_(std::move(registry)), app_(app), state_(state), runtime_(std::move(runtime)) {}

// Returns false only for a name outside the table, without answering the reply. True means the
// request was taken over, even when it was rejected.
bool CommandDispatcher::dispatch(std::string_view name, core::json::Value args, std::string window_label,
                                 CommandReply reply) {
  const auto index = command_index(name);
  if (!index) return false;
  const CommandSpec& spec = kCommandTable[*index];
  const CommandRegistry::Entry& entry = registry_.entries_[*index];
  if (spec.mode == CommandMode::Sync) {
    if (!entry.sync) {
      // The command is listed but no body was registered for it, which is a different answer from
      // an unknown name.
      reply.reject(unavailable_text(spec.name));
      return true;
    }
    // The call lives on this stack frame, so a synchronous body that finishes its work later must
    // not keep a reference to it.
    CommandCall call(spec.name, std::move(args), std::move(window_label), app_, state_);
    try {
      entry.sync(call, reply);
    } catch (const std::exception& e) {
      // If the body answered before it threw, this reject returns false and the first answer
      // stands.
      reply.reject(e.what());
    } catch (...) {
      reply.reject(failure_text(spec.name));
    }
    return true;
  }
  if (!entry.async && !entry.async_text) {
    reply.reject(unavailable_text(spec.name));
    return true;
  }
  // Takes the name from the table, since the caller's view may be gone by the time the task runs.
  auto call = std::make_unique<CommandCall>(spec.name, std::move(args), std::move(window_label), app_, state_);
  if (entry.async_text) {
    // The task holds a reference to the body inside registry_, so this dispatcher must outlive the
    // tasks it spawns.
    asio::co_spawn(runtime_, run_async(entry.async_text, std::move(call), std::move(reply)), asio::detached);
  } else {
    asio::co_spawn(runtime_, run_async(entry.async, std::move(call), std::move(reply)), asio::detached);
  }
  return true;
}

void CommandDispatcher::invoke(std::string_view name, core::json::Value args, std::string window_label,
                               CommandReply reply) {
  // Passes a copy of the reply, so that one is left to reject with when dispatch returns false.
  if (!dispatch(name, std::move(args), std::move(window_label), reply)) reply.reject(not_found_text(name));
}

}  // namespace tamsu::desktop::shell
