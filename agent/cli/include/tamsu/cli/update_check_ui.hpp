#pragma once
// The terminal client's update check: the background task that sends a newer
// release's note to the UI as a highlighted note.

#include <filesystem>

#include <asio/any_io_executor.hpp>

#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/tui/events/messages.hpp"

namespace tamsu::cli::update_check {

// The task owns `ui` and drops it when it ends; a closed UI drops the note.
void spawn_update_check_notice_task(const asio::any_io_executor& executor, std::filesystem::path cwd,
                                    core::async::UnboundedSender<tui::events::TuiCommand> ui);

}  // namespace tamsu::cli::update_check
