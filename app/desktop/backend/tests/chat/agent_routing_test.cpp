/*
 * Follows a routing setting from its JSON text to the decision whether a failed run gets a second
 * try. The reader turns an object or array into seven optional strings, and the route builders
 * split them into a primary and a fallback route, dropping blank and default entries. The fallback
 * decision then compares those two routes. Everything here works on plain values, so no session or
 * provider is needed.
 */
#include "tamsu/desktop/chat/agent_routing.hpp"

#include <gtest/gtest.h>

#include "tamsu/core/json/reader.hpp"
#include "tamsu/testing/error_of.hpp"

namespace tamsu::desktop::chat::agent_prompt_runner {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Parsing and reading sit in one call, so a bad text may be refused by either step; the tests ask
// only that an error comes out.
DesktopAgentModelRouting read(std::string_view text) {
  return read_desktop_agent_model_routing(core::json::parse(text));
}

// Trimming comes before the comparison, so "  default  " is dropped like "default". The comparison
// is exact and case-sensitive: "Default" and "defaults" are kept as real choices.
TEST(AgentRoutingValue, KeepsOnlyATrimmedChoiceOtherThanDefault) {
  const std::pair<optional<string>, optional<string>> cases[] = {
      {nullopt, nullopt},       {"", nullopt},          {" \t ", nullopt},    {"default", nullopt},
      {"  default  ", nullopt}, {"Default", "Default"}, {" gpt-5 ", "gpt-5"}, {"defaults", "defaults"},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given.value_or("<absent>"));
    EXPECT_EQ(normalize_agent_routing_value(given), expected);
  }
}

// In the object form keys may be left out and unknown ones, such as other, are ignored. The array
// form has fixed places and must hold exactly seven values, with null for an absent one.
TEST(AgentRouting, IsReadAsAnObjectOrASevenValueArray) {
  const DesktopAgentModelRouting full{"m1", "p1", "c1", "m2", "p2", "c2", "high"};
  EXPECT_EQ(read(R"({"defaultModel":"m1","defaultAuthProvider":"p1","defaultAuthChoice":"c1","fallbackModel":"m2",)"
                 R"("fallbackAuthProvider":"p2","fallbackAuthChoice":"c2","thinking":"high","other":1})"),
            full);
  EXPECT_EQ(read(R"(["m1","p1","c1","m2","p2","c2","high"])"), full);
  EXPECT_EQ(read(R"({"fallbackModel":null})"), DesktopAgentModelRouting{});
  EXPECT_EQ(read(R"([null,null,null,"m2",null,null,null])").fallback_model, "m2");

  // In turn: a repeated key, too few values, too many values, a number where a string belongs, and
  // a bare string.
  for (std::string_view bad : {R"({"defaultModel":"a","defaultModel":"b"})", R"(["m1","p1"])",
                               R"(["a","b","c","d","e","f","g","h"])", R"({"thinking":3})", R"("m1")"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(tamsu::testing::error_of([&] { read(bad); }), "");
  }
}

TEST(AgentRouting, BothRoutesShareTheThinkingLevel) {
  // The values stand in the array's order: three for the primary route, three for the fallback,
  // then thinking. " low " is trimmed and lands in both routes, while "default" and "" leave the
  // primary without provider and choice.
  const DesktopAgentModelRouting routing{" m1 ", "default", "", "m2", " p2 ", "c2", " low "};
  EXPECT_EQ(primary_route(routing), (AgentRunRoute{"m1", nullopt, nullopt, "low"}));
  EXPECT_EQ(fallback_route(routing), (AgentRunRoute{"m2", "p2", "c2", "low"}));
}

TEST(AgentFallback, RunsOnlyForAFailedFirstRunAndADifferentRoute) {
  const AgentRunRoute none{};
  const AgentRunRoute a{"m", "p", "c", "high"};
  struct Case {
    const char* name;
    bool succeeded;
    AgentRunRoute primary, fallback;
    bool expected;
  };
  // A second run needs a failed first one, a fallback that names a model, and a difference in
  // model, auth provider or auth choice. Thinking is not compared: high against low is still the
  // same route. In the last case every "default" becomes absent, so the fallback has no model.
  const Case cases[] = {
      {"first run succeeded", true, none, a, false},
      {"fallback without a model", false, a, AgentRunRoute{nullopt, "p", "c", nullopt}, false},
      {"primary without a model", false, none, a, true},
      {"same route", false, a, a, false},
      {"same route, other thinking", false, a, AgentRunRoute{"m", "p", "c", "low"}, false},
      {"other model", false, a, AgentRunRoute{"n", "p", "c", "high"}, true},
      {"other auth provider", false, a, AgentRunRoute{"m", "q", "c", "high"}, true},
      {"auth choice only in one", false, a, AgentRunRoute{"m", "p", nullopt, "high"}, true},
      {"all default", false,
       primary_route(read(R"(["default","default","default","default","default",)"
                          R"("default","default"])")),
       fallback_route(read(R"(["default","default","default","default","default","default","default"])")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_try_agent_fallback(c.succeeded, c.primary, c.fallback), c.expected);
  }
}

}  // namespace
}  // namespace tamsu::desktop::chat::agent_prompt_runner
