/*
 * Runs JSON texts through the strict readers for ContentBlock and AssistantContent and compares
 * the text written back, or the reader's error sentence. Two tables go through rewrite(), which
 * turns a thrown ReadError into a string, so good and bad inputs share one loop. The later tests
 * cover the tree form, where keys come out sorted instead of tag first, the lenient list reader,
 * which drops what does not read, and the depth of a copy.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rewrite.hpp"
#include "tamsu/core/json/writer.hpp"
#include "tamsu/core/types/content.hpp"

namespace tamsu::core::types {
namespace {

using testing::kSame;
using testing::rewrite;
using testing::RewriteCase;

// The text form has a fixed member order with the tag first, so {"text":"hi","type":"text"} comes
// back as {"type":"text","text":"hi"}. Members the reader does not know, such as extra, are
// dropped without an error.
TEST(ContentBlockJson, ReadAndWriteBack) {
  // The data string is not checked as base64, so "not base64!" comes back untouched. The key
  // mimeType counts as unknown, and the error then names the missing mime_type. With several
  // members missing, the first in the record's order is named: an image with neither member
  // reports data.
  const RewriteCase cases[] = {
      {R"({"type":"text","text":""})", kSame},
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"image","data":"not base64!","mime_type":"image/png"})", kSame},
      {R"({"type":"image","data":"AA==","mimeType":"image/png"})", "error: missing field `mime_type`"},
      {R"({"type":"image"})", "error: missing field `data`"},
      {R"({"type":"text","text":"a\"b\\c\n\u0001é"})", R"({"type":"text","text":"a\"b\\c\n\u0001é"})"},
      {R"({"type":"text","text":"a","extra":[1,{"x":2}]})", R"({"type":"text","text":"a"})"},
      {R"({"type":"Text","text":"a"})", "error: unknown variant `Text`, expected one of `text`, `image`"},
      {R"({"type":"thinking","thinking":"a"})", "error: unknown variant `thinking`, expected one of `text`, `image`"},
      {R"({"type":null,"text":"a"})", "error: invalid type: unit value, expected variant identifier"},
      {R"({"type":true,"text":"a"})", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"("hello")", "error: invalid type: string \"hello\", expected internally tagged enum ContentBlock"},
      {R"(["text","a"])", "error: invalid type: sequence, expected internally tagged enum ContentBlock"},
      {R"({"type":"text"})", "error: missing field `text`"},
      {R"({"text":"a"})", "error: missing field `type`"},
      {R"({"type":"text","type":"text","text":"a"})", "error: duplicate field `type`"},
      {R"({"type":"text","text":"a","text":"b"})", "error: duplicate field `text`"},
      {R"({"type":"text","text":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"type":"image","data":"AA==","mime_type":null})", "error: invalid type: unit value, expected a string"},
      // The tag is resolved where it stands, before bad members after it are read.
      {R"({"type":"bogus","text":5})", "error: unknown variant `bogus`, expected one of `text`, `image`"},
  };
  for (const auto& c : cases) {
    // kSame is compared by content, which works because "=" can be neither a rewritten object nor
    // a sentence starting with "error: ".
    std::string want(c.expected == kSame ? c.input : c.expected);
    EXPECT_EQ(rewrite(c.input, read_content_block), want) << c.input;
  }
}

// The arguments member has to be present but may be null, a string, an array or an object. A
// string that itself contains JSON stays a string, while object keys are sorted at inner levels
// too: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
TEST(AssistantContentJson, ReadAndWriteBack) {
  const RewriteCase cases[] = {
      {R"({"type":"text","text":"answer"})", kSame},
      {R"({"type":"thinking","thinking":"hm","signature":"sig"})", R"({"type":"thinking","thinking":"hm"})"},
      {R"({"type":"thinking","thinking":null})", "error: invalid type: unit value, expected a string"},
      {R"({"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}})", kSame},
      {R"({"type":"toolCall","id":"c1","name":"read","arguments":"{\"path\":\"a\"}"})", kSame},
      {R"({"type":"toolCall","id":"c1","name":"read","arguments":null})", kSame},
      {R"({"type":"toolCall","id":"c1","name":"read","arguments":[1,true,"x"]})", kSame},
      {R"({"type":"toolCall","id":"c1","name":"read","arguments":{"b":1,"a":{"d":2,"c":3}}})",
       R"({"type":"toolCall","id":"c1","name":"read","arguments":{"a":{"c":3,"d":2},"b":1}})"},
      {R"({"arguments":{},"name":"n","id":"i","input":{},"type":"toolCall"})",
       R"({"type":"toolCall","id":"i","name":"n","arguments":{}})"},
      {R"({"type":"toolCall","id":"c1","name":"read"})", "error: missing field `arguments`"},
      {R"({"type":"toolCall","name":"read"})", "error: missing field `id`"},
      {R"({"type":"tool_call","id":"c1","name":"read","arguments":{}})",
       "error: unknown variant `tool_call`, expected one of `text`, `thinking`, `toolCall`"},
      {R"({"type":"image","data":"AA==","mime_type":"image/png"})",
       "error: unknown variant `image`, expected one of `text`, `thinking`, `toolCall`"},
      {R"("hello")", "error: invalid type: string \"hello\", expected internally tagged enum AssistantContent"},
  };
  for (const auto& c : cases) {
    std::string want(c.expected == kSame ? c.input : c.expected);
    EXPECT_EQ(rewrite(c.input, read_assistant_content), want) << c.input;
  }
}

// Tree objects keep their keys sorted, so type loses its leading place here. The last check writes
// the same call as text, where type comes first again.
TEST(ContentTreeForm, KeysPrintSorted) {
  EXPECT_EQ(json::to_text(to_json_value(ContentBlock::Text{"t"})), R"({"text":"t","type":"text"})");
  EXPECT_EQ(json::to_text(to_json_value(ContentBlock::Image{"AA==", "image/png"})),
            R"({"data":"AA==","mime_type":"image/png","type":"image"})");
  EXPECT_EQ(json::to_text(to_json_value(AssistantContent::Thinking{"x"})), R"({"thinking":"x","type":"thinking"})");
  AssistantContent call = AssistantContent::ToolCall{"c1", "read", {{"path", "a"}}};
  EXPECT_EQ(json::to_text(to_json_value(call)),
            R"({"arguments":{"path":"a"},"id":"c1","name":"read","type":"toolCall"})");
  EXPECT_EQ(to_json_text(call), R"({"type":"toolCall","id":"c1","name":"read","arguments":{"path":"a"}})");
}

TEST(ContentTreeForm, TreeReaderAppliesTheSameRules) {
  auto tree = nlohmann::json::parse(R"({"mime_type":"image/png","data":"AA==","type":"image"})");
  EXPECT_EQ(read_content_block_from_tree(tree), ContentBlock(ContentBlock::Image{"AA==", "image/png"}));
  // A tree written from a block reads back to the same block.
  ContentBlock text = ContentBlock::Text{"é\n"};
  EXPECT_EQ(read_content_block_from_tree(to_json_value(text)), text);
  // FAIL sits inside the try so that it runs only if the reader returns normally. The message is
  // compared without the "error: " prefix, which rewrite() adds and the reader does not.
  try {
    read_content_block_from_tree(nlohmann::json::parse(R"({"type":"image","data":"AA=="})"));
    FAIL() << "read an image without a media type";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `mime_type`");
  }
}

TEST(ContentLenientList, KeepsBlocksThatReadInOrder) {
  // Two of these five values survive. The bare string, the thinking block, which is no
  // ContentBlock variant, and the null are skipped without an error, and the survivors keep their
  // relative order.
  std::vector<tamsu::core::json::Tree> values = {
      nlohmann::json::parse(R"({"type":"text","text":"one"})"),
      nlohmann::json("plain text"),
      nlohmann::json::parse(R"({"type":"thinking","thinking":"no"})"),
      nlohmann::json::parse(R"({"type":"image","data":"AA==","mime_type":"image/png"})"),
      nlohmann::json(nullptr),
  };
  std::vector<ContentBlock> want = {ContentBlock::Text{"one"}, ContentBlock::Image{"AA==", "image/png"}};
  EXPECT_EQ(read_content_blocks_lenient(values), want);
  EXPECT_TRUE(read_content_blocks_lenient({nlohmann::json(5)}).empty());
  EXPECT_TRUE(read_content_blocks_lenient({}).empty());
}

TEST(ContentCopy, ToolCallCopyIsIndependent) {
  // The nested braces build {"edits":[{"old":"a"}]}, so the edit below happens deep inside
  // arguments, where a copy that shared inner nodes would show.
  AssistantContent source = AssistantContent::ToolCall{"c1", "edit", {{"edits", {{{"old", "a"}}}}}};
  AssistantContent copy = source;
  EXPECT_EQ(copy, source);
  (*std::get<AssistantContent::ToolCall>(copy.value).arguments)["edits"][0]["old"] = "b";
  // Had the copy shared its arguments, the edit would have reached both objects and they would
  // still compare equal.
  EXPECT_NE(copy, source);
  EXPECT_EQ((*std::get<AssistantContent::ToolCall>(source.value).arguments)["edits"][0]["old"], "a");
}

}  // namespace
}  // namespace tamsu::core::types
