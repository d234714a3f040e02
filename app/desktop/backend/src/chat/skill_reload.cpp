/*
 * Reloads the skill resources of the sessions in the manager's table, one after another, and
 * returns a single message listing the failures, or nothing when there were none.
 */
#include "tamsu/desktop/chat/skill_reload.hpp"

#include <exception>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tamsu::desktop::chat {

asio::awaitable<std::optional<std::string>> reload_skill_resources(const DesktopChatManager& manager) {
  std::vector<SharedRuntimeSession> handles;
  {
    // Handles are copied under the table lock, which is released before the first reload, so slow
    // reloads do not hold up the table.
    auto table = co_await manager.sessions->lock();
    for (const auto& [id, handle] : *table) handles.push_back(handle);
  }
  std::vector<std::string> failures;
  for (const auto& handle : handles) {
    auto runtime = co_await handle->lock();
    try {
      co_await rd::DesktopRuntimeSession::reload_resources(*runtime);
    } catch (const std::exception& e) {
      std::string text = e.what();
      // An error with this prefix is not reported as a failure.
      if (!text.starts_with("No session matching '")) failures.push_back(std::move(text));
    }
  }
  if (failures.empty()) co_return std::nullopt;
  co_return fmt::format("Skills were updated, but {} open session{} could not reload: {}", failures.size(),
                        failures.size() == 1 ? "" : "s", fmt::join(failures, "; "));
}

}  // namespace tamsu::desktop::chat
