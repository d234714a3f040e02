/*
 * Sends an event to the extension hooks and keeps a panic in a hook from ending the turn: it
 * becomes a log warning and an error event.
 */
#include "tamsu/runtime/turn_runner/hooks.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logger.hpp"
#include "tamsu/core/async/unbounded_channel.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"
#include "tamsu/runtime/panic.hpp"

namespace tamsu::runtime::turn_runner {

asio::awaitable<std::optional<hooks::HookResult>> send_extension_event_safe(
    const std::shared_ptr<const extensions::ExtensionCommandRegistry>& registry, hooks::Event event,
    const TurnEventSender& events, std::string_view label) {
  // The caller gets an empty result both without a registry and after a panic.
  if (!registry) co_return std::nullopt;
  auto sending = registry->send_event(std::move(event));
  auto outcome = co_await catch_contained_panics(std::move(sending));
  // Index 0 holds the hook's answer; the other alternative is the contained panic.
  if (auto* answer = std::get_if<0>(&outcome)) co_return std::move(*answer);
  std::string message =
      fmt::format("extension hook panicked during {}: {}", label, std::get<ContainedPanic>(outcome).message);
  detail::logger()->warn("{}", message);
  events.send(events::Error{std::move(message)});
  co_return std::nullopt;
}

}  // namespace tamsu::runtime::turn_runner
