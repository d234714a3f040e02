// The chat's agent commands: "/skill" in a session, the draft shaping run
// and the model-created subsessions.

#include "tamsu/desktop/chat/agent_commands.hpp"

#include <utility>

#include "session_command_support.hpp"
#include "tamsu/core/json/reader.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/desktop/chat/agent_prompt_runner.hpp"
#include "tamsu/desktop/chat/background_tasks/snapshots.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/edit_undo.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/shell/dispatcher.hpp"

namespace tamsu::desktop::chat {

namespace json = core::json;
using detail::answer;
using detail::answer_ids;
using detail::answer_string;
using shell::CommandCall;
using shell::CommandOwner;

// Parameters are taken by value because the coroutine suspends several times and must own them
// until it ends. The session is loaded first, then locked, then the command runs.
asio::awaitable<std::string> desktop_chat_run_skill_command(DesktopChatManager manager, std::string session_id,
                                                            std::string text) {
  auto cwd_job = [] { return chat_cwd(); };
  // The directory lookup is handed to the pool, and its result decides where the session is
  // loaded.
  const std::filesystem::path cwd = co_await detail::on_pool_as_sentence(std::move(cwd_job));
  auto resolve = ensure_loaded_session(manager, cwd, std::move(session_id));
  const std::string id = co_await std::move(resolve);
  // Tests the id that loading returned rather than the one passed in, and does so before the
  // session is locked or anything runs.
  if (is_agent_builder_session_id(id)) throw ChatError("Agent Builder skills are managed by its fixed safety profile.");
  SharedRuntimeSession session = co_await detail::loaded_or_unavailable(manager, id);
  // Held until the coroutine returns, so the command has the runtime to itself and other users of
  // this lock wait for the whole run.
  auto runtime = co_await session->lock();
  std::optional<std::string> reply;
  try {
    auto run = rd::DesktopRuntimeSession::run_skill_command(*runtime, std::move(text));
    reply = co_await std::move(run);
  } catch (const std::exception& e) {
    // Whatever the run throws is turned into a ChatError with the same text, so callers handle one
    // kind of failure.
    throw ChatError(e.what());
  }
  // An empty reply means the text was not recognised as a skill command, which is reported as an
  // error and not as an empty answer.
  if (!reply) throw ChatError("Not a skill command");
  co_return *reply;
}

// Each body copies what it needs out of the call into its own strings and moves them into the
// coroutine, so the running command does not depend on the argument reader, which ends with the
// body.
void register_agent_commands(shell::CommandRegistry& registry) {
  const auto add = [&registry](std::string_view name, shell::AsyncTextBody body) {
    registry.add_async_text(CommandOwner::ChatEngine, name, std::move(body));
  };
  add("desktop_chat_run_skill_command", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId"), text = args.string("text");
    return answer_string(
        desktop_chat_run_skill_command(call.state<DesktopChatManager>(), std::move(id), std::move(text)));
  });
  add("desktop_chat_undo_edit", [](const CommandCall& call) {
    auto args = call.args();
    std::string id = args.string("sessionId"), tool = args.string("toolCallId");
    return answer_string(desktop_chat_undo_edit(call.state<DesktopChatManager>(), std::move(id), std::move(tool)));
  });
  add("desktop_chat_subsession_ids",
      [](const CommandCall&) { return answer_ids(background_tasks::snapshots::subsession_ids()); });
  add("desktop_chat_subsession_snapshot", [](const CommandCall& call) {
    return answer(background_tasks::snapshots::subsession_snapshot(call.state<DesktopChatManager>(),
                                                                   call.args().string("sessionId")));
  });
  add("desktop_shape_agent_draft", [](const CommandCall& call) {
    auto args = call.args();
    std::string prompt = args.string("prompt");
    // The route is optional, and its reader turns the JSON value into the routing type.
    auto routing = args.optional("route", agent_prompt_runner::read_desktop_agent_model_routing);
    return answer(agent_prompt_runner::desktop_shape_agent_draft(call.state<DesktopChatManager>(), std::move(prompt),
                                                                 std::move(routing)));
  });
}

}  // namespace tamsu::desktop::chat
