// A whole turn sent in one command and answered when it has ended.

#include <utility>

#include "session_command_support.hpp"
#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/chat_state.hpp"
#include "tamsu/desktop/chat/cloud_scheduled_runtime.hpp"
#include "tamsu/desktop/chat/cwd.hpp"
#include "tamsu/desktop/chat/message_execution.hpp"
#include "tamsu/desktop/chat/model_options.hpp"
#include "tamsu/desktop/chat/session_commands.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/desktop/chat/session_preparation.hpp"
#include "tamsu/desktop/chat/turns.hpp"
#include "tamsu/runtime/desktop/turn_execution.hpp"

namespace tamsu::desktop::chat {

namespace fs = std::filesystem;
using detail::on_pool_as_sentence;

// Goes through the same stages as a background turn, but has no turn handle: the caller waits for
// the end, and failures are thrown to it instead of being recorded.
asio::awaitable<DesktopChatState> desktop_chat_send_message(DesktopChatManager manager, std::string session_id,
                                                            std::string text) {
  if (core::text::is_blank(text)) throw ChatError("Message is empty");
  const fs::path cwd = chat_cwd();
  auto loading = ensure_loaded_or_create_explicit_session(manager, cwd, std::move(session_id));
  // From here on this ID is the one to use; the parameter was moved away and the loaded session
  // may have been created under another ID.
  const std::string id = co_await std::move(loading);
  auto seeding = seed_unwritten_session(manager, cwd, id);
  co_await std::move(seeding);
  SharedRuntimeSession runtime = co_await detail::loaded_or_unavailable(manager, id);

  // The last place in the session's queue: after the turn before it, before
  // any turn started while this one runs, until the answer is built. A
  // failure drops the place, which completes its signal too.
  auto queuing = reserve_session_queue(manager, id);
  TurnReservation place = co_await std::move(queuing);
  // Waiting happens before the session lock is taken, so the turn ahead can still lock the session
  // to finish.
  if (place.wait_for) co_await place.wait_for->wait();
  place.wait_for.reset();

  rd::DesktopChatSessionDetail detail;
  {
    auto session = co_await runtime->lock();
    // An agent builder session is used as it stands, without the scheduled-task runtime or
    // preparation.
    if (!is_agent_builder_session_id(id)) {
      attach_cloud_scheduled_task_runtime_for_session(*session, std::nullopt);
      auto preparing =
          prepare_desktop_session_for_send(cwd, std::nullopt, std::nullopt, manager, *session, text, {}, std::nullopt);
      co_await std::move(preparing);
    }
    // Read after the preparation, so provider and model are those the turn will run with.
    auto read = [&session] { return session->detail(); };
    detail = co_await on_pool_as_sentence(std::move(read));
  }
  // The lock is released by now, so a slow local server does not block others who need the
  // session.
  if (detail.provider == "ollama" || detail.provider == "lm-studio") {
    auto load = [cwd] { return core::settings::Settings::load_merged(cwd); };
    core::settings::Settings settings = co_await on_pool_as_sentence(std::move(load));
    auto checking = ensure_provider_ready_for_send(detail.provider, detail.model, std::move(settings));
    co_await std::move(checking);
  }

  std::optional<rd::DesktopRuntimeTurn> started;
  {
    auto session = co_await runtime->lock();
    try {
      // The token is made on the spot and no copy is kept, so this function has no means to cancel
      // the run later.
      auto beginning =
          rd::begin_message_streaming(*session, text, {}, core::CancellationToken(), manager.config().turn_runner);
      started.emplace(co_await std::move(beginning));
    } catch (const std::exception& e) {
      throw ChatError(e.what());
    }
  }
  std::optional<rd::DesktopRuntimeTurnResult> outcome;
  // The sentence is carried out of the handler because unloading must be awaited, which a catch
  // handler does not allow.
  std::optional<std::string> broken;
  try {
    // No event callback is needed, since the answer is built from the session after the end.
    auto running = run_started_turn(*started, {});
    outcome.emplace(co_await std::move(running));
  } catch (const std::exception& e) {
    broken = e.what();
  }
  // A run that threw leaves a runtime that is not used again; it is unloaded before the error goes
  // to the caller.
  if (broken) {
    auto unloading = unload_broken_runtime(manager, id, runtime);
    co_await std::move(unloading);
    throw ChatError(*broken);
  }
  {
    auto session = co_await runtime->lock();
    // The returned detail is dropped because the full chat state is built afresh below. The
    // outcome is moved out, so the job can run only once.
    auto finish = [&session, &outcome] { (void)rd::finish_message_streaming(*session, std::move(*outcome)); };
    co_await on_pool_as_sentence(std::move(finish));
  }
  auto building = build_chat_state(manager, cwd, id);
  DesktopChatState state = co_await std::move(building);
  // The state shows this turn's end, before a turn queued behind it begins.
  place.done.complete();
  co_return state;
}

}  // namespace tamsu::desktop::chat
