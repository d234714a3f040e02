/*
 * Carries commands and events between the web page and the program. The injected script posts each
 * command as JSON with a token, read_bridge_message checks it and splits it into name and
 * arguments, and the reply text settles the page's promise. Events go the other way, through a
 * script that calls the page's emit function. ReplyGather holds back the answers of commands in
 * flight together and sends them as a group, or when a time limit passes.
 */
#include "tamsu/desktop/shell/bridge.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/log.hpp"
#include "tamsu/core/random.hpp"

namespace tamsu::desktop::shell {

// Gives 32 lowercase hex digits, which need no escaping inside the script's quotes. Without random
// bytes it throws, so no bridge runs on a predictable token.
std::string bridge_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (!core::fill_random(bytes)) throw std::runtime_error("no random bytes for the command bridge");
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Doubled braces are literal ones to fmt. The token and handler name go in as they are, so they
// must need no escaping, while the label is written as a JSON string with invalid UTF-8 replaced
// instead of throwing.
std::string bridge_script(std::string_view token, std::string_view label) {
  // The handler is taken before any page script runs, and the token lives
  // only in this closure.
  return fmt::format(R"JS((() => {{
  if (window.__TAMSU__) return;
  const token = "{}";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{};
  const listeners = new Map();
  const invoke = (name, args) =>
    !handler ? Promise.reject({}) :
    handler.postMessage(JSON.stringify({{ token, name: String(name), args: args === undefined ? {{}} : args }}))
      .then((text) => {{
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      }});
  const listen = (event, handler) => {{
    const entry = {{ handler }};
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return Promise.resolve(() => listeners.get(event).delete(entry));
  }};
  const emit = (event, payload) => {{
    for (const entry of Array.from(listeners.get(event) || [])) {{
      try {{ entry.handler({{ event, payload }}); }} catch (e) {{ console.error(e); }}
    }}
  }};
  Object.defineProperty(window, "__TAMSU__", {{ value: Object.freeze({{ invoke, listen, label: {} }}) }});
  Object.defineProperty(window, "__TAMSU_EMIT__", {{ value: emit }});
}})();
)JS",
                     token, kBridgeHandlerName, nlohmann::json(std::string(kIncompleteInstallation)).dump(),
                     nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

BridgeRead read_bridge_message(std::string_view text, std::string_view token) {
  core::json::Value message;
  core::json::Repairs repairs;
  try {
    message = core::json::parse_repairing(text, repairs);
  } catch (const core::json::ReadError& e) {
    return {std::nullopt, std::string("the command bridge could not read the message: ") + e.what()};
  }
  const auto foreign = [] { return BridgeRead{std::nullopt, std::string(kForeignMessage)}; };
  if (!message.is_object()) return foreign();
  const auto* sent_token = message.find("token");
  const auto* name = message.find("name");
  // The token is checked before the name and before the warning below, so a message without it can
  // neither learn more nor write its command name to the log.
  if (sent_token == nullptr || !sent_token->is_string() || sent_token->as_string() != token) return foreign();
  if (name == nullptr || !name->is_string()) return {std::nullopt, "the command bridge's message names no command"};
  if (repairs.any()) {
    core::log::module_logger("tamsu_desktop::shell")
        ->warn(
            "Arguments of {} repaired: {} unpaired surrogates read as U+FFFD, {} values nested {} levels deep "
            "left out",
            core::json::debug_quote(name->as_string()), repairs.surrogates, repairs.dropped,
            core::json::kMaxNestingDepth);
  }
  // The arguments move out of the message: a page's byte list is a value per byte, so a copy would double it.
  BridgeMessage read{name->as_string(), core::json::Value::object({})};
  // The first member named args is taken. Without one, the command gets an empty object.
  for (core::json::Member& member : message.members()) {
    if (member.key == "args") {
      read.args = std::move(member.value);
      break;
    }
  }
  return {std::move(read), {}};
}

