/*
 * Exercises the AgentMessage union in its two JSON forms, text with role first and trees with
 * sorted keys, through the strict readers, the lenient list reader and a copy check. Rows of the
 * main table pass through fill(), which expands $U to a usage object, and then through rewrite(),
 * which leaves one string to compare. one_of_each() supplies the seven kinds for the round trips
 * and takes its assistant message from sample_assistant(). The entry test runs the union reader
 * inside json::read_struct, as the callback for one member.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rewrite.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/types/messages.hpp"

namespace tamsu::core::types {
namespace {

using testing::kSame;
using testing::rewrite;

// Rows marked kSame expect this text back unchanged, so its member order and number format, such
// as 0.0 for costs, have to match what the writer prints.
constexpr std::string_view kUsage =
    R"({"input":10,"output":5,"cache_read":0,"cache_write":0,"total_tokens":15,)"
    R"("cost":{"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":0.0,"total":0.0}})";
// Takes the place of $R in expected errors. The order of the names is part of the sentence, so a
// role added or moved in the reader's list has to change here too.
constexpr std::string_view kSevenRoles =
    "expected one of `user`, `assistant`, `toolResult`, `bashExecution`, `custom`, `branchSummary`, "
    "`compactionSummary`";

// Replaces every "$U" in a template with the usage object, keeping the tables readable.
std::string fill(std::string_view templ) {
  std::string out;
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // The bound is checked before the next character is read, so a lone $ at the end is copied as
    // it is. $R does not match either and stays in the result for the caller to expand.
    if (templ[i] == '$' && i + 1 < templ.size() && templ[i + 1] == 'U') {
      out += kUsage;
      // Skips the U; the loop's own step passes only one character. "a$Ub" gives a, the usage
      // object, then b.
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

TEST(AgentMessageJson, ReadAndWriteBack) {
  // A timestamp must be written as an integer within i64. 12.0 is a wrong type although its value
  // is whole, while 9223372036854775808, one above the maximum, is an invalid value. Null and
  // empty differ for optional members: a null error_message or details is dropped on writing, an
  // empty error_message is kept. The assistant row lacking both model and usage names model, the
  // earlier one in the record.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // user
      {R"({"role":"user","content":[],"timestamp":0})", kSame},
      {R"({"timestamp":0,"content":[],"role":"user"})", R"({"role":"user","content":[],"timestamp":0})"},
      {R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"image","data":"AA==","mime_type":"image/png"}],"timestamp":-5})",
       kSame},
      {R"({"role":"user","content":"hello","timestamp":0})",
       R"(error: invalid type: string "hello", expected a sequence)"},
      {R"({"role":"user","content":[{"type":"thinking","thinking":"x"}],"timestamp":0})",
       "error: unknown variant `thinking`, expected one of `text`, `image`"},
      {R"({"role":"user","id":"e1","content":[],"timestamp":1})", R"({"role":"user","content":[],"timestamp":1})"},
      {R"({"role":"user","content":[],"content":[],"timestamp":1})", "error: duplicate field `content`"},
      {R"({"role":"user","content":[],"timestamp":1.7e12})",
       "error: invalid type: floating point `1700000000000.0`, expected i64"},
      {R"({"role":"user","content":[],"timestamp":12.0})", "error: invalid type: floating point `12.0`, expected i64"},
      {R"({"role":"user","content":[],"timestamp":"1700000000000"})",
       R"(error: invalid type: string "1700000000000", expected i64)"},
      {R"({"role":"user","content":[],"timestamp":9223372036854775807})", kSame},
      {R"({"role":"user","content":[],"timestamp":-9223372036854775808})", kSame},
      {R"({"role":"user","content":[],"timestamp":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"role":"user","content":[]})", "error: missing field `timestamp`"},
      // assistant
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"a"},{"type":"toolCall","id":"c","name":"ls","arguments":{}}],"provider":"p","model":"m","usage":$U,"stop_reason":"toolUse","timestamp":3})",
       kSame},
      {R"({"role":"assistant","content":[],"provider":"p","model":"m","usage":$U,"stop_reason":"stop","error_message":null,"timestamp":3})",
       R"({"role":"assistant","content":[],"provider":"p","model":"m","usage":$U,"stop_reason":"stop","timestamp":3})"},
      {R"({"role":"assistant","content":[],"provider":"p","model":"m","usage":$U,"stop_reason":"error","error_message":"","timestamp":3})",
       kSame},
      {R"({"role":"assistant","content":[],"provider":"p","model":"m","stop_reason":"stop","timestamp":3})",
       "error: missing field `usage`"},
      {R"({"role":"assistant","content":[],"provider":"p","stop_reason":"stop","timestamp":3})",
       "error: missing field `model`"},
      {R"({"role":"assistant","content":[],"provider":"p","model":"m","usage":$U,"stop_reason":"stop"})",
       "error: missing field `timestamp`"},
      {R"({"role":"assistant","content":[],"provider":"p","model":"m","usage":$U,"stop_reason":"tool_use","timestamp":3})",
       "error: unknown variant `tool_use`, expected one of `stop`, `length`, `toolUse`, `error`, `aborted`"},
      {R"({"role":"assistant","content":[{"type":"image","data":"","mime_type":""}],"provider":"p","model":"m","usage":$U,"stop_reason":"stop","timestamp":3})",
       "error: unknown variant `image`, expected one of `text`, `thinking`, `toolCall`"},
      // tool result
      {R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[{"type":"text","text":"ok"}],"details":{"n":[1,2]},"is_error":false,"timestamp":4})",
       kSame},
      {R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[],"details":{"b":1,"a":2},"is_error":true,"timestamp":4})",
       R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[],"details":{"a":2,"b":1},"is_error":true,"timestamp":4})"},
      {R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[],"details":null,"is_error":true,"timestamp":4})",
       R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[],"is_error":true,"timestamp":4})"},
      {R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[],"timestamp":4})",
       "error: missing field `is_error`"},
      {R"({"role":"toolResult","tool_call_id":"c","tool_name":"ls","content":[],"is_error":0,"timestamp":4})",
       "error: invalid type: integer `0`, expected a boolean"},
      // the union
      {R"({"role":"User","content":[],"timestamp":0})", "error: unknown variant `User`, $R"},
      {R"({"role":"tool_result","content":[],"timestamp":0})", "error: unknown variant `tool_result`, $R"},
      {R"({"role":"system","content":[],"timestamp":0})", "error: unknown variant `system`, $R"},
      {R"({"Role":"user","content":[],"timestamp":0})", "error: missing field `role`"},
      {R"({"content":[],"timestamp":0})", "error: missing field `role`"},
      {R"({"role":"user","role":"user","content":[],"timestamp":0})", "error: duplicate field `role`"},
      {R"({"role":null,"content":[],"timestamp":0})", "error: invalid type: unit value, expected variant identifier"},
      {R"({"role":["user"],"content":[],"timestamp":0})", "error: invalid type: sequence, expected variant identifier"},
      {"null", "error: invalid type: unit value, expected internally tagged enum AgentMessage"},
      {R"("user")", R"(error: invalid type: string "user", expected internally tagged enum AgentMessage)"},
      {R"(["user",[],0])", "error: invalid type: sequence, expected internally tagged enum AgentMessage"},
  };
  for (const auto& [templ, expected] : cases) {
    std::string input = fill(templ);
    // kSame has to be tested on the raw expectation, and it stands for the expanded input, not for
    // the template.
    std::string want = expected == kSame ? input : fill(expected);
    // Swaps the two characters of $R for the role list, once, as no row uses it twice. Inputs
    // contain no $R, so the expectation alone needs this step.
    if (auto at = want.find("$R"); at != std::string::npos) want.replace(at, 2, kSevenRoles);
    EXPECT_EQ(rewrite(input, read_agent_message), want) << input;
  }
}

// error_message is left unset, which keeps it out of the tree; TreeFormListsKeysSorted relies on
// that when it expects seven keys. The cost 0.25 is exact in binary, so comparing it after a round
// trip does not depend on rounding.
AssistantMessage sample_assistant() {
  AssistantMessage a;
  a.content = {AssistantContent::Text{"done"}, AssistantContent::ToolCall{"c1", "read", {{"path", "x"}}}};
  a.provider = "anthropic";
  a.model = "claude";
  a.usage.input = 7;
  a.usage.total_tokens = 7;
  a.usage.cost.total = 0.25;
  a.stop_reason = StopReason::ToolUse;
  a.timestamp = 1700000000000;
  return a;
}

// Positions matter: TreeFormListsKeysSorted picks the user, assistant and tool result messages as
// 0, 1 and 2, so a kind inserted before them would shift its table.
std::vector<AgentMessage> one_of_each() {
  ToolResultMessage t{"c1", "read", {ContentBlock::Text{"body"}}, nlohmann::json{{"lines", 3}}, false, 2};
  BashExecutionMessage b{"ls", "a\n", 0, false, true, "/tmp/out", 3};
  // Here details is present but holds a JSON null, which is not the same as an empty optional. The
  // round-trip test uses this value to show that the difference is lost on reading.
  CustomMessage c{"runtime_identity", {ContentBlock::Text{"who"}}, false, nlohmann::json(nullptr), 4};
  return {
      UserMessage{{ContentBlock::Text{"hi"}}, 1}, sample_assistant(), t, b, c, BranchSummaryMessage{"left", "e9", 5},
      CompactionSummaryMessage{"older", 1234, 6}};
}

TEST(AgentMessageJson, TreeFormListsKeysSorted) {
  const std::pair<std::size_t, std::string_view> cases[] = {
      {0, R"(["content","role","timestamp"])"},
      {1, R"(["content","model","provider","role","stop_reason","timestamp","usage"])"},
      {2, R"(["content","details","is_error","role","timestamp","tool_call_id","tool_name"])"},
  };
  auto messages = one_of_each();
  for (const auto& [index, keys] : cases) {
    nlohmann::json names = nlohmann::json::array();
    // items() keeps a reference to the tree, so the tree is held in a variable that outlives the
    // loop.
    nlohmann::json tree = to_json_value(messages[index]);
    for (const auto& item : tree.items()) names.push_back(item.key());
    EXPECT_EQ(json::to_text(names), keys) << index;
  }
  auto with_error = sample_assistant();
  with_error.error_message = "overloaded";
  EXPECT_EQ(to_json_value(with_error)["error_message"], "overloaded");
}

TEST(AgentMessageJson, EveryKindSurvivesBothForms) {
  for (const auto& m : one_of_each()) {
    std::string text = to_json_text(m);
    // rfind from position 0 can match only at the start, so this is a prefix test: a user message
    // has to begin with {"role":"user". Taking the tag from role_tag ties that function to the
    // writer.
    EXPECT_EQ(text.rfind(R"({"role":")" + std::string(role_tag(m)) + "\"", 0), 0u) << text;
    AgentMessage from_text = read_agent_message(json::parse(text));
    AgentMessage from_tree = read_agent_message_from_tree(to_json_value(m));
    // The present-null details of the custom message read back as absent.
    AgentMessage want = m;
    // get_if gives null for the other six kinds, so their expectation stays an untouched copy.
    if (auto* c = std::get_if<CustomMessage>(&want.value)) c->details.reset();
    EXPECT_EQ(from_text, want) << text;
    EXPECT_EQ(from_tree, want) << text;
  }
}

TEST(AgentMessageJson, TreeReaderAppliesTheSameRules) {
  // Both details and is_error are absent. details is optional, so the error has to name is_error.
  auto bad =
      nlohmann::json::parse(R"({"role":"toolResult","tool_call_id":"c","tool_name":"t","content":[],"timestamp":1})");
  try {
    read_agent_message_from_tree(bad);
    FAIL() << "read a tool result without is_error";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `is_error`");
  }
}

TEST(AgentMessageJson, LenientListKeepsMessagesThatRead) {
  auto user = nlohmann::json::parse(R"({"role":"user","content":[],"timestamp":1})");
  auto assistant = to_json_value(sample_assistant());
  auto broken = nlohmann::json::parse(R"({"role":"user","content":"text","timestamp":1})");
  // The number is no object, and broken has a string where content needs a list. Such a message is
  // left out as a whole, not kept with empty content, so four values give two messages in input
  // order.
  std::vector<AgentMessage> got = read_agent_messages_lenient({user, nlohmann::json(5), broken, assistant});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], AgentMessage(UserMessage{{}, 1}));
  EXPECT_EQ(got[1], AgentMessage(sample_assistant()));
  EXPECT_TRUE(read_agent_messages_lenient({nlohmann::json(5), broken}).empty());
  EXPECT_TRUE(read_agent_messages_lenient({}).empty());
}

// The session store reads an entry's "message" member with the union reader.
TEST(AgentMessageJson, AsMemberOfAnEntry) {
  auto read_entry = [](std::string_view text) -> std::string {
    // Filled by the callback while read_struct runs. The dereference at the end is valid because
    // an absent message member throws first, the field being Required.
    std::optional<AgentMessage> message;
    try {
      json::read_struct(json::parse(text), "MessageEntry",
                        {{"message", json::Required, [&](const json::Value& x) { message = read_agent_message(x); }}});
    } catch (const json::ReadError& e) {
      return "error: " + e.message();
    }
    return to_json_text(*message);
  };
  const std::string user = R"({"role":"user","content":[],"timestamp":1})";
  // The id member is not in the field list, so it is passed over without an error.
  EXPECT_EQ(read_entry(R"({"id":"a","message":)" + user + "}"), user);
  EXPECT_EQ(read_entry(R"({"id":"a"})"), "error: missing field `message`");
  EXPECT_EQ(read_entry(R"({"message":)" + user + R"(,"message":)" + user + "}"), "error: duplicate field `message`");
  // A null counts as present, so it reaches the union reader and yields that reader's type error,
  // not the one for a missing field.
  EXPECT_EQ(read_entry(R"({"message":null})"),
            "error: invalid type: unit value, expected internally tagged enum AgentMessage");
}

// The edit goes to an array element at the deepest level of {"a":{"b":[1,2]}}, so sharing at an
// outer or inner level would turn the original's 1 into 9.
TEST(AgentMessageCopy, DetailsAreNotShared) {
  ToolResultMessage source{"c", "t", {}, nlohmann::json::parse(R"({"a":{"b":[1,2]}})"), false, 1};
  AgentMessage original = source;
  AgentMessage copy = original;
  EXPECT_EQ(copy, original);
  (*std::get<ToolResultMessage>(copy.value).details)["a"]["b"][0] = 9;
  EXPECT_NE(copy, original);
  EXPECT_EQ((*std::get<ToolResultMessage>(original.value).details)["a"]["b"][0], 1);
}

}  // namespace
}  // namespace tamsu::core::types
