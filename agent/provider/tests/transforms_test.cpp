/*
 * Pins down how messages made of content blocks are rewritten into the OpenAI chat shape: thinking
 * blocks become text, assistant and user blocks become content strings, parts, tool calls or tool
 * messages, and tool call ids are reduced to a restricted alphabet. The small builders make the
 * input blocks and also serve in expected values where a block passes through unchanged. Many
 * checks compare whole JSON objects, so an extra or lost key fails them too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tamsu/provider/transforms.hpp"

namespace tamsu::provider::transforms {
namespace {

using nlohmann::json;

json assistant(json content) { return json{{"role", "assistant"}, {"content", content}}; }
json text(std::string t) { return json{{"type", "text"}, {"text", t}}; }
// A discarded value, nlohmann's marker for a failed parse, means "leave the input key out"; other
// values, null included, are stored as given.
json tool_use(json input) {
  json b = {{"type", "tool_use"}, {"id", "c1"}, {"name", "read"}};
  if (!input.is_discarded()) b["input"] = input;
  return b;
}

// Six messages go in and four come out. Blank thinking is removed, but the first message survives
// through its tool call; " plan " keeps its spaces behind the prefix. The third message and the
// one with an empty array vanish, while string content and the user message pass unchanged.
TEST(ThinkingToText, KeepsVisibleThinkingAndDropsEmptyMessages) {
  std::vector<json> input = {
      assistant(json::array({json{{"type", "thinking"}, {"thinking", "   "}}, tool_use(json::object())})),
      assistant(json::array({json{{"type", "thinking"}, {"thinking", " plan "}}})),
      assistant(json::array({json{{"type", "thinking"}, {"thinking", ""}}})),
      assistant(json::array()),
      assistant("string content"),
      json{{"role", "user"}, {"content", json::array({json{{"type", "thinking"}, {"thinking", "x"}}})}},
  };
  auto out = thinking_to_text_for_openai(input);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["content"], json::array({tool_use(json::object())}));
  EXPECT_EQ(out[1]["content"], json::array({text("[Thinking]\n plan ")}));
  EXPECT_EQ(out[2], input[4]);
  EXPECT_EQ(out[3], input[5]);
}

TEST(ConvertMessages, Assistant) {
  auto out = convert_messages_for_openai({assistant(json::array({text("a"), text("b"), tool_use(json{{"n", 1}})}))});
  ASSERT_EQ(out.size(), 1u);
  // Text blocks are joined without a separator, and arguments is a string that holds JSON, hence
  // the escaped quotes. Comparing the dumped text is stable because nlohmann::json sorts object
  // keys.
  EXPECT_EQ(
      out[0].dump(),
      R"({"content":"ab","role":"assistant","tool_calls":[{"function":{"arguments":"{\"n\":1}","name":"read"},"id":"c1","type":"function"}]})");
  // An absent input and one that is not an object both yield the arguments "{}", and a message
  // with only tool calls gets null content.
  for (json input : {json(json::value_t::discarded), json::array({1})}) {
    auto o = convert_messages_for_openai({assistant(json::array({tool_use(input)}))});
    EXPECT_EQ(o[0]["tool_calls"][0]["function"]["arguments"], "{}");
    EXPECT_TRUE(o[0]["content"].is_null());
  }
  EXPECT_EQ(convert_messages_for_openai({assistant("")})[0], (json{{"role", "assistant"}, {"content", nullptr}}));
  // Existing tool_calls on a message with string content are carried over, but the unknown key
  // "extra" is not.
  json with_calls = assistant("x");
  with_calls["tool_calls"] = json::array({json{{"id", "pre"}}});
  with_calls["extra"] = 1;
  EXPECT_EQ(convert_messages_for_openai({with_calls})[0],
            (json{{"role", "assistant"}, {"content", "x"}, {"tool_calls", json::array({json{{"id", "pre"}}})}}));
}

TEST(ConvertMessages, UserToolResultsAndImages) {
  json a = {{"type", "tool_result"}, {"tool_use_id", "A"}, {"content", "ra"}};
  // Array content of a tool result is joined by newlines; bare strings count as text and empty
  // texts are skipped, giving "first\nbare".
  json b = {{"type", "tool_result"}, {"tool_use_id", "B"}, {"content", json::array({text("first"), "bare", text("")})}};
  // Each tool result becomes its own tool message, in block order, and the text beside them does
  // not appear in the output.
  auto out = convert_messages_for_openai({json{{"role", "user"}, {"content", json::array({text("t"), a, b})}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (json{{"role", "tool"}, {"tool_call_id", "A"}, {"content", "ra"}}));
  EXPECT_EQ(out[1], (json{{"role", "tool"}, {"tool_call_id", "B"}, {"content", "first\nbare"}}));

  // An image_url block keeps the result's content an array, since joining it to a string would
  // lose the image.
  json with_image_url = {{"type", "tool_result"},
                         {"tool_use_id", "C"},
                         {"content", json::array({text("x"), json{{"type", "image_url"}}})}};
  EXPECT_EQ(
      convert_messages_for_openai({json{{"role", "user"}, {"content", json::array({with_image_url})}}})[0]["content"],
      with_image_url["content"]);
  json empty_result = {{"type", "tool_result"}};
  EXPECT_EQ(convert_messages_for_openai({json{{"role", "user"}, {"content", json::array({empty_result})}}})[0],
            (json{{"role", "tool"}, {"tool_call_id", nullptr}, {"content", nullptr}}));

  // The media type and data are folded into a data URL, and detail is copied even when it is null.
  // The second image has no source, so it falls back to image/png with empty data and gets no
  // detail key.
  json image = {{"type", "image"}, {"source", {{"media_type", "image/jpeg"}, {"data", "QUJD"}}}, {"detail", nullptr}};
  auto parts = convert_messages_for_openai(
      {json{{"role", "user"}, {"content", json::array({text("look"), image, json{{"type", "image"}}})}}})[0]["content"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], text("look"));
  EXPECT_EQ(parts[1], (json{{"type", "image_url"},
                            {"image_url", {{"url", "data:image/jpeg;base64,QUJD"}, {"detail", nullptr}}}}));
  EXPECT_EQ(parts[2], (json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,"}}}}));
}

TEST(ConvertMessages, UserShapesToolAndOtherRoles) {
  // Looks at the first output message only, which is enough for these inputs without tool results.
  auto conv = [](json m) { return convert_messages_for_openai({m})[0]; };
  // A single text block, or a single bare string, collapses to plain string content; two blocks,
  // an unknown block type or an empty array stay arrays.
  EXPECT_EQ(conv(json{{"role", "user"}, {"content", json::array({text("only")})}, {"x", 1}}),
            (json{{"role", "user"}, {"content", "only"}}));
  json two = json::array({text("a"), text("b")});
  EXPECT_EQ(conv(json{{"role", "user"}, {"content", two}})["content"], two);
  EXPECT_EQ(conv(json{{"role", "user"}, {"content", json::array({"bare"})}})["content"], "bare");
  EXPECT_EQ(conv(json{{"role", "user"}, {"content", json::array({json{{"type", "x"}}})}})["content"],
            json::array({json{{"type", "x"}}}));
  EXPECT_EQ(conv(json{{"role", "user"}, {"content", json::array()}})["content"], json::array());
  EXPECT_EQ(conv(json{{"role", "user"}}), (json{{"role", "user"}, {"content", nullptr}}));
  // Tool messages are rebuilt from role, id and content: "name" is dropped, a missing id becomes
  // null and the non-string content 3 is kept.
  EXPECT_EQ(conv(json{{"role", "tool"}, {"content", 3}, {"name", "n"}}),
            (json{{"role", "tool"}, {"tool_call_id", nullptr}, {"content", 3}}));
  // Roles without a conversion of their own, and messages with no role, pass through whole, extra
  // keys included.
  json developer = {{"role", "developer"}, {"content", "rules"}, {"keep", true}};
  EXPECT_EQ(conv(developer), developer);
  json system = {{"role", "system"}, {"content", json::array({text("s")})}};
  EXPECT_EQ(conv(system), system);
  json no_role = {{"content", "x"}};
  EXPECT_EQ(conv(no_role), no_role);
}

TEST(NormalizeToolCallId, Table) {
  struct C {
    std::string in, out;
  };
  // Replacement works per character, not per byte: the two-byte UTF-8 sequence gives one
  // underscore. In the last row 63 letters plus two such characters make 65, cut to 64, so one
  // underscore remains. An empty id becomes "tool_0".
  for (const auto& c : std::vector<C>{{"call_AB-12", "call_AB-12"},
                                      {"toolu:01/abc", "toolu_01_abc"},
                                      {std::string(70, 'a'), std::string(64, 'a')},
                                      {"\xc3\xa9", "_"},
                                      {"", "tool_0"},
                                      {std::string(63, 'a') + "\xc3\xa9\xc3\xa9", std::string(63, 'a') + "_"}}) {
    EXPECT_EQ(normalize_tool_call_id(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tamsu::provider::transforms
