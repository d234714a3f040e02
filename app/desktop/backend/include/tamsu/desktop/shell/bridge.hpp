#pragma once
// The command bridge between a page and the back end. A script that runs at
// document start in the top frame defines window.__TAMSU__ with
// `invoke(name, args)` (a promise of the command's answer),
// `listen(event, handler)` and its window's `label`. Its messages carry a token that only that script
// knows, so a frame of another origin cannot send commands, and the back end
// takes them only while the view shows a page of tamsu://localhost.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/shell/command_reply.hpp"

namespace tamsu::desktop::shell {

// The script-message handler's name: window.webkit.messageHandlers.tamsu.
inline constexpr std::string_view kBridgeHandlerName = "tamsu";
inline constexpr std::string_view kAppOrigin = "tamsu://localhost";

// 32 hexadecimal digits from the system's random source.
std::string bridge_token();
// `label` is the window's label, readable by the page as window.__TAMSU__.label.
std::string bridge_script(std::string_view token, std::string_view label);

// The answer to a message from anything but the script of a tamsu://localhost page.
inline constexpr std::string_view kForeignMessage =
    "the command bridge takes messages only from the top frame of a tamsu://localhost page";

struct BridgeMessage {
  std::string name;
  core::json::Value args;
};
// The message's command and arguments, or the sentence it is answered with:
// what could not be read of a text that is no JSON, kForeignMessage for one
// without `token`. The arguments carry content of others (a sync page's
// messages), so what no record can hold is repaired where it stands
// (`core::json::parse_repairing`, logged) and never refuses the message.
struct BridgeRead {
  std::optional<BridgeMessage> message;
  std::string refusal;
};
BridgeRead read_bridge_message(std::string_view text, std::string_view token);

// The text the page's promise receives: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string bridge_reply_text(const CommandOutcome& outcome);

// Whether `uri` is a page of tamsu://localhost (the top frame's address).
bool is_app_page(std::string_view uri);

// A script that hands `payload` to the page's listeners of `event`.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace tamsu::desktop::shell
