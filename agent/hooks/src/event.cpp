/*
 * Gives each hook event its plugin name, its name in the code and a one-line rendering for logs.
 * Both names are looked up by the index of the variant's current alternative, so their tables
 * depend on the order of `Event::Variant`. For the rendering, `describe_event` visits the variant,
 * and the lambda for the current kind adds its fields to a `Fields` builder. Texts and JSON values
 * are shortened by `cut` on the way, before the kind's name is put in front.
 */
#include "tamsu/hooks/event.hpp"

#include <fmt/format.h>

#include "tamsu/core/json/writer.hpp"

namespace tamsu::hooks {

namespace {

namespace json = core::json;

// Longest rendering of one field value in a log line.
constexpr std::size_t kMaxFieldBytes = 200;

// Merges several lambdas into one callable by inheriting from them and bringing their call
// operators into a single overload set, from which `std::visit` picks by argument type. The set
// built in `describe_event` has no catch-all, so a kind added to the variant without a lambda
// there fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets `Overloaded{...}` deduce its base classes from the lambdas, whose types can't be written
// out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Returns a text of up to `kMaxFieldBytes` bytes unchanged. A longer one keeps at most that many
// bytes and gains an ellipsis, which takes three more in UTF-8, so the result never exceeds 203
// bytes.
std::string cut(std::string text) {
  if (text.size() <= kMaxFieldBytes) return text;
  // `end` is the first byte to drop, and it is in range because the text is longer than the limit.
  // If a two-byte character occupies bytes 199 and 200, byte 200 is a continuation byte, so `end`
  // moves back to 199 and the character is dropped whole instead of being split.
  std::size_t end = kMaxFieldBytes;
  // Back up to the start of a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "…";
  return text;
}

// Quotes first and cuts afterwards, so the quotes and escapes count towards the limit and a
// shortened value has no closing quote. 300 plain letters become the opening quote, 199 letters
// and the ellipsis.
std::string quote_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return cut(std::move(out));
}

// An absent value prints as a bare `None`, which stays distinct from the text "None" because that
// one is printed in quotes.
std::string optional_quoted(const std::optional<std::string>& s) { return s ? quote_text(*s) : "None"; }

// The whole value is written out before it is cut, so the limit bounds the length of the log line,
// not the work done for a large payload.
std::string tree(const nlohmann::json& v) { return cut(json::to_text(v)); }

// Cuts twice: each block on its own, so that a long first block leaves a trace of where it ended,
// and then the joined list. Two blocks of 150 bytes make 304 bytes with brackets and separator, so
// the list is cut again and loses its closing bracket.
std::string blocks(const std::vector<core::types::ContentBlock>& content) {
  std::string out = "[";
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i) out += ", ";
    out += cut(core::types::to_json_text(content[i]));
  }
  out += "]";
  return cut(std::move(out));
}

// Collects `name: value` pairs. An empty `text` doubles as the sign that no field has been added
// yet, so no separate flag is needed.
struct Fields {
  std::string text;
  Fields& add(std::string_view name, std::string value) {
    // The first field opens the brace and later ones add a comma: adding `a` as 1 and `b` as 2
    // gives ` { a: 1, b: 2`, and `close` supplies the final brace.
    text += text.empty() ? " { " : ", ";
    text += name;
    text += ": ";
    text += value;
    return *this;
  }
  // Without fields there is no brace to close, so a kind such as `SessionStart` prints as its bare
  // name.
  std::string close() const { return text.empty() ? std::string() : text + " }"; }
};

}  // namespace

// The returned view points into a static table, so it stays valid after the event is gone.
std::string_view event_type(const Event& event) {
  static constexpr std::string_view kTypes[] = {"session_start",
                                                "session_shutdown",
                                                "session_before_compact",
                                                "session_compact",
                                                "session_before_tree",
                                                "session_tree",
                                                "before_agent_start",
                                                "agent_end",
                                                "turn_start",
                                                "turn_end",
                                                "tool_execution_start",
                                                "tool_execution_update",
                                                "tool_call",
                                                "tool_result",
                                                "tool_execution_end",
                                                "context",
                                                "before_provider_request",
                                                "input"};
  // Compares only the number of entries. Two names in the wrong order would still compile and
  // mislabel events, so a new kind must go at the same position here as in the variant.
  static_assert(std::size(kTypes) == std::variant_size_v<Event::Variant>);
  return kTypes[event.value.index()];
}

