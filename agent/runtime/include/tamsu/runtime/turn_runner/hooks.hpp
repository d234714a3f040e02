#pragma once
// Every hook event of a turn goes through send_extension_event_safe: a
// session without plugins, a plugin that does not answer in time and a crash
// while sending all mean "no answer", so a hook never stops or fails a turn.
//
// Includes the hook records, which hold JSON trees by value: for the turn
// runner's own files only.

#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tamsu/hooks/event.hpp"
#include "tamsu/hooks/hook_result.hpp"
#include "tamsu/runtime/turn_event.hpp"

namespace tamsu::runtime::extensions {
class ExtensionCommandRegistry;
}

namespace tamsu::runtime::turn_runner {

// Sends `event` through the session's plugins. A crash while sending is
// logged and reported as the Error event "extension hook panicked during
// {label}: {text}", and the turn goes on without an answer.
asio::awaitable<std::optional<hooks::HookResult>> send_extension_event_safe(
    const std::shared_ptr<const extensions::ExtensionCommandRegistry>& registry, hooks::Event event,
    const TurnEventSender& events, std::string_view label);

}  // namespace tamsu::runtime::turn_runner
