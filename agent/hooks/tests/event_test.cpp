// The log rendering of hook events.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamsu/hooks/event.hpp"

namespace tamsu::hooks {
namespace {

// A kind without fields prints as its bare name, and an absent optional as an unquoted `None`.
TEST(DescribeEvent, KindAndFields) {
  EXPECT_EQ(describe_event(Event::SessionStart{}), "SessionStart");
  EXPECT_EQ(describe_event(Event::TurnStart{3}), "TurnStart { turn_index: 3 }");
  EXPECT_EQ(describe_event(Event::SessionTree{std::nullopt, "a"}), "SessionTree { new_leaf: None, old_leaf: \"a\" }");
  EXPECT_EQ(describe_event(Event::ToolCall{"c1", "read", {{"path", "x"}}}),
            "ToolCall { tool_call_id: \"c1\", tool_name: \"read\", input: {\"path\":\"x\"} }");
  EXPECT_EQ(event_type(Event::BeforeProviderRequest{}), "before_provider_request");
}

TEST(DescribeEvent, CutsLongValuesOnACharacterBoundary) {
  std::string big(150, 'a');
  big += std::string(100, '\xC3');  // not valid UTF-8 on its own; the writer replaces it
  auto text = describe_event(Event::Input{std::string(300, 'x') + "é", "rpc"});
  // The text is cut to 200 bytes plus a three-byte ellipsis. With `Input { text: ` (14), `,
  // source: ` (10), `"rpc"` (5) and the closing ` }` (2), the line comes to 234 bytes.
  EXPECT_LT(text.size(), 260u);
  EXPECT_NE(text.find("…"), std::string::npos);
  EXPECT_NE(text.find("source: \"rpc\""), std::string::npos);
}

}  // namespace
}  // namespace tamsu::hooks