std::string_view event_kind_name(const Event& event) {
  static constexpr std::string_view kNames[] = {"SessionStart",
                                                "SessionShutdown",
                                                "SessionBeforeCompact",
                                                "SessionCompact",
                                                "SessionBeforeTree",
                                                "SessionTree",
                                                "BeforeAgentStart",
                                                "AgentEnd",
                                                "TurnStart",
                                                "TurnEnd",
                                                "ToolExecutionStart",
                                                "ToolExecutionUpdate",
                                                "ToolCall",
                                                "ToolResult",
                                                "ToolExecutionEnd",
                                                "Context",
                                                "BeforeProviderRequest",
                                                "Input"};
  // As in `event_type`, this catches a missing name but not a misplaced one.
  static_assert(std::size(kNames) == std::variant_size_v<Event::Variant>);
  return kNames[event.value.index()];
}

std::string describe_event(const Event& event) {
  Fields f;
  // `ToolResult` and `ToolExecutionEnd` are distinct types with equally named members, so one
  // generic lambda renders both and keeps their log lines alike.
  auto result_fields = [&f](const auto& e) {
    f.add("tool_call_id", quote_text(e.tool_call_id))
        .add("tool_name", quote_text(e.tool_name))
        .add("input", tree(e.input))
        .add("content", blocks(e.content))
        .add("details", e.details ? tree(*e.details) : "None")
        .add("is_error", e.is_error ? "true" : "false");
  };
  // The order of the `add` calls is the order in the log line. Lambdas for kinds without fields
  // leave `f` empty.
  std::visit(Overloaded{
                 [](const Event::SessionStart&) {},
                 [](const Event::SessionShutdown&) {},
                 [&](const Event::SessionBeforeCompact& e) {
                   f.add("first_kept_entry_id", quote_text(e.first_kept_entry_id))
                       .add("tokens_before", std::to_string(e.tokens_before));
                 },
                 [&](const Event::SessionCompact& e) { f.add("from_plugin", e.from_plugin ? "true" : "false"); },
                 [&](const Event::SessionBeforeTree& e) {
                   f.add("target_id", quote_text(e.target_id)).add("old_leaf_id", optional_quoted(e.old_leaf_id));
                 },
                 [&](const Event::SessionTree& e) {
                   f.add("new_leaf", optional_quoted(e.new_leaf)).add("old_leaf", optional_quoted(e.old_leaf));
                 },
                 [&](const Event::BeforeAgentStart& e) {
                   f.add("prompt", quote_text(e.prompt)).add("system_prompt", quote_text(e.system_prompt));
                 },
                 [](const Event::AgentEnd&) {},
                 [&](const Event::TurnStart& e) { f.add("turn_index", std::to_string(e.turn_index)); },
                 [&](const Event::TurnEnd& e) { f.add("turn_index", std::to_string(e.turn_index)); },
                 [&](const Event::ToolExecutionStart& e) {
                   f.add("tool_call_id", quote_text(e.tool_call_id))
                       .add("tool_name", quote_text(e.tool_name))
                       .add("input", tree(e.input));
                 },
                 [&](const Event::ToolExecutionUpdate& e) {
                   f.add("tool_call_id", quote_text(e.tool_call_id))
                       .add("tool_name", quote_text(e.tool_name))
                       .add("input", tree(e.input))
                       .add("partial_result", tree(e.partial_result));
                 },
                 [&](const Event::ToolCall& e) {
                   f.add("tool_call_id", quote_text(e.tool_call_id))
                       .add("tool_name", quote_text(e.tool_name))
                       .add("input", tree(e.input));
                 },
                 [&](const Event::ToolResult& e) { result_fields(e); },
                 [&](const Event::ToolExecutionEnd& e) { result_fields(e); },
                 [&](const Event::Context& e) { f.add("messages", fmt::format("[{} messages]", e.messages.size())); },
                 [&](const Event::BeforeProviderRequest& e) { f.add("payload", tree(e.payload)); },
                 [&](const Event::Input& e) { f.add("text", quote_text(e.text)).add("source", quote_text(e.source)); },
             },
             event.value);
  return std::string(event_kind_name(event)) + f.close();
}

}  // namespace tamsu::hooks
