/*
 * Copies a completed desktop chat into the canonical sessions. Cloud agent and background sessions
 * are left out. The detail and profile are read under the runtime's lock, turned into a sync state
 * and then written on the pool. A failed read or an error returned by the sync goes to stderr and
 * not to the caller.
 */
#include <exception>
#include <iostream>

#include "pool.hpp"
#include "tamsu/desktop/canonical_sessions/desktop_sync.hpp"
#include "tamsu/desktop/chat/canonical_sync.hpp"
#include "tamsu/desktop/chat/session_lifecycle.hpp"
#include "tamsu/runtime/desktop/background_sessions.hpp"

namespace tamsu::desktop::chat {

asio::awaitable<void> sync_completed_desktop_session_to_canonical(std::filesystem::path cwd, std::string session_id,
                                                                  SharedRuntimeSession runtime) {
  if (is_cloud_agent_session_id(session_id)) co_return;
  try {
    auto check = [session_id] { return rd::is_background_runtime_session(session_id); };
    if (co_await detail::on_pool(std::move(check))) co_return;
  } catch (const std::exception&) {
    // An unknown kind is mirrored.
  }
  std::optional<rd::DesktopChatSessionDetail> shown;
  rd::DesktopChatAgentProfile profile;
  std::optional<std::string> failure;
  {
    // Held while the pool reads the detail, so detail and profile belong to the same state of the
    // session. The scope ends before the mirroring, which therefore does not block the runtime.
    auto session = co_await runtime->lock();
    try {
      // Capturing by reference works because this coroutine stays suspended, with session alive in
      // its frame, until the job is done.
      auto read = [&session] { return session->detail(); };
      shown.emplace(co_await detail::on_pool(std::move(read)));
      profile = session->agent_profile();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    std::cerr << "Unable to load completed desktop chat detail for canonical sync: " << *failure << '\n';
    co_return;
  }
  auto state =
      completed_desktop_session_state_for_canonical_sync(cwd, session_id, std::move(*shown), std::move(profile));
  auto mirror = [state = std::move(state)] { return canonical_sessions::desktop_sync::sync_desktop_chat_state(state); };
  auto mirrored = co_await detail::on_pool(std::move(mirror));
  if (!mirrored)
    std::cerr << "Unable to sync completed desktop chat into canonical sessions: " << mirrored.error() << '\n';
}

asio::awaitable<void> sync_completed_session(std::string session_id, std::filesystem::path cwd,
                                             SharedRuntimeSession runtime, bool skip) {
  // Lets a caller decide against mirroring without branching itself; nothing is read in that case.
  if (skip) co_return;
  auto mirroring =
      sync_completed_desktop_session_to_canonical(std::move(cwd), std::move(session_id), std::move(runtime));
  co_await std::move(mirroring);
}

}  // namespace tamsu::desktop::chat
