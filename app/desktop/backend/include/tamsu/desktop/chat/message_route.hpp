#pragma once
// The model and credential route one chat message may carry.

#include <optional>
#include <string>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/runtime/desktop/session.hpp"

namespace tamsu::desktop::chat {

struct DesktopChatMessageRoute {
  std::optional<std::string> model{};
  std::optional<std::string> auth_provider{};
  std::optional<std::string> auth_choice{};
  std::optional<std::string> thinking{};
  bool operator==(const DesktopChatMessageRoute&) const = default;
};

// An object with the keys model, authProvider, authChoice and thinking
// (missing or null: absent; unknown keys ignored; a repeated key fails), or
// an array of exactly four values in that order. Throws core::json::ReadError.
DesktopChatMessageRoute read_desktop_chat_message_route(const core::json::Value& value);

// Each value trimmed; a blank one or "default" keeps the session's choice.
// Model, then the auth choice (only with both provider and choice), then
// thinking; the first failure stops with the session's sentence (ChatError).
void apply_desktop_chat_message_route(runtime::desktop::DesktopRuntimeSession& session,
                                      const std::optional<DesktopChatMessageRoute>& route);

}  // namespace tamsu::desktop::chat
