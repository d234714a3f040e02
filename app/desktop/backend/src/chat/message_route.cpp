/*
 * Reads the model, auth and thinking choices sent with a message and applies them to a runtime
 * session. Reading keeps the values as sent; blank and "default" values are sorted out only when
 * they are applied, where they leave the session's setting alone.
 */
#include "tamsu/desktop/chat/message_route.hpp"

#include <exception>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/desktop/chat/error.hpp"

namespace tamsu::desktop::chat {

namespace json = core::json;

namespace {

// " gpt " becomes "gpt", while "", "  " and " default " count as no choice. The comparison is
// case-sensitive, so "Default" is passed on as a value.
std::optional<std::string> chosen(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::text::trim(*value);
  if (trimmed.empty() || trimmed == "default") return std::nullopt;
  return std::string(trimmed);
}

// Rethrows a failed step as ChatError with the same sentence, so callers see one error type.
template <class F>
void passing_sentence(F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    throw ChatError(e.what());
  }
}

}  // namespace

DesktopChatMessageRoute read_desktop_chat_message_route(const json::Value& value) {
  DesktopChatMessageRoute route;
  auto optional_text = [](std::optional<std::string>& out) {
    return [&out](const json::Value& v) { out = json::read_optional(v, json::read_string); };
  };
  // The positional form must have exactly four items; the length is tested before any field is
  // read.
  if (value.is_array() && value.items().size() != 4) {
    throw json::ReadError(json::ReadError::Kind::InvalidLength,
                          "invalid length " + std::to_string(value.items().size()) +
                              ", expected struct DesktopChatMessageRoute with 4 elements",
                          value.position());
  }
  json::read_struct(value, "DesktopChatMessageRoute",
                    {{"model", json::Optional, optional_text(route.model)},
                     {"authProvider", json::Optional, optional_text(route.auth_provider)},
                     {"authChoice", json::Optional, optional_text(route.auth_choice)},
                     {"thinking", json::Optional, optional_text(route.thinking)}},
                    {.positional = true});
  return route;
}

void apply_desktop_chat_message_route(runtime::desktop::DesktopRuntimeSession& session,
                                      const std::optional<DesktopChatMessageRoute>& route) {
  if (!route) return;
  // The steps run in order and are not undone: if the thinking level is refused, the model and
  // auth choice are already set.
  if (auto model = chosen(route->model)) passing_sentence([&] { session.set_model(*model); });
  auto provider = chosen(route->auth_provider);
  auto choice = chosen(route->auth_choice);
  // Provider and choice only work as a pair; one without the other is ignored.
  if (provider && choice) passing_sentence([&] { session.set_auth_choice(*provider, *choice); });
  if (auto thinking = chosen(route->thinking)) passing_sentence([&] { session.set_thinking(*thinking); });
}

}  // namespace tamsu::desktop::chat
