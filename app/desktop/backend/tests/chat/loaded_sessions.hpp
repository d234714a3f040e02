#pragma once
// Real runtime sessions loaded into a chat manager's table, for the tests of
// commands that reload every loaded session's skills.

#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tamsu/desktop/chat/manager.hpp"
#include "tamsu/runtime/desktop/session.hpp"
#include "tamsu/runtime/desktop/session_catalog.hpp"
#include "tamsu/session/store.hpp"

namespace tamsu::desktop::chat::test {

// A session stored under `id` and resumed, so its resources can be reloaded.
inline asio::awaitable<void> load_stored_session(DesktopChatManager manager, std::filesystem::path cwd,
                                                 std::string id) {
  {
    auto conn = runtime::desktop::open_sessions_db();
    session::create_session_with_id(conn, id, cwd.string());
  }
  auto resuming = runtime::desktop::DesktopRuntimeSession::resume(cwd, id);
  auto runtime = co_await std::move(resuming);
  auto table = co_await manager.sessions->lock();
  table->insert_or_assign(id, share_runtime_session(std::move(runtime)));
}

// A session loaded under `prefix` while two stored sessions start with it:
// its reload fails with "2 sessions match '{prefix}', be more specific".
inline asio::awaitable<void> load_ambiguous_session(DesktopChatManager manager, std::filesystem::path cwd,
                                                    std::string prefix) {
  {
    auto conn = runtime::desktop::open_sessions_db();
    for (const char* tail : {"-1", "-2"}) session::create_session_with_id(conn, prefix + tail, cwd.string());
  }
  auto creating = runtime::desktop::DesktopRuntimeSession::create_with_id(cwd, prefix);
  auto runtime = co_await std::move(creating);
  auto table = co_await manager.sessions->lock();
  table->insert_or_assign(prefix, share_runtime_session(std::move(runtime)));
}

// The "/skill:{name}" commands the loaded session offers now.
inline asio::awaitable<std::vector<std::string>> loaded_skill_commands(DesktopChatManager manager, std::string id) {
  auto finding = find_loaded_session(manager, id);
  auto runtime = co_await std::move(finding);
  std::vector<std::string> labels;
  auto held = co_await runtime->lock();
  for (const auto& item : held->slash_commands()) {
    if (item.label.starts_with("/skill:")) labels.push_back(item.label);
  }
  co_return labels;
}

// The loaded session's system prompt now (its skill section among it).
inline asio::awaitable<std::string> loaded_system_prompt(DesktopChatManager manager, std::string id) {
  auto finding = find_loaded_session(manager, id);
  auto runtime = co_await std::move(finding);
  auto held = co_await runtime->lock();
  co_return held->setup.system_prompt;
}

}  // namespace tamsu::desktop::chat::test
