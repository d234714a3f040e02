/*
 * Turns a hook event into the JSON object that plugins receive. serialize_event first sets "type",
 * then visits the event's variant, and the lambda for the held alternative adds that event's own
 * members to the same object. Events without data of their own keep "type" alone. Absent optional
 * values are written as null instead of being left out, so a given event type has the same keys
 * each time.
 */
#include "tamsu/plugin_host/event_json.hpp"

#include <nlohmann/json.hpp>

#include "tamsu/hooks/event.hpp"

namespace tamsu::plugin_host {

namespace {

using hooks::Event;
using nlohmann::json;

// Joins several lambdas into one callable whose overloads std::visit chooses among by the
// alternative's type. There is no catch-all lambda below, so a new event alternative does not
// compile until it is given one.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json content_json(const std::vector<core::types::ContentBlock>& content) {
  json out = json::array();
  for (const auto& block : content) out.push_back(core::types::to_json_value(block));
  return out;
}

// Shared by ToolResult and ToolExecutionEnd, so both events carry the same members; a change here
// reaches both.
template <class E>
void tool_result_members(json& o, const E& e) {
  o["tool_call_id"] = e.tool_call_id;
  o["tool_name"] = e.tool_name;
  o["input"] = e.input;
  o["content"] = content_json(e.content);
  o["details"] = e.details ? *e.details : json(nullptr);
  o["is_error"] = e.is_error;
}

}  // namespace

nlohmann::json serialize_event(const hooks::Event& event) {
  json o = json::object();
  o["type"] = std::string(hooks::event_type(event));
  std::visit(Overloaded{
                 [](const Event::SessionStart&) {},
                 [](const Event::SessionShutdown&) {},
                 [&](const Event::SessionBeforeCompact& e) {
                   // These two keys are in camel case, unlike the other members. A list of pairs
                   // that each start with a text becomes an object, here {"firstKeptEntryId": …,
                   // "tokensBefore": …}.
                   o["preparation"] = {{"firstKeptEntryId", e.first_kept_entry_id}, {"tokensBefore", e.tokens_before}};
                 },
                 [&](const Event::SessionCompact& e) { o["from_plugin"] = e.from_plugin; },
                 [&](const Event::SessionBeforeTree& e) {
                   o["target_id"] = e.target_id;
                   o["old_leaf_id"] = optional_text(e.old_leaf_id);
                 },
                 [&](const Event::SessionTree& e) {
                   o["new_leaf"] = optional_text(e.new_leaf);
                   o["old_leaf"] = optional_text(e.old_leaf);
                 },
                 [&](const Event::BeforeAgentStart& e) {
                   o["prompt"] = e.prompt;
                   o["system_prompt"] = e.system_prompt;
                 },
                 [](const Event::AgentEnd&) {},
                 [&](const Event::TurnStart& e) { o["turn_index"] = e.turn_index; },
                 [&](const Event::TurnEnd& e) { o["turn_index"] = e.turn_index; },
                 [&](const Event::ToolExecutionStart& e) {
                   o["tool_call_id"] = e.tool_call_id;
                   o["tool_name"] = e.tool_name;
                   o["input"] = e.input;
                 },
                 [&](const Event::ToolExecutionUpdate& e) {
                   o["tool_call_id"] = e.tool_call_id;
                   o["tool_name"] = e.tool_name;
                   o["input"] = e.input;
                   o["partial_result"] = e.partial_result;
                 },
                 [&](const Event::ToolCall& e) {
                   o["tool_call_id"] = e.tool_call_id;
                   o["tool_name"] = e.tool_name;
                   o["input"] = e.input;
                 },
                 [&](const Event::ToolResult& e) { tool_result_members(o, e); },
                 [&](const Event::ToolExecutionEnd& e) { tool_result_members(o, e); },
                 [&](const Event::Context& e) { o["message_count"] = e.messages.size(); },
                 [&](const Event::BeforeProviderRequest& e) { o["payload"] = e.payload; },
                 [&](const Event::Input& e) {
                   o["text"] = e.text;
                   o["source"] = e.source;
                 },
             },
             event.value);
  return o;
}

}  // namespace tamsu::plugin_host