// A successful body must already be JSON text, as it is pasted in unchanged. An error body is
// plain text and is encoded here.
std::string bridge_reply_text(const CommandOutcome& outcome) {
  if (outcome.ok) return R"({"ok":true,"value":)" + outcome.body + "}";
  return R"({"ok":false,"error":)" +
         nlohmann::json(outcome.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

struct ReplyGather::Group {
  int unanswered = 0;
  bool flushing = false;  // a flush is queued
  bool limited = false;   // the limit is set
  std::function<void()> cancel_limit;
  bool released = false;  // its answers go as they come
  std::vector<std::pair<Send, CommandOutcome>> ready;

  void send_ready() {
    // The list is moved out first, so an answer that arrives while these are being sent goes into
    // a fresh list and does not disturb the loop.
    auto answers = std::move(ready);
    ready.clear();
    for (auto& [send, outcome] : answers) send(std::move(outcome));
  }
};

// Joins the open group or starts one. The returned function must be called exactly once, because
// each call lowers the count of unanswered commands. No lock guards the groups, so joins, answers
// and clock callbacks must not run at the same time.
CommandReply::Deliver ReplyGather::join(Send send) {
  if (!open_) open_ = std::make_shared<Group>();
  ++open_->unanswered;
  return [self = shared_from_this(), group = open_, send = std::move(send)](CommandOutcome outcome) mutable {
    self->answered(group, std::move(send), std::move(outcome));
  };
}

// With two commands joined, the first answer leaves one unanswered and is held under the limit.
// The second brings the count to 0 and queues a flush.
void ReplyGather::answered(const std::shared_ptr<Group>& group, Send send, CommandOutcome outcome) {
  --group->unanswered;
  group->ready.emplace_back(std::move(send), std::move(outcome));
  if (group->released) return group->send_ready();
  if (group->unanswered > 0) return hold(group);
  // The page's messages sent with these may be waiting for the main loop still.
  if (group->flushing) return;
  group->flushing = true;
  clock_.after_messages([self = shared_from_this(), group] { self->flush(group); });
}

void ReplyGather::hold(const std::shared_ptr<Group>& group) {
  // The limit is set once for each group, so later answers do not push it back.
  if (group->limited) return;
  group->limited = true;
  group->cancel_limit = clock_.after(kGatherLimit, [self = shared_from_this(), group] { self->release(group); });
}

void ReplyGather::flush(const std::shared_ptr<Group>& group) {
  group->flushing = false;
  // The limit ran out while this flush was queued, and release has already sent what was ready.
  if (group->released) return;
  if (group->unanswered > 0) return hold(group);  // a message joined meanwhile
  // Closing the group makes the next command start a new one, so it cannot join answers already on
  // their way.
  if (open_ == group) open_.reset();
  if (group->cancel_limit) std::exchange(group->cancel_limit, nullptr)();
  group->send_ready();
}

// Runs when the limit fires. With three commands and two answers in, those two go out now and the
// third is sent as soon as it arrives.
void ReplyGather::release(const std::shared_ptr<Group>& group) {
  if (group->released) return;
  group->released = true;
  // Dropped without being called, since the limit it would cancel is the one running now.
  group->cancel_limit = nullptr;
  if (open_ == group) open_.reset();
  group->send_ready();
}

bool is_app_page(std::string_view uri) {
#ifdef TAMSU_DESKTOP_DEV_URL
  // A development build shows the development server's page instead.
  if (uri.starts_with("http://127.0.0.1:1420/")) return true;
#endif
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // A bare prefix match would also accept a longer host that starts with the app's origin, so the
  // origin must be followed by the end, a slash, a question mark or a hash.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  // Both values are written as JSON, which the page reads as JavaScript literals. The leading test
  // makes the call do nothing in a page where the bridge script has not run.
  return fmt::format("window.__TAMSU_EMIT__ && window.__TAMSU_EMIT__({}, {});",
                     nlohmann::json(std::string(event)).dump(-1, ' ', false, replace),
                     payload.dump(-1, ' ', false, replace));
}

}  // namespace tamsu::desktop::shell
