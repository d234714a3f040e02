/*
 * Exposes the chat engine as named asynchronous commands that answer with JSON text. A handler
 * reads its arguments and the managed DesktopChatManager, then passes them by value to a small
 * coroutine that awaits the engine and serialises its answer. Arguments are read before that
 * coroutine exists, so a bad one fails in the handler and no engine work starts. The handlers look
 * the manager up when called, so register_state must have run by then.
 */
#include "tamsu/desktop/chat/commands.hpp"

#include <memory>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/desktop/chat/message_execution.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/desktop/shell/app.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::chat {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

// The coroutine frame owns the manager and the id, so both last until the awaited call ends, even
// though the handler has already returned.
asio::awaitable<std::string> turn_state_text(DesktopChatManager manager, std::string turn_id) {
  auto reading = turn_state(manager, std::move(turn_id));
  co_return to_json_text(co_await std::move(reading));
}

// A session without an active turn is a normal answer, sent as the JSON text null.
asio::awaitable<std::string> active_turn_text(DesktopChatManager manager, std::string session_id) {
  auto finding = session_active_turn(manager, std::move(session_id));
  auto found = co_await std::move(finding);
  co_return found ? to_json_text(*found) : std::string("null");
}

asio::awaitable<std::string> cancel_text(DesktopChatManager manager, std::string turn_id) {
  auto cancelling = cancel_turn_by_id(manager, std::move(turn_id));
  co_return to_json_text(co_await std::move(cancelling));
}

// A renewal has nothing to report, so completing without an exception is the success signal and
// the answer is null.
asio::awaitable<std::string> renew_text(DesktopChatManager manager, std::string turn_id, std::int64_t deadline_ms) {
  auto renewing = renew_execution_lease(manager, std::move(turn_id), deadline_ms);
  co_await std::move(renewing);
  co_return std::string("null");
}

asio::awaitable<std::string> active_turns_text(DesktopChatManager manager) {
  auto listing = active_turn_snapshots(manager);
  co_return to_json_text(co_await std::move(listing));
}

// The start command's arguments, read strictly: a lease deadline is any
// signed 64-bit integer (a fraction or a string is refused, null is absent).
StartMessageInput read_start_input(const shell::CommandArgs& args) {
  StartMessageInput input;
  // The session id and the text are read as plain strings, while the fields below go through
  // optional reads.
  input.session_id = args.string("sessionId");
  input.text = args.string("text");
  // Missing attachments become an empty list. The other optional fields stay unset, which keeps
  // "not sent" distinct from "sent empty".
  input.attachment_paths =
      args.optional("attachmentPaths", json::read_string_list).value_or(std::vector<std::string>{});
  input.route = args.optional("route", read_desktop_chat_message_route);
  input.context_messages = args.optional(
      "contextMessages", [](const json::Value& v) { return json::read_seq(v, rd::read_desktop_chat_context_message); });
  input.visible_task_records = args.optional("visibleTaskRecords", [](const json::Value& v) {
    return json::read_seq(v, rd::read_desktop_visible_task_record);
  });
  input.scheduled_task_session_id = args.optional("scheduledTaskSessionId", json::read_string);
  input.request_message_id = args.optional("requestMessageId", json::read_string);
  input.execution_lease_deadline_ms = args.optional("executionLeaseDeadlineMs", json::read_i64);
  return input;
}

asio::awaitable<std::string> start_text(DesktopChatManager manager, StartMessageInput input) {
  auto starting = start_message(std::move(manager), std::move(input));
  co_return to_json_text(co_await std::move(starting));
}

asio::awaitable<std::string> start_shared_text(DesktopChatManager manager, std::string request_id,
                                               StartMessageInput input) {
  auto starting = start_shared_message(std::move(manager), std::move(request_id), std::move(input));
  co_return to_json_text(co_await std::move(starting));
}

void register_message_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_start_message", [](const CommandCall& call) {
    StartMessageInput input = read_start_input(call.args());
    // The page's watcher reads the turn as soon as it moves on, instead of at its next poll.
    input.on_change = [&app = call.app()](const std::string& turn_id) {
      // The app is captured by reference and the callback is stored in the input, so the app must
      // outlive the turn that uses it.
      app.emit(kTurnChangedEvent, nlohmann::json{{"turnId", turn_id}});
    };
    return start_text(call.state<DesktopChatManager>(), std::move(input));
  });
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_start_shared_message", [](const CommandCall& call) {
    auto args = call.args();
    // The request id travels beside the input as an argument of its own.
    std::string request_id = args.string("requestId");
    StartMessageInput input = read_start_input(args);
    // A shared start is identified by requestId, so a requestMessageId sent along with it is
    // dropped. This path also sets no on_change callback.
    input.request_message_id.reset();
    return start_shared_text(call.state<DesktopChatManager>(), std::move(request_id), std::move(input));
  });
}

void register_turn_commands(shell::CommandRegistry& registry) {
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_turn_state", [](const CommandCall& call) {
    return turn_state_text(call.state<DesktopChatManager>(), call.args().string("turnId"));
  });
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_session_active_turn", [](const CommandCall& call) {
    return active_turn_text(call.state<DesktopChatManager>(), call.args().string("sessionId"));
  });
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_cancel_turn", [](const CommandCall& call) {
    return cancel_text(call.state<DesktopChatManager>(), call.args().string("turnId"));
  });
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_renew_execution_lease", [](const CommandCall& call) {
    auto args = call.args();
    std::string turn_id = args.string("turnId");
    // Here the deadline is read with get, whereas the start command reads its lease deadline as
    // optional.
    const std::int64_t deadline = args.get("deadlineMs", json::read_i64);
    return renew_text(call.state<DesktopChatManager>(), std::move(turn_id), deadline);
  });
  registry.add_async_text(CommandOwner::ChatEngine, "desktop_chat_active_turns",
                          [](const CommandCall& call) { return active_turns_text(call.state<DesktopChatManager>()); });
}

}  // namespace

// One manager is created for the whole app. Handlers may copy it freely, because copies share the
// same tables through shared pointers.
void register_state(shell::SharedState& state) { state.manage(std::make_shared<DesktopChatManager>()); }

void register_commands(shell::CommandRegistry& registry) {
  register_message_commands(registry);
  register_turn_commands(registry);
}

}  // namespace tamsu::desktop::chat
