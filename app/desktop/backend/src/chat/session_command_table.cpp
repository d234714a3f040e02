// The session commands registered with the dispatcher.

#include <utility>

#include "session_command_support.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/chat/session_commands.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::chat {

namespace json = core::json;
using shell::CommandCall;
using shell::CommandOwner;

namespace {

using detail::answer;

// For commands without a value: answer() needs something to write, so the JSON literal null is
// returned as text once the operation has finished. A failure passes through and no text is
// produced.
asio::awaitable<std::string> answer_null(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::string("null");
}

// Gives an empty optional when the argument is left out, which the commands treat as "not
// specified" rather than as an empty string.
std::optional<std::string> optional_text(const shell::CommandArgs& args, std::string_view key) {
  return args.optional(key, json::read_string);
}

}  // namespace

// Each body is a plain lambda, not a coroutine: it reads its arguments straight away and returns
// the awaitable that does the work. A bad argument therefore fails before the command has started.
// The names registered here are what the interface calls.
void register_session_commands(shell::CommandRegistry& registry) {
  // Captures the registry by reference, which holds because the helper is used only while this
  // function runs.
  const auto add = [&registry](std::string_view name, shell::AsyncTextBody body) {
    registry.add_async_text(CommandOwner::ChatEngine, name, std::move(body));
  };
  // Without activeSessionId the command falls back to the first listed session, or to the
  // transient draft when none is listed.
  add("desktop_chat_state", [](const CommandCall& call) {
    return answer(desktop_chat_state(call.state<DesktopChatManager>(), optional_text(call.args(), "activeSessionId")));
  });
  // The operation returns nothing, hence answer_null in place of answer.
  add("desktop_chat_prepare_draft_session", [](const CommandCall& call) {
    return answer_null(desktop_chat_prepare_draft_session(call.state<DesktopChatManager>()));
  });
  add("desktop_chat_new_session", [](const CommandCall& call) {
    auto args = call.args();
    // Left out, this is false, and the new session is made from the prepared draft instead of as
    // an independent one.
    const bool independent = args.optional("independent", json::read_bool).value_or(false);
    return answer(desktop_chat_new_session(call.state<DesktopChatManager>(), independent,
                                           optional_text(args, "sourceSessionId")));
  });
  add("desktop_chat_new_project_session", [](const CommandCall& call) {
    auto args = call.args();
    // Read in its own statement so that it comes before the title; the order in which function
    // arguments are evaluated is not fixed.
    std::string root = args.string("projectRoot");
    return answer(desktop_chat_new_project_session(call.state<DesktopChatManager>(), std::move(root),
                                                   optional_text(args, "title")));
  });
  add("desktop_chat_session_detail", [](const CommandCall& call) {
    return answer(desktop_chat_session_detail(call.state<DesktopChatManager>(), call.args().string("sessionId")));
  });
  add("desktop_chat_rename_session", [](const CommandCall& call) {
    auto args = call.args();
    // The declarators are evaluated left to right, so sessionId is read before name.
    std::string id = args.string("sessionId"), name = args.string("name");
    return answer(desktop_chat_rename_session(call.state<DesktopChatManager>(), std::move(id), std::move(name)));
  });
  add("desktop_chat_archive_session", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId");
    // activeSessionId is what the interface shows now; the command keeps it on show unless it is
    // the session being hidden.
    return answer(desktop_chat_archive_session(call.state<DesktopChatManager>(), std::move(id),
                                               optional_text(args, "activeSessionId")));
  });
  add("desktop_chat_move_session_to_project", [](const CommandCall& call) {
    auto args = call.args();
    // The root stays text here; the command resolves it against the working folder.
    std::string id = args.string("sessionId"), root = args.string("projectRoot");
    return answer(
        desktop_chat_move_session_to_project(call.state<DesktopChatManager>(), std::move(id), std::move(root)));
  });
  add("desktop_chat_update_session_config", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId");
    // Model and thinking are optional separately, so a call may carry one, both or neither.
    auto model = optional_text(args, "model");
    auto thinking = optional_text(args, "thinking");
    return answer(desktop_chat_update_session_config(call.state<DesktopChatManager>(), std::move(id), std::move(model),
                                                     std::move(thinking)));
  });
  add("desktop_chat_fork_session_from_message", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId"), entry = args.string("messageEntryId");
    return answer(
        desktop_chat_fork_session_from_message(call.state<DesktopChatManager>(), std::move(id), std::move(entry)));
  });
  add("desktop_chat_send_message", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId"), text = args.string("text");
    return answer(desktop_chat_send_message(call.state<DesktopChatManager>(), std::move(id), std::move(text)));
  });
  add("desktop_chat_delete_session_forever", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId");
    // As for archiving, the active id decides which session is shown after the delete.
    return answer(desktop_chat_delete_session_forever(call.state<DesktopChatManager>(), std::move(id),
                                                      optional_text(args, "activeSessionId")));
  });
}

}  // namespace tamsu::desktop::chat
