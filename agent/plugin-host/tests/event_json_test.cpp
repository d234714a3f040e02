// The JSON form of every hook event, and the plugins' user-interface records.

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "tamsu/core/json/writer.hpp"
#include "tamsu/hooks/event.hpp"
#include "tamsu/plugin_host/context.hpp"
#include "tamsu/plugin_host/event_json.hpp"
#include "tamsu/plugin_host/ui.hpp"

namespace tamsu::plugin_host {
namespace {

using hooks::Event;
using nlohmann::json;
namespace types = core::types;

// Compares whole texts, so key order, nulls for absent values and number forms are all pinned.
// Each row builds an event and gives the exact JSON that serialize_event() must yield for it.
TEST(SerializeEvent, EveryKindAsTheTextPluginsSee) {
  types::ContentBlock text{types::ContentBlock::Text{"out"}};
  types::ContentBlock image{types::ContentBlock::Image{"QUJD", "image/png"}};
  // path is written first but limit comes first in the expected texts, because nlohmann::json
  // keeps object keys sorted.
  json input = {{"path", "a.txt"}, {"limit", 3}};
  struct Case {
    Event event;
    const char* text;
  };
  // The rows also pin special cases: 4294967295 is the largest 32-bit unsigned value and must not
  // turn negative, an absent details becomes null, and the context event gives only the count 2
  // for its two messages.
  const Case cases[] = {
      {Event::SessionStart{}, R"({"type":"session_start"})"},
      {Event::SessionShutdown{}, R"({"type":"session_shutdown"})"},
      {Event::SessionBeforeCompact{"e7", 1234},
       R"({"preparation":{"firstKeptEntryId":"e7","tokensBefore":1234},"type":"session_before_compact"})"},
      {Event::SessionCompact{true}, R"({"from_plugin":true,"type":"session_compact"})"},
      {Event::SessionBeforeTree{"t1", std::nullopt},
       R"({"old_leaf_id":null,"target_id":"t1","type":"session_before_tree"})"},
      {Event::SessionTree{std::nullopt, "o1"}, R"({"new_leaf":null,"old_leaf":"o1","type":"session_tree"})"},
      {Event::BeforeAgentStart{"hi", "sys"}, R"({"prompt":"hi","system_prompt":"sys","type":"before_agent_start"})"},
      {Event::AgentEnd{}, R"({"type":"agent_end"})"},
      {Event::TurnStart{4294967295u}, R"({"turn_index":4294967295,"type":"turn_start"})"},
      {Event::TurnEnd{2}, R"({"turn_index":2,"type":"turn_end"})"},
      {Event::ToolExecutionStart{"c", "read", input},
       R"({"input":{"limit":3,"path":"a.txt"},"tool_call_id":"c","tool_name":"read","type":"tool_execution_start"})"},
      {Event::ToolExecutionUpdate{"c", "read", input, json::array({1})},
       R"({"input":{"limit":3,"path":"a.txt"},"partial_result":[1],"tool_call_id":"c","tool_name":"read","type":"tool_execution_update"})"},
      {Event::ToolCall{"c", "read", input},
       R"({"input":{"limit":3,"path":"a.txt"},"tool_call_id":"c","tool_name":"read","type":"tool_call"})"},
      {Event::ToolResult{"c", "read", json::object(), {text, image}, std::nullopt, true},
       R"({"content":[{"text":"out","type":"text"},{"data":"QUJD","mime_type":"image/png","type":"image"}],"details":null,"input":{},"is_error":true,"tool_call_id":"c","tool_name":"read","type":"tool_result"})"},
      {Event::ToolExecutionEnd{"c", "read", json::object(), {}, json{{"k", 1}}, false},
       R"({"content":[],"details":{"k":1},"input":{},"is_error":false,"tool_call_id":"c","tool_name":"read","type":"tool_execution_end"})"},
      {Event::Context{{types::UserMessage{{text}, 1}, types::UserMessage{{text}, 2}}},
       R"({"message_count":2,"type":"context"})"},
      {Event::BeforeProviderRequest{json{{"model", "m"}}},
       R"({"payload":{"model":"m"},"type":"before_provider_request"})"},
      {Event::Input{"typed", "interactive"}, R"({"source":"interactive","text":"typed","type":"input"})"},
  };
  // A new kind added to the variant stops the build here until the table has a row for it. Only
  // the count is compared, so two rows for one kind would hide a missing one.
  static_assert(std::size(cases) == std::variant_size_v<Event::Variant>);
  for (const auto& c : cases) {
    // The kind's name tells which row failed.
    EXPECT_EQ(core::json::to_text(serialize_event(c.event)), c.text) << hooks::event_kind_name(c.event);
  }
}

TEST(ContextJson, EveryMemberInByteOrderWithNullsForAbsentTexts) {
  PluginContext c;
  c.cwd = "/w";
  // Entries are held as JSON text already, and the expected output has them as objects, not as
  // quoted strings.
  c.session_entries = {std::make_shared<const std::string>(R"({"id":"a"})")};
  c.session_branch = c.session_entries;
  // Listed b before a, while the output must have a first.
  c.labels = {{"b", "two"}, {"a", "one"}};
  c.session_id = "s";
  std::string out;
  append_context_json(out, c);
  EXPECT_EQ(out, R"({"cwd":"/w","has_ui":false,"labels":{"a":"one","b":"two"},"leaf_id":null,)"
                 R"("session_branch":[{"id":"a"}],"session_entries":[{"id":"a"}],"session_file":null,)"
                 R"("session_id":"s","session_name":null,"system_prompt":null})");
  // The context is appended as text, so this checks apart from the comparison that the result
  // parses as JSON.
  EXPECT_TRUE(json::accept(out));
}

// The title in each request must not show up in the answer. A method the code does not know still
// gets an answer, holding just the id.
TEST(UiRequests, DefaultAnswersByMethod) {
  const std::pair<const char*, const char*> cases[] = {
      {"select", R"({"cancelled":true,"id":"ui_1"})"},
      {"input", R"({"cancelled":true,"id":"ui_1"})"},
      {"editor", R"({"cancelled":true,"id":"ui_1"})"},
      {"confirm", R"({"confirmed":false,"id":"ui_1"})"},
      {"notify", R"({"id":"ui_1"})"},
      {"somethingNew", R"({"id":"ui_1"})"},
  };
  for (const auto& [method, text] : cases) {
    auto request = read_ui_request(json{{"id", "ui_1"}, {"method", method}, {"title", "t"}});
    EXPECT_EQ(core::json::to_text(ui_response_json(default_ui_response(request))), text) << method;
  }
}

TEST(UiRequests, ReadingNeedsIdAndMethodAndGathersTheRest) {
  // notifyType is a number here: it stays in params unchanged, but text_param() reports it as
  // absent since it is not a string.
  auto request = read_ui_request(json{{"id", "ui_3"}, {"method", "notify"}, {"message", "m"}, {"notifyType", 5}});
  EXPECT_EQ(request.id, "ui_3");
  EXPECT_EQ(*request.params, (json{{"message", "m"}, {"notifyType", 5}}));
  EXPECT_EQ(request.text_param("message"), "m");
  EXPECT_EQ(request.text_param("notifyType"), std::nullopt);
  // A missing method and an id that is not a string are both refused with the same exception type.
  EXPECT_THROW(read_ui_request(json{{"id", "ui_3"}}), std::invalid_argument);
  EXPECT_THROW(read_ui_request(json{{"id", 3}, {"method", "notify"}}), std::invalid_argument);
  EXPECT_TRUE(is_fire_and_forget("setWidget"));
  EXPECT_FALSE(is_fire_and_forget("somethingNew"));
}

}  // namespace
}  // namespace tamsu::plugin_host
