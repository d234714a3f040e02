/*
 * Turns slash-command text into a call on the plugin host, and turns the JSON that comes back into
 * a typed outcome. The text is split into a name and arguments, the name is checked against the
 * registry, and the command runs under a time limit. Its result is then tried against the
 * structured shapes in a fixed order, with plain text as the fallback. The shape parsers signal
 * "not mine" with an empty optional instead of an error, so a malformed shape drops through to the
 * next. An outcome can finally be flattened to text for callers that have no interactive display.
 */
#include "tamsu/cli/program/extension_commands.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/text/utf8.hpp"
#include "tamsu/plugin_host/time_limit.hpp"
#include "tamsu/runtime/extensions/plugin_session.hpp"

namespace tamsu::cli::program {

using nlohmann::json;

namespace {

// The value of a key of an object result; null for other results.
const json* key_of(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer refers into the caller's value, so it must not outlive or be kept across a change
  // to that JSON.
  return it == value.end() ? nullptr : &*it;
}

// The first of the names that is present, whatever its type.
const json* first_key(const json& value, std::initializer_list<std::string_view> keys) {
  // Presence decides, not usability: a null or wrongly typed value under an earlier name hides a
  // good one under a later name.
  for (auto key : keys) {
    if (const json* found = key_of(value, key)) return found;
  }
  return nullptr;
}

// Missing, non-string and blank values all collapse to the empty string, so callers need a single
// emptiness test.
std::string trimmed_string(const json* value) {
  if (!value || !value->is_string()) return "";
  return std::string(core::text::trim(value->get_ref<const std::string&>()));
}

// A string value trimmed, absent when missing, of another type or blank.
std::optional<std::string> non_blank(const json* value) {
  std::string text = trimmed_string(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// A string value untrimmed, absent when missing, of another type or empty.
std::optional<std::string> non_empty_untrimmed(const json* value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// The name comes back without its slash, and blank arguments become an absent optional. For "/
// deploy  prod ", trimming and dropping the slash leave "deploy  prod"; the first white space is
// at byte 6, giving the name "deploy" and the arguments "prod". Text without a leading slash, or a
// lone slash, is no invocation.
std::optional<std::pair<std::string, std::optional<std::string>>> parse_command_invocation(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (t.empty() || t.front() != '/') return std::nullopt;
  std::string_view rest = core::text::trim(t.substr(1));
  if (rest.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size()) {
    // next_char moves i past the character it decodes, so start marks where the separator begins
    // and i where it ends. Cutting at both keeps a multi-byte space out of the name and the
    // arguments.
    std::size_t start = i;
    char32_t c = core::text::next_char(rest, i);
    if (core::text::is_white_space(c)) {
      std::string name(core::text::trim(rest.substr(0, start)));
      std::string_view args = core::text::trim(rest.substr(i));
      if (args.empty()) return std::make_pair(std::move(name), std::nullopt);
      return std::make_pair(std::move(name), std::optional<std::string>(args));
    }
  }
  return std::make_pair(std::string(rest), std::nullopt);
}

std::optional<outcome::Menu> parse_command_menu_result(std::string_view command, const json& result) {
  const json* menu = key_of(result, "menu");
  if (!menu || !menu->is_object()) return std::nullopt;
  // A title of the wrong type does not reject the menu; the command name stands in for it.
  const json* title = key_of(*menu, "title");
  outcome::Menu out{
      std::string(command), title && title->is_string() ? title->get<std::string>() : std::string(command), {}};
  const json* items = key_of(*menu, "items");
  if (!items || !items->is_array()) return std::nullopt;
  for (const auto& element : *items) {
    std::string label = trimmed_string(key_of(element, "label"));
    std::string value = trimmed_string(key_of(element, "value"));
    if (label.empty() && value.empty()) continue;
    // An item with just a value shows that value as its label, so {"value":"fast"} becomes "fast"
    // twice. The copy must come before value is moved below. An item with just a label keeps an
    // empty value.
    if (label.empty()) label = value;
    out.items.push_back({std::move(label), std::move(value), non_blank(key_of(element, "detail"))});
  }
  // A menu with nothing to choose counts as no menu, which lets the later shapes or the text
  // fallback handle the result.
  if (out.items.empty()) return std::nullopt;
  return out;
}

std::optional<outcome::Prompt> parse_command_prompt_result(std::string_view command, const json& result) {
  const json* prompt = key_of(result, "prompt");
  if (!prompt || !prompt->is_object()) return std::nullopt;
  // Resume is the one required field; without it the prompt is rejected, while the other fields
  // have defaults or may be absent.
  auto resume = non_blank(key_of(*prompt, "resume"));
  if (!resume) return std::nullopt;
  ExtensionPromptSpec spec;
  spec.command = std::string(command);
  const json* title = key_of(*prompt, "title");
  spec.title = title && title->is_string() ? title->get<std::string>() : std::string(command);
  if (const json* lines = key_of(*prompt, "lines"); lines && lines->is_array()) {
    for (const auto& line : *lines) {
      if (line.is_string()) spec.lines.push_back(line.get<std::string>());
    }
  }
  spec.resume = std::move(*resume);
  // The camel-case spelling wins when both are present, even if unusable:
  // {"inputLabel":3,"input_label":"Name"} gives no label.
  spec.input_label = non_empty_untrimmed(first_key(*prompt, {"inputLabel", "input_label"}));
  spec.input_placeholder = non_empty_untrimmed(first_key(*prompt, {"inputPlaceholder", "input_placeholder"}));
  return outcome::Prompt{std::move(spec)};
}

// Accepts either a bare prompt string, with the note taken from the result's own message, or an
// object that carries both.
std::optional<outcome::Dispatch> parse_command_dispatch_result(const json& result) {
  const json* dispatch = key_of(result, "dispatch");
  if (!dispatch) return std::nullopt;
  if (dispatch->is_string()) {
    std::string prompt = trimmed_string(dispatch);
    if (prompt.empty()) return std::nullopt;
    return outcome::Dispatch{std::move(prompt), non_blank(key_of(result, "message"))};
  }
  if (dispatch->is_object()) {
    auto prompt = non_blank(first_key(*dispatch, {"prompt", "text"}));
    if (!prompt) return std::nullopt;
    auto note = non_blank(first_key(*dispatch, {"note", "message"}));
    // The outer message is used when the inner note is blank as well as when it is missing.
    if (!note) note = non_blank(key_of(result, "message"));
    return outcome::Dispatch{std::move(*prompt), std::move(note)};
  }
  return std::nullopt;
}

std::optional<outcome::ActivateAgent> parse_command_activate_agent_result(const json& result) {
  const json* activate = first_key(result, {"activateAgent", "activate_agent"});
  if (!activate) return std::nullopt;
  if (activate->is_string()) {
    std::string id = trimmed_string(activate);
    if (id.empty()) return std::nullopt;
    return outcome::ActivateAgent{std::move(id), non_blank(first_key(result, {"message", "note"}))};
  }
  if (activate->is_object()) {
    auto id = non_blank(first_key(*activate, {"id", "agentId", "agent_id"}));
    if (!id) return std::nullopt;
    const json* note = first_key(*activate, {"note", "message"});
    // Here the outer message is consulted just when both inner keys are absent, so a blank inner
    // note suppresses it, unlike in the dispatch parser.
    if (!note) note = key_of(result, "message");
    return outcome::ActivateAgent{std::move(*id), non_blank(note)};
  }
  return std::nullopt;
}

std::optional<std::string> render_command_result(const json& result) {
  // Strings pass through untrimmed, and an empty one still counts as text; a null result alone
  // yields nothing.
  if (result.is_string()) return result.get<std::string>();
  if (result.is_null()) return std::nullopt;
  if (const json* message = key_of(result, "message"); message && message->is_string()) {
    return message->get<std::string>();
  }
  if (const json* text = key_of(result, "text"); text && text->is_string()) return text->get<std::string>();
  try {
    // The replace handler substitutes invalid UTF-8 in plugin strings, where the default strict
    // handler would throw.
    return result.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return result.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

ExtensionCommandOutcome command_outcome_from_result(std::string_view command, const json& result) {
  // The order is the precedence: a result holding both a valid menu and a dispatch becomes a menu.
  // Text has to come last because it accepts everything but null and would otherwise swallow the
  // structured shapes.
  if (auto menu = parse_command_menu_result(command, result)) return {std::move(*menu)};
  if (auto prompt = parse_command_prompt_result(command, result)) return {std::move(*prompt)};
  if (auto dispatch = parse_command_dispatch_result(result)) return {std::move(*dispatch)};
  if (auto activate = parse_command_activate_agent_result(result)) return {std::move(*activate)};
  if (auto text = render_command_result(result)) return {outcome::Text{std::move(*text)}};
  return {outcome::Nothing{}};
}

// Callable on an rvalue because the visitor moves strings out of the stored value; the outcome
// should not be read afterwards.
std::optional<std::string> ExtensionCommandOutcome::into_text() && {
  struct Visitor {
    std::optional<std::string> operator()(outcome::Nothing&) const { return std::nullopt; }
    std::optional<std::string> operator()(outcome::Text& t) const { return std::move(t.text); }
    std::optional<std::string> operator()(outcome::Menu& m) const {
      std::string out = m.title;
      for (std::size_t i = 0; i < m.items.size(); ++i) {
        const auto& item = m.items[i];
        out += item.detail ? fmt::format("\n  {}. {} — {}", i + 1, item.label, *item.detail)
                           : fmt::format("\n  {}. {}", i + 1, item.label);
      }
      return out;
    }
    std::optional<std::string> operator()(outcome::Prompt& p) const {
      std::string out = p.spec.title;
      for (const auto& line : p.spec.lines) out += "\n" + line;
      if (p.spec.input_label) out += fmt::format("\n\n{}:", *p.spec.input_label);
      return out;
    }
    std::optional<std::string> operator()(outcome::Dispatch& d) const {
      if (!d.note) return std::move(d.prompt);
      std::string out = *d.note;
      // Keeps the note and the prompt on separate lines without doubling a line feed: "Working"
      // and "fix it" give "Working\nfix it".
      if (!out.ends_with('\n')) out += '\n';
      return out + d.prompt;
    }
    std::optional<std::string> operator()(outcome::ActivateAgent& a) const {
      if (a.note) return std::move(*a.note);
      return fmt::format("Activate agent: {}", a.agent_id);
    }
  };
  return std::visit(Visitor{}, value);
}

// Uses the same parser as execution, so both agree on which name a text refers to.
bool is_registered(const runtime::extensions::ExtensionCommandRegistry& registry, std::string_view text) {
  auto invocation = parse_command_invocation(text);
  return invocation && registry.command_names().contains(invocation->first);
}

// An empty return means the text is not a registered command, which differs from a Nothing
// outcome, where the command ran and returned null. The registry is held by reference and must
// outlive the awaited operation.
asio::awaitable<std::optional<ExtensionCommandOutcome>> execute_text_structured(
    const runtime::extensions::ExtensionCommandRegistry& registry, std::string text, std::chrono::milliseconds limit) {
  auto invocation = parse_command_invocation(text);
  if (!invocation || !registry.command_names().contains(invocation->first)) co_return std::nullopt;
  if (!registry.host()) throw std::runtime_error("extension command runtime is not available");
  const std::string name = invocation->first;
  const std::string args = invocation->second.value_or("");
  // Captures nothing and takes the strings by value, so they live in the coroutine's own frame.
  // The context is built before the host lock is taken, and hold keeps that lock until the command
  // has finished.
  auto exchange = [](const runtime::extensions::ExtensionCommandRegistry& registry, std::string name,
                     std::string args) -> asio::awaitable<json> {
    plugin_host::PluginContext context = co_await registry.build_context();
    auto hold = co_await runtime::extensions::SharedPluginHost::lock(registry.host());
    co_return co_await hold.host().execute_command_with_context(std::move(name), std::move(args), context);
  };
  std::optional<json> result;
  try {
    auto op = exchange(registry, name, args);
    // The limit covers the whole exchange: building the context and waiting for the lock as well
    // as running the command.
    result = co_await plugin_host::with_time_limit(std::move(op), limit);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("extension command failed: {}", e.what()));
  }
  // No value means the time ran out; a command that returns JSON null still fills the optional.
  // The check sits outside the try block so that the timeout message does not gain the "failed"
  // prefix.
  if (!result) {
    // The cast drops fractions, so a limit of 1500 ms is reported as 1s.
    throw std::runtime_error(fmt::format("extension command timed out after {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  co_return command_outcome_from_result(name, *result);
}

}  // namespace tamsu::cli::program
