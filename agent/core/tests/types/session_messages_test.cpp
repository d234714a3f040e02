/*
 * Covers the bashExecution, custom, branchSummary and compactionSummary kinds of AgentMessage. A
 * table sends texts through the strict union reader with rewrite() and compares the rewritten text
 * or the error. Later tests build the structs directly to see how unset optional members are
 * written and which keys the tree form lists. Custom messages also have a reader of their own that
 * needs no role, and the last test checks that a copied message can be edited without touching its
 * source.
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
using testing::RewriteCase;

// Rewritten members follow the record's order after role, and unknown ones, such as fullOutputPath
// or the details of a branch summary, vanish without an error.
TEST(SessionMessageJson, ReadAndWriteBack) {
  // An absent and a null exit_code are both written back as null, whereas an unset
  // full_output_path is left out and an empty one is kept. exit_code is i32, so 2147483647 passes
  // and 2147483648 is an invalid value; tokens_before is u64, so 18446744073709551615 passes and
  // -1 does not. 3.0 and 1e3 are refused as floating point although whole. A details of false is a
  // value and survives; a null one is dropped, yet still counts for the duplicate check.
  const RewriteCase cases[] = {
      // bash execution
      {R"({"role":"bashExecution","command":"ls","output":"","exit_code":null,"cancelled":false,"truncated":false,"timestamp":5})",
       kSame},
      {R"({"role":"bashExecution","command":"ls","output":"x","cancelled":true,"truncated":false,"timestamp":5})",
       R"({"role":"bashExecution","command":"ls","output":"x","exit_code":null,"cancelled":true,"truncated":false,"timestamp":5})"},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":-1,"cancelled":false,"truncated":true,"full_output_path":"/tmp/o","timestamp":5})",
       kSame},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":2147483647,"cancelled":false,"truncated":false,"full_output_path":"","timestamp":5})",
       kSame},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":-2147483648,"cancelled":false,"truncated":false,"full_output_path":null,"timestamp":5})",
       R"({"role":"bashExecution","command":"ls","output":"x","exit_code":-2147483648,"cancelled":false,"truncated":false,"timestamp":5})"},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":2147483648,"cancelled":false,"truncated":false,"timestamp":5})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":3.0,"cancelled":false,"truncated":false,"timestamp":5})",
       "error: invalid type: floating point `3.0`, expected i32"},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":0,"truncated":false,"timestamp":5})",
       "error: missing field `cancelled`"},
      {R"({"role":"bashExecution","output":"x","exit_code":0,"truncated":false,"timestamp":5})",
       "error: missing field `command`"},
      {R"({"role":"bashExecution","command":"ls","output":"x","cancelled":false,"timestamp":5})",
       "error: missing field `truncated`"},
      {R"({"role":"bashExecution","command":"ls","output":"x","exit_code":null,"exit_code":1,"cancelled":false,"truncated":false,"timestamp":5})",
       "error: duplicate field `exit_code`"},
      {R"({"role":"bashExecution","command":"ls","output":"x","cancelled":"false","truncated":false,"timestamp":5})",
       R"(error: invalid type: string "false", expected a boolean)"},
      {R"({"role":"bashExecution","command":"ls","output":"x","cancelled":false,"truncated":false,"fullOutputPath":"/p","timestamp":-5})",
       R"({"role":"bashExecution","command":"ls","output":"x","exit_code":null,"cancelled":false,"truncated":false,"timestamp":-5})"},
      // custom
      {R"({"role":"custom","custom_type":"note","content":[],"display":true,"timestamp":-5})", kSame},
      {R"({"role":"custom","custom_type":"note","content":[{"type":"text","text":"a"}],"display":false,"details":{"b":1,"a":[{"d":1,"c":2}]},"timestamp":1})",
       R"({"role":"custom","custom_type":"note","content":[{"type":"text","text":"a"}],"display":false,"details":{"a":[{"c":2,"d":1}],"b":1},"timestamp":1})"},
      {R"({"role":"custom","custom_type":"note","content":[],"display":true,"details":null,"timestamp":1})",
       R"({"role":"custom","custom_type":"note","content":[],"display":true,"timestamp":1})"},
      {R"({"role":"custom","custom_type":"note","content":[],"display":true,"details":false,"timestamp":1})", kSame},
      {R"({"role":"custom","custom_type":"note","content":[],"display":true,"details":null,"details":{},"timestamp":1})",
       "error: duplicate field `details`"},
      {R"({"role":"custom","custom_type":"note","content":[],"timestamp":1})", "error: missing field `display`"},
      {R"({"role":"custom","custom_type":"note","content":[],"display":"true","timestamp":1})",
       R"(error: invalid type: string "true", expected a boolean)"},
      {R"({"role":"custom","custom_type":"note","content":[],"display":1,"timestamp":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"role":"custom","custom_type":"note","content":"hello","display":true,"timestamp":1})",
       R"(error: invalid type: string "hello", expected a sequence)"},
      {R"({"role":"custom","custom_type":"note","content":[],"display":true})", "error: missing field `timestamp`"},
      {R"({"role":"custom","customType":"note","content":[],"display":true,"timestamp":1})",
       "error: missing field `custom_type`"},
      // branch summary
      {R"({"role":"branchSummary","summary":"s","from_id":"e1","timestamp":1})", kSame},
      {R"({"role":"branchSummary","summary":"s","from_id":"e1","details":{"x":1},"timestamp":1})",
       R"({"role":"branchSummary","summary":"s","from_id":"e1","timestamp":1})"},
      {R"({"role":"branchSummary","summary":"s","timestamp":1})", "error: missing field `from_id`"},
      {R"({"role":"branchSummary","summary":null,"from_id":"e1","timestamp":1})",
       "error: invalid type: unit value, expected a string"},
      {R"({"role":"branchSummary","summary":"s","from_id":"e1","timestamp":1.7e12})",
       "error: invalid type: floating point `1700000000000.0`, expected i64"},
      // compaction summary
      {R"({"role":"compactionSummary","summary":"","tokens_before":18446744073709551615,"timestamp":-5})", kSame},
      {R"({"role":"compactionSummary","summary":"s","tokens_before":-1,"timestamp":1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"role":"compactionSummary","summary":"s","tokens_before":1.5,"timestamp":1})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"role":"compactionSummary","summary":"s","tokens_before":1e3,"timestamp":1})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"({"role":"compactionSummary","summary":"s","tokens_before":"100","timestamp":1})",
       R"(error: invalid type: string "100", expected u64)"},
      {R"({"role":"compactionSummary","summary":"s","tokensBefore":100,"timestamp":1})",
       "error: missing field `tokens_before`"},
  };
  for (const auto& c : cases) {
    std::string want(c.expected == kSame ? c.input : c.expected);
    // A failing row does not end the loop, and the input printed with it tells which row it was.
    EXPECT_EQ(rewrite(c.input, read_agent_message), want) << c.input;
  }
}

TEST(SessionMessageJson, BashExecutionWithoutExitCodeRoundTrips) {
  // Both optionals are unset: the exit code is written as null, while the full output path leaves
  // no member at all.
  BashExecutionMessage m{"make", "ok\n", std::nullopt, false, false, std::nullopt, 1700000000000};
  std::string text = to_json_text(m);
  EXPECT_EQ(text, R"({"role":"bashExecution","command":"make","output":"ok\n","exit_code":null,"cancelled":false,)"
                  R"("truncated":false,"timestamp":1700000000000})");
  // The union reader returns an AgentMessage, so the struct is wrapped before the comparison.
  EXPECT_EQ(read_agent_message(json::parse(text)), AgentMessage(m));
}

TEST(SessionMessageJson, TreeFormListsKeysSorted) {
  // The parameter is the union, so the calls below can pass a plain message struct and let it
  // convert. A space follows each key, the last one included, which is why the expected lists end
  // in one.
  auto keys = [](const AgentMessage& m) {
    nlohmann::json tree = to_json_value(m);
    std::string out;
    for (const auto& item : tree.items()) out += item.key() + " ";
    return out;
  };
  // Names come in sorted order, not in the order of the struct, which starts with command and
  // output.
  EXPECT_EQ(keys(BashExecutionMessage{"c", "o", 1, false, false, "/p", 1}),
            "cancelled command exit_code full_output_path output role timestamp truncated ");
  EXPECT_EQ(to_json_value(AgentMessage(BashExecutionMessage{}))["exit_code"], nlohmann::json(nullptr));
  // This check and the next differ in details alone: nullopt leaves the key out and the number 1
  // puts it in, so details need not be an object to be written.
  EXPECT_EQ(keys(CustomMessage{"t", {}, true, std::nullopt, 1}), "content custom_type display role timestamp ");
  EXPECT_EQ(keys(CustomMessage{"t", {}, true, nlohmann::json(1), 1}),
            "content custom_type details display role timestamp ");
  EXPECT_EQ(keys(BranchSummaryMessage{"s", "e", 1}), "from_id role summary timestamp ");
  EXPECT_EQ(keys(CompactionSummaryMessage{"s", 2, 1}), "role summary timestamp tokens_before ");
}

// This reader takes the bare record. A role member is skipped whatever it says, so even the text
// with role user gives the same CustomMessage, where the union reader would choose the kind by
// that tag.
TEST(StandaloneCustomMessage, ReadsWithoutRoleAndSkipsOne) {
  // The braces around k and 1 build the object {"k":1}, which has to equal the details parsed from
  // the three texts.
  CustomMessage want{"plugin_note", {ContentBlock::Text{"hi"}}, true, nlohmann::json{{"k", 1}}, 9};
  for (
      std::string_view text : {
          R"({"custom_type":"plugin_note","content":[{"type":"text","text":"hi"}],"display":true,"details":{"k":1},"timestamp":9})",
          R"({"role":"custom","custom_type":"plugin_note","content":[{"type":"text","text":"hi"}],"display":true,"details":{"k":1},"timestamp":9})",
          R"({"role":"user","custom_type":"plugin_note","content":[{"type":"text","text":"hi"}],"display":true,"details":{"k":1},"timestamp":9})",
      }) {
    EXPECT_EQ(read_custom_message_from_tree(nlohmann::json::parse(text)), want) << text;
  }
  // Doing without a role does not loosen the other rules: display is still required. The details
  // member is absent as well, but it is optional and so not reported.
  try {
    read_custom_message_from_tree(nlohmann::json::parse(R"({"custom_type":"x","content":[],"timestamp":1})"));
    FAIL() << "read a custom message without display";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `display`");
  }
}

TEST(SessionMessageCopy, CustomDetailsAreNotShared) {
  // The inner braces build {"list":[1,2]}: a pair that starts with a string becomes an object
  // member, while {1, 2} becomes an array.
  AgentMessage original = CustomMessage{"t", {ContentBlock::Text{"a"}}, true, nlohmann::json{{"list", {1, 2}}}, 1};
  AgentMessage copy = original;
  // Taken by reference so that the edits land in copy; a plain auto would change a third object
  // and leave the checks below nothing to show.
  auto& custom = std::get<CustomMessage>(copy.value);
  (*custom.details)["list"].push_back(3);
  // The content vector is edited too, because it is stored apart from details and has to be copied
  // in its own right.
  std::get<ContentBlock::Text>(custom.content[0].value).text = "b";
  const auto& source = std::get<CustomMessage>(original.value);
  // The copy now holds 1, 2 and 3, while the source must still have the two items it began with.
  EXPECT_EQ(source.details->at("list").size(), 2u);
  EXPECT_EQ(std::get<ContentBlock::Text>(source.content[0].value).text, "a");
}

}  // namespace
}  // namespace tamsu::core::types
