/*
 * Checks which handler answers `read_hook_result` accepts, what it keeps of them and how it words
 * its errors. Nearly all tests go through `read_text`, which parses a text and reads the result.
 * They cover absent against falsy values, the two spellings of the error flag, refused types and
 * the position that an error carries.
 */
#include "tamsu/hooks/hook_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/core/json/reader.hpp"

namespace tamsu::hooks {
namespace {

namespace json = core::json;

HookResult read_text(const std::string& text) { return read_hook_result(json::parse(text)); }

TEST(HookResult, EmptyObjectLeavesEverythingAbsent) {
  EXPECT_EQ(read_text("{}"), HookResult{});
  // The overload for trees has to agree with the one for parsed text.
  EXPECT_EQ(read_hook_result(nlohmann::json::object()), HookResult{});
}

TEST(HookResult, ReadsEveryFieldAndIgnoresOthers) {
  // `Block` and `reasons` differ only slightly from known keys, which shows that keys match
  // exactly and that the type of an unknown key's value doesn't matter.
  HookResult r = read_text(R"({
    "block": true, "reason": "not here", "cancel": false,
    "messages": [{"role": "user", "content": []}, 3, null],
    "system_prompt": "be brief",
    "message": {"b": 1, "a": 2},
    "content": [],
    "details": {"k": [1, 2.5]},
    "input": "raw",
    "action": "continue", "text": "", "payload": [true],
    "Block": "ignored", "extra": {"deep": [1]}, "reasons": 5
  })");
  EXPECT_EQ(r.block, true);
  EXPECT_EQ(r.reason, "not here");
  EXPECT_EQ(r.cancel, false);
  // Stops the test here if the list is absent, since the next lines dereference it.
  ASSERT_TRUE(r.messages);
  ASSERT_EQ(r.messages->size(), 3u);
  EXPECT_EQ((*r.messages)[0], nlohmann::json::parse(R"({"role":"user","content":[]})"));
  EXPECT_EQ((*r.messages)[1], 3);
  // A null element is kept as a JSON null and counts towards the size of 3.
  EXPECT_TRUE((*r.messages)[2]->is_null());
  EXPECT_EQ(r.system_prompt, "be brief");
  // Object comparison ignores the order of keys, so `b` before `a` in the input makes no
  // difference.
  EXPECT_EQ(r.message, nlohmann::json::parse(R"({"a":2,"b":1})"));
  ASSERT_TRUE(r.content);
  EXPECT_TRUE(r.content->empty());
  EXPECT_EQ(r.details, nlohmann::json::parse(R"({"k":[1,2.5]})"));
  EXPECT_EQ(r.is_error, std::nullopt);
  EXPECT_EQ(r.input, nlohmann::json("raw"));
  EXPECT_EQ(r.action, "continue");
  // An empty text is present, not absent: an empty optional would not compare equal to `""`.
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.payload, nlohmann::json::parse("[true]"));
}

TEST(HookResult, NullIsAbsentButFalsyValuesAreKept) {
  HookResult r = read_text(R"({"details": null, "block": null, "messages": null, "reason": null, "input": null})");
  EXPECT_EQ(r, HookResult{});

  // Only null means absent. A check for truthiness or emptiness in the reader would lose these
  // values.
  for (const char* value : {"false", "0", "\"\"", "{}", "[]"}) {
    HookResult kept = read_text(std::string(R"({"details": )") + value + "}");
    ASSERT_TRUE(kept.details) << value;
    EXPECT_EQ(*kept.details, nlohmann::json::parse(value));
  }
}

TEST(HookResult, ErrorFlagSpellings) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  // The snake-case key wins whenever it holds a value, even false and in either order. Null counts
  // as no value, so `isError` is used then.
  const Case cases[] = {
      {R"({"isError": true})", true},
      {R"({"is_error": true})", true},
      {R"({"isError": true, "is_error": false})", false},
      {R"({"is_error": false, "isError": true})", false},
      {R"({"is_error": null, "isError": true})", true},
      {R"({"IsError": true})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.text).is_error, c.want) << c.text;
  }
}

TEST(HookResult, WrongTypesFailTheWholeRead) {
  struct Case {
    const char* text;
    const char* message;
  };
  // In the first case `block` is valid, yet the wrongly typed `content` still fails the read as a
  // whole. A repeated known key is an error too, not a case of the last one winning.
  const Case cases[] = {
      {R"({"block": true, "content": "text"})", "invalid type: string \"text\", expected a sequence"},
      {R"({"block": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"reason": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"messages": {}})", "invalid type: map, expected a sequence"},
      {R"({"isError": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"block": true, "block": false})", "duplicate field `block`"},
      {"null", "invalid type: unit value, expected struct HookResult"},
      {"true", "invalid type: boolean `true`, expected struct HookResult"},
      {"1.5", "invalid type: floating point `1.5`, expected struct HookResult"},
      {R"("block")", "invalid type: string \"block\", expected struct HookResult"},
      {"[true]", "invalid type: sequence, expected struct HookResult"},
  };
  for (const auto& c : cases) {
    try {
      read_text(c.text);
      // Reached only if the read didn't throw. It records a failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(HookResult, ErrorsFromTextCarryTheirPosition) {
  try {
    // The bad value sits on the second line of the text, which is where the 2 expected below comes
    // from.
    read_text("{\n  \"cancel\": \"yes\"\n}");
    FAIL() << "read did not fail";
  } catch (const json::ReadError& e) {
    ASSERT_TRUE(e.position());
    EXPECT_EQ(e.position()->line, 2u);
    // Checks that a column is reported but leaves its number open.
    EXPECT_NE(std::string(e.what()).find(" at line 2 column "), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tamsu::hooks
