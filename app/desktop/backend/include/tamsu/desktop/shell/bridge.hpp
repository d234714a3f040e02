#pragma once
// The command bridge between a page and the back end. A script that runs at
// document start in the top frame defines window.__TAMSU__ with
// `invoke(name, args)` (a promise of the command's answer),
// `listen(event, handler)` and its window's `label`. Its messages carry a token that only that script
// knows, so a frame of another origin cannot send commands, and the back end
// takes them only while the view shows a page of tamsu://localhost.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/desktop/shell/command_reply.hpp"
#include "tamsu/desktop/shell/page_bridge_names.hpp"

namespace tamsu::desktop::shell {

// The script-message handler's name: window.webkit.messageHandlers.tamsu
// (WebKit's own, or the same put in place by the web processes' module).
inline constexpr std::string_view kBridgeHandlerName = "tamsu";
inline constexpr std::string_view kAppOrigin = "tamsu://localhost";

// 32 hexadecimal digits from the system's random source.
std::string bridge_token();
// `label` is the window's label, readable by the page as window.__TAMSU__.label.
// Without the handler (no module put it in place and no handler of WebKit's
// is there) every command is refused with kIncompleteInstallation.
std::string bridge_script(std::string_view token, std::string_view label);

// The refusal of every command of a page that no end of the bridge answers.
inline constexpr std::string_view kIncompleteInstallation =
    "This installation of Tamsu is incomplete: its window cannot reach the program. Reinstall Tamsu.";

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

// The answers of one page's commands, handed to it in groups. Each message
// wakes the page's process when its answer comes back, so the commands a
// page sends together (those that arrive before the first of them is
// answered to it) are answered together: once all of them have their
// answer, or once `kGatherLimit` has passed since the first was ready, when
// what is ready goes and each of the others goes as it comes. Main thread only.
class ReplyGather : public std::enable_shared_from_this<ReplyGather> {
 public:
  // How long a ready answer waits for those sent with it: longer than the
  // page's idle polls take (a store read 0.1–1.5 ms, a request to a server
  // nearby 1–3.5 ms), short beside a frame.
  static constexpr std::chrono::milliseconds kGatherLimit{4};

  // The main loop's jobs: `after_messages` runs once the main loop has
  // dispatched the page messages it holds already, `after` once the time has
  // passed unless the function it returns was called first.
  struct Clock {
    std::function<void(std::function<void()>)> after_messages;
    std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)> after;
  };
  using Send = std::function<void(CommandOutcome)>;

  static std::shared_ptr<ReplyGather> make(Clock clock) {
    return std::shared_ptr<ReplyGather>(new ReplyGather(std::move(clock)));
  }

  // A message has arrived: the delivery for its CommandReply, which hands
  // its answer to `send` with the others of its group.
  CommandReply::Deliver join(Send send);

 private:
  struct Group;
  explicit ReplyGather(Clock clock) : clock_(std::move(clock)) {}
  void answered(const std::shared_ptr<Group>& group, Send send, CommandOutcome outcome);
  void hold(const std::shared_ptr<Group>& group);
  void flush(const std::shared_ptr<Group>& group);
  void release(const std::shared_ptr<Group>& group);

  Clock clock_;
  std::shared_ptr<Group> open_;  // the group a message joins
};

// Whether `uri` is a page of tamsu://localhost (the top frame's address).
bool is_app_page(std::string_view uri);

// A script that hands `payload` to the page's listeners of `event`.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace tamsu::desktop::shell
